/*
 * Builds the seven-field "Authorization" value of a storage request and parses such a value back
 * into its fields. ZubAuthorizationValue drives the signing path: it decodes the target, reduces
 * query and signed headers to lower-case encoded pairs, turns these into name lists and the
 * canonical text, and passes that text through ZubStringToSign and ZubSignature. The name lists
 * and the canonical text must come from the same pairs, since the lists name what was signed.
 * Nothing is shared between calls, and the parsers answer malformed input with nullopt.
 */
#include "emulator/zub_signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "emulator/signature.h"

namespace kavrel::emulator {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Entries must be lower-case, because IsZubSignedHeader lowers the name before it searches here.
// Keep the 26 in step with the list: with fewer names the rest would be empty strings, and an
// empty header name would then match.
constexpr std::array<std::string_view, 26> kSignedNames = {
    "host", "range", "x-zub-acl", "x-zub-grant-read", "x-zub-grant-write",
    "x-zub-grant-full-control", "cache-control", "content-disposition", "content-encoding",
    "content-type", "content-length", "content-md5", "transfer-encoding", "expect", "expires",
    "x-zub-content-sha1", "x-zub-storage-class", "if-match", "if-modified-since",
    "if-none-match", "if-unmodified-since", "origin", "access-control-request-method",
    "access-control-request-headers", "x-zub-object-type", "pic-operations"};

}  // namespace

std::string ZubStrictEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps c >> 4 within 0 to 15 for bytes above 0x7f. '/' is 0x2f and
  // becomes "%2F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::optional<std::string> ZubPercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Steps over the two digits, so decoded output is not decoded again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> ZubParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of a name or value.
    // Only the first '=' separates: "a=b=c" gives ("a", "b=c").
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    auto name = ZubPercentDecode(item.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                              : ZubPercentDecode(item.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// Works on its own copy because it sorts. Only values are encoded here, so names must arrive
// encoded: ("b", "x y") and ("a", "") give "a=&b=x%20y".
std::string ZubCanonicalPairs(std::vector<ZubPair> pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(name).push_back('=');
    out.append(ZubStrictEncode(value));
  }
  return out;
}

std::string ZubNameList(const std::vector<ZubPair>& pairs) {
  std::vector<std::string> names;
  names.reserve(pairs.size());
  for (const auto& p : pairs) names.push_back(p.first);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(';');
    out.append(n);
  }
  return out;
}

std::string ZubFormatText(std::string_view method, std::string_view decoded_path,
                          std::string_view params, std::string_view headers) {
  // Each part ends in a newline even when empty: GET of "/k" without parameters or signed headers
  // gives "get\n/k\n\n\n".
  std::string out = Lower(method);
  out.push_back('\n');
  out.append(decoded_path).push_back('\n');
  out.append(params).push_back('\n');
  out.append(headers).push_back('\n');
  return out;
}

std::string ZubStringToSign(std::string_view key_time, std::string_view format_text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(format_text.data()), format_text.size(), digest);
  std::string out = "sha1\n";
  out.append(key_time).push_back('\n');
  out.append(HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
  out.push_back('\n');
  return out;
}

std::string ZubHmacSha1Hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string ZubSignature(std::string_view secret_key, std::string_view key_time,
                         std::string_view string_to_sign) {
  // The inner HMAC gives a key bound to the time window, and the outer one uses its 40 hex
  // characters as key text, not the 20 raw bytes. Switching to raw bytes would change every
  // signature.
  return ZubHmacSha1Hex(ZubHmacSha1Hex(secret_key, key_time), string_to_sign);
}

