/*
 * Computes request signatures under two schemes. SignQX3 hashes a canonical form of the request,
 * ties it to time and service, and signs it with a key derived for that day and service; SignV1
 * signs the parameter map and stores the result in it.
 */
#include "common/sign.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kavrel::common {

std::string UtcDateOfTimestamp(std::string_view timestamp) {
  long long seconds = 0;
  // For 1709251200 the date is 2024-03-01, and one second less gives 2024-02-29.
  std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), seconds);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Signature SignQX3(const SignInput& in) {
  Signature out;
  const std::string hashed_payload =
      platform::HexEncode(platform::Sha256(in.unsigned_payload ? kUnsignedPayload : in.payload));
  // The path is fixed to "/". The header lines written here must match the names and order in
  // kSignedHeaders.
  out.canonical_request =
      fmt::format("{}\n/\n{}\ncontent-type:{}\nhost:{}\n\n{}\n{}", in.method, in.canonical_query,
                  in.content_type, in.host, kSignedHeaders, hashed_payload);
  // Taken from the signed timestamp and not from the clock, so the date and time cannot disagree
  // around midnight.
  const std::string date = UtcDateOfTimestamp(in.timestamp);
  out.credential_scope = fmt::format("{}/{}/qx3_request", date, in.service);
  out.string_to_sign =
      fmt::format("{}\n{}\n{}\n{}", kSignAlgorithm, in.timestamp, out.credential_scope,
                  platform::HexEncode(platform::Sha256(out.canonical_request)));
  // Each step's raw output is the next key. Date and service must equal those in the credential
  // scope.
  const std::string date_key = platform::HmacSha256("QX3" + in.secret_key, date);
  const std::string service_key = platform::HmacSha256(date_key, in.service);
  const std::string signing_key = platform::HmacSha256(service_key, "qx3_request");
  out.signature = platform::HexEncode(platform::HmacSha256(signing_key, out.string_to_sign));
  out.authorization =
      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kSignAlgorithm,
                  in.secret_id, out.credential_scope, kSignedHeaders, out.signature);
  return out;
}

std::string SignV1StringToSign(std::string_view method, std::string_view domain,
                               std::string_view path, const http::StringMap& params) {
  std::string text = fmt::format("{}{}{}?", method, domain, path);
  for (const auto& [k, v] : params) text += fmt::format("{}={}&", k, v);
  // Removes the last "&", or the "?" when there are no parameters.
  text.pop_back();
  return text;
}

void SignV1(http::StringMap& params, std::string_view method, std::string_view domain,
            std::string_view path, std::string_view sign_method, std::string_view secret_id,
            std::string_view secret_key, std::string_view token) {
  // Any other method name selects HmacSHA1, and SignatureMethod records the choice.
  const bool sha256 = sign_method == "HmacSHA256";
  params["SecretId"] = std::string(secret_id);
  if (!token.empty()) params["Token"] = std::string(token);
  params["SignatureMethod"] = sha256 ? "HmacSHA256" : "HmacSHA1";
  // A signature left from an earlier call must not enter the signed text. The other parameters are
  // set before this point because the signature covers them.
  params.erase("Signature");
  const std::string text = SignV1StringToSign(method, domain, path, params);
  const std::string mac =
      sha256 ? platform::HmacSha256(secret_key, text) : platform::HmacSha1(secret_key, text);
  params["Signature"] = platform::Base64Encode(mac);
}

}  // namespace kavrel::common
