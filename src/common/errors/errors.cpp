/*
 * Renders an error code, message and optional request id as one line of text, and maps the code to
 * the platform's error kind.
 */
#include "common/errors/errors.h"

#include <fmt/format.h>

namespace kavrel::common::errors {

std::string NorvaleCloudSDKError::Error() const {
  // An empty id drops the whole RequestId field instead of printing it blank.
  if (request_id_.empty()) {
    return fmt::format("[NorvaleCloudSDKError] Code={}, Message={}", code_, message_);
  }
  return fmt::format("[NorvaleCloudSDKError] Code={}, Message={}, RequestId={}", code_, message_,
                     request_id_);
}

platform::ErrorKind NorvaleCloudSDKError::Kind() const {
  // Codes are compared whole and case-sensitively; a code that merely begins with one of these
  // names is kUnknown.
  if (code_ == "RequestLimitExceeded") return platform::ErrorKind::kRateLimited;
  if (code_ == "ClientError.NetworkError") return platform::ErrorKind::kUnavailable;
  return platform::ErrorKind::kUnknown;
}

platform::Error NewNorvaleCloudSDKError(std::string code, std::string message,
                                        std::string request_id) {
  return platform::Error::Make<NorvaleCloudSDKError>(std::move(code), std::move(message),
                                                     std::move(request_id));
}

}  // namespace kavrel::common::errors