std::optional<ZubAuthorization> ParseZubAuthorization(std::string_view value) {
  ZubAuthorization a;
  std::array<bool, 7> seen{};
  // The pointers in fields lead into a, and seen runs parallel to fields by index, so a new field
  // needs a row here and a larger size in both arrays.
  const std::array<std::pair<std::string_view, std::string*>, 7> fields = {{
      {"j-sign-algorithm", &a.algorithm},
      {"j-ak", &a.access_key},
      {"j-sign-time", &a.sign_time},
      {"j-key-time", &a.key_time},
      {"j-header-list", &a.header_list},
      {"j-url-param-list", &a.param_list},
      {"j-signature", &a.signature},
  }};
  while (!value.empty()) {
    const std::size_t amp = value.find('&');
    const std::string_view item = value.substr(0, amp);
    value = amp == std::string_view::npos ? std::string_view() : value.substr(amp + 1);
    const std::size_t eq = item.find('=');
    // An empty item has no '=' and fails, so "&&" is rejected. A single '&' at the very end leaves
    // value empty and just ends the loop.
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = item.substr(0, eq);
    bool known = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].first != name) continue;
      if (seen[i]) return std::nullopt;
      seen[i] = true;
      *fields[i].second = std::string(item.substr(eq + 1));
      known = true;
    }
    if (!known) return std::nullopt;
  }
  for (bool s : seen) {
    if (!s) return std::nullopt;
  }
  return a;
}

std::string FormatZubAuthorization(const ZubAuthorization& a) {
  return "j-sign-algorithm=" + a.algorithm + "&j-ak=" + a.access_key + "&j-sign-time=" +
         a.sign_time + "&j-key-time=" + a.key_time + "&j-header-list=" + a.header_list +
         "&j-url-param-list=" + a.param_list + "&j-signature=" + a.signature;
}

std::optional<std::pair<std::int64_t, std::int64_t>> ParseZubTimeWindow(std::string_view text) {
  const std::size_t semi = text.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::int64_t> {
    // At most 18 digits keep the value below 10^18, well inside int64, so adding a modest offset
    // later cannot overflow.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so comparing end rejects trailing
    // text such as the "2;3" left over from "1;2;3".
    if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
  };
  auto start = number(text.substr(0, semi));
  auto end = number(text.substr(semi + 1));
  if (!start || !end || *end < *start) return std::nullopt;
  return std::make_pair(*start, *end);
}

bool IsZubSignedHeader(std::string_view name) {
  const std::string lower = Lower(name);
  if (lower.rfind("x-zub-", 0) == 0) return true;
  return std::find(kSignedNames.begin(), kSignedNames.end(), lower) != kSignedNames.end();
}

std::optional<std::string> ZubAuthorizationValue(const ZubSignInput& in) {
  const std::size_t q = in.target.find('?');
  // Without '?' q is npos and substr takes the whole target. '+' stays a plus sign in the path,
  // unlike in the query.
  auto path = ZubPercentDecode(std::string_view(in.target).substr(0, q), false);
  if (!path) return std::nullopt;
  std::vector<ZubPair> params;
  if (q != std::string::npos) {
    auto parsed = ZubParseQuery(std::string_view(in.target).substr(q + 1));
    if (!parsed) return std::nullopt;
    // Encoding comes before lowering, so the hex digits of the escapes are lowered too: "A/b"
    // becomes "A%2Fb" and then "a%2fb".
    for (auto& [name, value] : *parsed) params.emplace_back(Lower(ZubStrictEncode(name)), value);
  }
  std::vector<ZubPair> headers;
  for (const auto& [name, value] : in.headers) {
    if (IsZubSignedHeader(name)) headers.emplace_back(Lower(ZubStrictEncode(name)), value);
  }
  ZubAuthorization a;
  a.algorithm = "sha1";
  a.access_key = in.secret_id;
  // A start of 1000 with an expire of 3600 gives "1000;4600", a form ParseZubTimeWindow reads. The
  // same text serves as the key time, which ZubSignature feeds to the inner HMAC.
  a.sign_time = std::to_string(in.start) + ";" + std::to_string(in.start + in.expire);
  a.key_time = a.sign_time;
  a.header_list = ZubNameList(headers);
  a.param_list = ZubNameList(params);
  const std::string format =
      ZubFormatText(in.method, *path, ZubCanonicalPairs(params), ZubCanonicalPairs(headers));
  a.signature = ZubSignature(in.secret_key, a.key_time, ZubStringToSign(a.key_time, format));
  return FormatZubAuthorization(a);
}

}  // namespace kavrel::emulator
