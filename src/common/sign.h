// Request signatures of the cloud API: the header scheme "QX3-HMAC-SHA256"
// and the older parameter scheme (HmacSHA1 / HmacSHA256). Pure functions; no
// derived key is cached between requests.
#pragma once

#include <string>
#include <string_view>

#include "common/http/request.h"

namespace kavrel::common {

inline constexpr std::string_view kSignAlgorithm = "QX3-HMAC-SHA256";
inline constexpr std::string_view kSignedHeaders = "content-type;host";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SignInput {
  std::string method;
  std::string canonical_query;  // "" for POST
  std::string content_type;
  std::string host;
  std::string payload;    // exact body bytes; ignored in unsigned-payload mode
  std::string timestamp;  // decimal seconds since the epoch
  std::string service;
  std::string secret_id;
  std::string secret_key;
  bool unsigned_payload = false;
};

struct Signature {
  std::string canonical_request;
  std::string credential_scope;
  std::string string_to_sign;
  std::string signature;      // lower-case hex
  std::string authorization;  // value of the Authorization header
};

Signature SignQX3(const SignInput& input);

// UTC calendar date ("2024-03-01") of a decimal seconds timestamp.
std::string UtcDateOfTimestamp(std::string_view timestamp);

// Parameter scheme: the text that is signed.
std::string SignV1StringToSign(std::string_view method, std::string_view domain,
                               std::string_view path, const http::StringMap& params);
// Parameter scheme: sets "SecretId", "Token" (when non-empty),
// "SignatureMethod" and "Signature" in params.
void SignV1(http::StringMap& params, std::string_view method, std::string_view domain,
            std::string_view path, std::string_view sign_method, std::string_view secret_id,
            std::string_view secret_key, std::string_view token);

}  // namespace kavrel::common
