// Replies of the cloud API: the error body forms, the check for a service
// error that runs on every reply, and the final decoding into the caller's
// response record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/http.h"
#include "platform/result.h"

namespace kavrel::common::http {

class Response {
 public:
  virtual ~Response() = default;
  // The error decision over a complete body: a service error or a parse
  // failure, or nothing.
  virtual platform::Status ParseErrorFromHTTPResponse(std::string_view body) = 0;
  // Fills the record from a parsed reply document.
  virtual platform::Status FromJsonValue(const json::Json& doc) = 0;
};

class BaseResponse : public Response {
 public:
  platform::Status ParseErrorFromHTTPResponse(std::string_view body) override;
  platform::Status FromJsonValue(const json::Json&) override { return {}; }
};

// One server-sent event.
struct SSEvent {
  std::string event;
  std::string data;
  std::string id;
  std::int64_t retry = 0;
  std::optional<platform::Error> err;
};

// A record that can take an event stream instead of a JSON reply.
class SSEResponse : public BaseResponse {
 public:
  virtual void SetEventsChannel(std::vector<SSEvent> events) = 0;
};

// The current error form: {"Response":{"Error":{"Code","Message"},"RequestId"}}.
struct ErrorResponse {
  struct ErrorBody {
    std::string code;
    std::string message;
  };
  struct ResponseBody {
    ErrorBody error;
    std::string request_id;
  };
  ResponseBody response;

  platform::Status FromJsonValue(const json::Json& doc);
};

// The old error form: {"code":N,"message":M,"codeDesc":D}; code 0 means no error.
struct DeprecatedAPIErrorResponse {
  std::int64_t code = 0;
  std::string message;
  std::string code_desc;

  platform::Status FromJsonValue(const json::Json& doc);
};

// The error decision shared by TryReadErr and ParseErrorFromHTTPResponse.
platform::Status DecideError(std::string_view body);

// Looks for a service error in a reply before its status is looked at.
platform::Status TryReadErr(const platform::HttpResponse& reply);

// Decodes a reply into the record, or says why it cannot.
platform::Status ParseFromHttpResponse(const platform::HttpResponse& reply, Response& response);

// Splits an event-stream body into events.
std::vector<SSEvent> ParseEventStream(std::string_view body);

}  // namespace kavrel::common::http
