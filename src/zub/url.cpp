/*
 * ParseURL cuts a text into the scheme, host, escaped path and query of a URL, and the accessors
 * derive the other forms from those four parts. The path stays escaped in storage and is decoded
 * only on request, so String gives back the escapes as they were parsed. ResolveReference runs the
 * reference through ParseURL too, then overlays its parts on a copy of the base. Percent-decoding
 * for paths and queries meets in Unescape, whose flag decides whether "+" is a space.
 */
#include "zub/url.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/encoding.h"

namespace kavrel::zub {
namespace {

platform::Result<std::string> Unescape(std::string_view text, bool plus_as_space) {
  return platform::PercentDecode(
      text, plus_as_space ? platform::PlusSign::kSpace : platform::PlusSign::kLiteral);
}

}  // namespace

std::string URL::String() const {
  std::string out = scheme + "://" + host + raw_path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::Hostname() const {
  if (!host.empty() && host.front() == '[') {
    // For "[::1]:9000" the bracket closes at index 4, so three characters from index 1 give "::1".
    auto close = host.find(']');
    return close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string URL::Port() const {
  auto close = host.rfind(']');
  auto colon = host.rfind(':');
  if (colon == std::string::npos) return "";
  // A last colon inside the brackets belongs to the IPv6 literal: "[::1]" has no port, while
  // "[::1]:9000" has its last colon after the bracket and gives "9000".
  if (close != std::string::npos && colon < close) return "";
  return host.substr(colon + 1);
}

std::string URL::Path() const {
  auto decoded = Unescape(raw_path, false);
  // ParseURL refuses a path that does not decode, but the fields are public, so a path set
  // directly may still need this fallback.
  return decoded.ok() ? decoded.value() : raw_path;
}

std::string URL::RequestURI() const { return raw_path.empty() ? "/" : raw_path; }

platform::Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and so as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return platform::Error(
          fmt::format("parse \"{}\": invalid character in URL", std::string(text)));
    }
  }
  URL url;
  std::string_view rest = text;
  // The fragment goes first, so a "?" or "://" inside it is not taken for a separator.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto sep = rest.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      valid = valid &&
              (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (!valid) {
      return platform::Error(fmt::format(
          "parse \"{}\": first path segment in URL cannot contain colon", std::string(text)));
    }
    for (char c : scheme) url.scheme.push_back(static_cast<char>(std::tolower(c)));
    rest = rest.substr(sep + 3);
    auto end = rest.find_first_of("/?");
    url.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (url.host.find('@') != std::string::npos) {
      // User information has no place in a storage endpoint.
      return platform::Error(
          fmt::format("parse \"{}\": user information not allowed", std::string(text)));
    }
  }
  auto q = rest.find('?');
  url.raw_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) url.raw_query = std::string(rest.substr(q + 1));
  // The decoded text is dropped; this call only rejects malformed escapes in the path. The query
  // is not checked here.
  auto path = Unescape(url.raw_path, false);
  if (!path.ok()) {
    return platform::Error(
        fmt::format("parse \"{}\": {}", std::string(text), path.error().Message()));
  }
  return url;
}

platform::Result<URL> ResolveReference(const URL& base, std::string_view reference) {
  KAVREL_ASSIGN_OR_RETURN(URL ref, ParseURL(reference));
  if (!ref.scheme.empty()) return ref;
  URL out = base;
  if (ref.raw_path.empty()) {
    // ref.raw_query is empty both for "" and for "?", so the text itself is searched: "" keeps the
    // base's query, "?" clears it.
    if (reference.find('?') != std::string_view::npos) out.raw_query = ref.raw_query;
    return out;
  }
  if (ref.raw_path.front() != '/') {
    // The last segment of the base is replaced: "/a/b" with "c" gives "/a/c".
    auto slash = out.raw_path.rfind('/');
    out.raw_path =
        (slash == std::string::npos ? "/" : out.raw_path.substr(0, slash + 1)) + ref.raw_path;
  } else {
    out.raw_path = ref.raw_path;
  }
  out.raw_query = ref.raw_query;
  return out;
}

DecodedText DecodeUriComponent(std::string_view text) {
  auto decoded = Unescape(text, true);
  if (!decoded.ok()) return {std::string(text), decoded.error()};
  return {std::move(decoded).value(), std::nullopt};
}

platform::Result<std::string> UnescapePath(std::string_view text) { return Unescape(text, false); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // The rest is advanced before the checks below, so each "continue" moves on to the next pair.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A pair with ";" is dropped whole: "a=1;b=2&c=3" yields only c=3.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates: "a=b=c" has the value "b=c".
    auto eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!name.ok() || !value.ok()) continue;
    out.emplace_back(std::move(name).value(), std::move(value).value());
  }
  return out;
}

}  // namespace kavrel::zub
