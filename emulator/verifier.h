// The checks the cloud API service applies to a request before any action
// runs. A pure function over a recorded request, so tests can drive it with a
// table of tampered requests without a socket.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace kavrel::emulator {

struct VerifyContext {
  std::vector<Key> keys;
  std::chrono::system_clock::time_point now;
  std::chrono::seconds max_clock_skew{300};
  std::vector<std::string> hosts;  // accepted Host header values
  std::string service = std::string(kServiceName);
  std::string version = std::string(kServiceVersion);
};

// nullopt when the request passes every check. Codes, in the order checked:
//   UnsupportedOperation            method other than POST
//   InvalidParameter                path other than "/", a header sent twice,
//                                   a Content-Type other than application/json,
//                                   a timestamp that is not decimal seconds,
//                                   an X-QX-Content-SHA256 other than UNSIGNED-PAYLOAD
//   MissingParameter                a required header absent or empty
//   AuthFailure.InvalidHost         Host is not this service's host
//   AuthFailure.SignatureExpire     timestamp more than max_clock_skew away
//   AuthFailure.InvalidAuthorization  malformed Authorization, other algorithm,
//                                   signed headers, scope date or service
//   AuthFailure.SecretIdNotFound    secret id not in the key table
//   AuthFailure.SignatureFailure    signature does not match
//   AuthFailure.TokenFailure        token missing, wrong, or sent for a permanent key
//   NoSuchVersion                   X-QX-Version other than the service's version
//   InvalidAction                   an action the service does not have
std::optional<Refusal> VerifyRequest(const RecordedRequest& request, const VerifyContext& context);

}  // namespace kavrel::emulator
