// What the storage service answered: the reply of a call (status and
// headers) and the errors a failed call ends with, each of which keeps the
// reply that came, if any.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/result.h"

namespace kavrel::zub {

// The status and headers of one reply.
struct Reply {
  int status_code = 0;
  platform::HttpHeaders headers;

  // "X-Zub-Request-Id", empty when absent.
  std::string RequestId() const { return headers.Value("X-Zub-Request-Id"); }
};

// A reply whose status is not 2xx. Callers read status 404 as absence.
class ErrorResponse final : public platform::ErrorPayload {
 public:
  kavrel::zub::Reply reply;
  std::string method;  // of the request it answers
  std::string url;
  std::string code;
  std::string msg;  // the service's "Message"
  std::string resource;
  std::string request_id;
  std::string trace_id;

  // "%v %v: %d %v(Message: %v, RequestId: %v, TraceId: %v)"
  std::string Message() const override;
  // 404 not found, 403 permission denied, 429 rate limited, 5xx unavailable,
  // any other status rejected.
  platform::ErrorKind Kind() const override;
  int StatusCode() const { return reply.status_code; }
};

// The errors of every failed attempt of one request, in order, and the reply
// of the last attempt when one came.
class RetryError final : public platform::ErrorPayload {
 public:
  std::vector<platform::Error> errs;
  std::optional<kavrel::zub::Reply> last_reply;
  // The texts of Errs joined with "; ".
  std::string Message() const override;
  // The kind of the last failure.
  platform::ErrorKind Kind() const override;
};

// A call that got a reply but failed after it (a checksum that does not
// match, a body that does not decode): the cause, with the reply.
class FailedReply final : public platform::ErrorPayload {
 public:
  FailedReply(platform::Error cause, kavrel::zub::Reply reply)
      : cause_(std::move(cause)), reply_(std::move(reply)) {}
  std::string Message() const override { return cause_.Message(); }
  std::optional<std::string> Verbose() const override { return cause_.Verbose(); }
  platform::ErrorKind Kind() const override { return cause_.kind(); }
  const platform::Error& cause() const { return cause_; }
  const kavrel::zub::Reply& reply() const { return reply_; }

 private:
  platform::Error cause_;
  kavrel::zub::Reply reply_;
};

// The reply a failed call got (of its last attempt), or null when none came.
const Reply* ReplyOf(const platform::Error& error);

}  // namespace kavrel::zub
