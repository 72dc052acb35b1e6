/*
 * Computes QX3 signatures from the parts of a request and splits a received Authorization value
 * into its fields. The steps feed one another: Qx3CanonicalRequest fixes the request text,
 * Qx3StringToSign hashes it under the timestamp and scope, Qx3SigningKey derives a key for one day
 * and service, and Qx3Signature joins the last two. Qx3AuthorizationValue runs the whole chain for
 * a client, while ParseQx3Authorization checks the layout and compares no signature. Nothing here
 * keeps state between calls.
 */
#include "emulator/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>
#include <chrono>
#include <cstdio>

namespace kavrel::emulator {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned, because a negative char would make the shift below index
  // outside the digits. The byte 0xaf gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  // The result is built with an explicit length, since raw digest bytes may include zeros.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::optional<std::string> UtcDateOfTimestamp(std::string_view timestamp) {
  if (timestamp.empty() || timestamp.size() > 18) return std::nullopt;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), seconds);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 and is caught
  // by the end check. It also accepts a minus sign, so "-5" parses in full and falls to the sign
  // check.
  if (ec != std::errc() || end != timestamp.data() + timestamp.size() || seconds < 0) {
    return std::nullopt;
  }
  // Rounds down to whole days: 86399 seconds give 1970-01-01 and 86400 give 1970-01-02.
  const std::chrono::sys_days day =
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
  const std::chrono::year_month_day ymd(day);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return std::string(buf);
}

std::string Qx3CanonicalRequest(std::string_view method, std::string_view canonical_query,
                                std::string_view content_type, std::string_view host,
                                std::string_view hashed_payload) {
  std::string out;
  out.append(method).append("\n");
  out.append("/\n");
  out.append(canonical_query).append("\n");
  out.append("content-type:").append(content_type).append("\n");
  out.append("host:").append(host).append("\n");
  // This empty line closes the header lines. The headers above stand in the order that
  // kQx3SignedHeaders names them, so a change to one needs the other.
  out.append("\n");
  out.append(kQx3SignedHeaders).append("\n");
  out.append(hashed_payload);
  return out;
}

std::string Qx3CredentialScope(std::string_view date, std::string_view service) {
  std::string out;
  out.append(date).append("/").append(service).append("/").append(kQx3Terminator);
  return out;
}

std::string Qx3StringToSign(std::string_view timestamp, std::string_view credential_scope,
                            std::string_view canonical_request) {
  std::string out;
  out.append(kQx3Algorithm).append("\n");
  out.append(timestamp).append("\n");
  out.append(credential_scope).append("\n");
  out.append(Sha256Hex(canonical_request));
  return out;
}

std::string Qx3SigningKey(std::string_view secret_key, std::string_view date,
                          std::string_view service) {
  // Each result is the raw key of the next step, not its hex form; encoding in between would
  // change the signature.
  std::string date_key = HmacSha256(std::string("QX3").append(secret_key), date);
  std::string service_key = HmacSha256(date_key, service);
  return HmacSha256(service_key, kQx3Terminator);
}

std::string Qx3Signature(std::string_view signing_key, std::string_view string_to_sign) {
  return HexEncode(HmacSha256(signing_key, string_to_sign));
}

namespace {

bool ConsumePrefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Takes text up to `delimiter` (or to the end when it is empty).
std::string_view TakeUntil(std::string_view& s, std::string_view delimiter) {
  if (delimiter.empty()) {
    std::string_view all = s;
    s = {};
    return all;
  }
  const std::size_t pos = s.find(delimiter);
  if (pos == std::string_view::npos) {
    std::string_view all = s;
    s = {};
    return all;
  }
  std::string_view head = s.substr(0, pos);
  s.remove_prefix(pos + delimiter.size());
  return head;
}

}  // namespace

std::optional<Qx3Authorization> ParseQx3Authorization(std::string_view value) {
  // The layout is fixed by the client's format string; anything else is a
  // malformed header rather than something to be lenient about.
  Qx3Authorization out;
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  out.algorithm = std::string(value.substr(0, space));
  std::string_view rest = value.substr(space + 1);
  if (!ConsumePrefix(rest, "Credential=")) return std::nullopt;
  // TakeUntil returns the whole rest when its delimiter is missing, so its presence is checked
  // first; otherwise a value without signed headers would be read as one long credential.
  if (rest.find(", SignedHeaders=") == std::string_view::npos) return std::nullopt;
  std::string_view credential = TakeUntil(rest, ", SignedHeaders=");
  if (rest.find(", Signature=") == std::string_view::npos) return std::nullopt;
  out.signed_headers = std::string(TakeUntil(rest, ", Signature="));
  out.signature = std::string(rest);

  // The secret id may not contain '/', the other three parts are fixed.
  std::string_view c = credential;
  out.secret_id = std::string(TakeUntil(c, "/"));
  // Nothing left after a part means that the credential ended early: "id/day" fails here once the
  // day is taken, and "id/day/svc" after the service.
  if (c.empty()) return std::nullopt;
  out.date = std::string(TakeUntil(c, "/"));
  if (c.empty()) return std::nullopt;
  out.service = std::string(TakeUntil(c, "/"));
  if (c.empty()) return std::nullopt;
  out.terminator = std::string(c);
  // A fifth part would end up inside the terminator, as in "x/y", so a slash there is refused.
  if (out.terminator.find('/') != std::string::npos) return std::nullopt;
  if (out.algorithm.empty() || out.secret_id.empty() || out.signature.empty()) return std::nullopt;
  return out;
}

std::string Qx3AuthorizationValue(const Qx3SignInput& in) {
  const std::string date = UtcDateOfTimestamp(in.timestamp).value_or("");
  // Only a POST has its body hashed; other methods sign the hash of an empty text, and the
  // unsigned mode signs the hash of a fixed marker.
  const std::string hashed =
      in.unsigned_payload ? Sha256Hex(kUnsignedPayload) : Sha256Hex(in.method == "POST" ? in.body : "");
  const std::string canonical = Qx3CanonicalRequest(in.method, "", in.content_type, in.host, hashed);
  const std::string scope = Qx3CredentialScope(date, in.service);
  const std::string to_sign = Qx3StringToSign(in.timestamp, scope, canonical);
  const std::string signature = Qx3Signature(Qx3SigningKey(in.secret_key, date, in.service), to_sign);
  std::string out;
  out.append(kQx3Algorithm)
      .append(" Credential=")
      .append(in.secret_id)
      .append("/")
      .append(scope)
      .append(", SignedHeaders=")
      .append(kQx3SignedHeaders)
      .append(", Signature=")
      .append(signature);
  return out;
}

}  // namespace kavrel::emulator
