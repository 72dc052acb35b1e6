// The cloud API client's error value: a service error from a reply, or a
// client-side failure with a code beginning "ClientError.".
#pragma once

#include <string>

#include "platform/result.h"

namespace kavrel::common::errors {

class NorvaleCloudSDKError final : public platform::ErrorPayload {
 public:
  NorvaleCloudSDKError(std::string code, std::string message, std::string request_id)
      : code_(std::move(code)), message_(std::move(message)), request_id_(std::move(request_id)) {}

  // The text the user sees.
  std::string Error() const;
  std::string Message() const override { return Error(); }
  // "RequestLimitExceeded" is rate limited; "ClientError.NetworkError"
  // unavailable.
  platform::ErrorKind Kind() const override;

  const std::string& GetCode() const { return code_; }
  const std::string& GetMessage() const { return message_; }
  const std::string& GetRequestId() const { return request_id_; }

 private:
  std::string code_;
  std::string message_;
  std::string request_id_;
};

platform::Error NewNorvaleCloudSDKError(std::string code, std::string message,
                                        std::string request_id);

}  // namespace kavrel::common::errors
