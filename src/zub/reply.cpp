/*
 * Turns the errors of failed calls into text, an error kind and the reply they carry. A RetryError
 * takes its kind from the last attempt, while its text joins all of them.
 */
#include "zub/reply.h"

#include <fmt/format.h>

#include "zub/url.h"

namespace kavrel::zub {

std::string ErrorResponse::Message() const {
  const DecodedText decoded = DecodeUriComponent(url);
  // A URL that does not decode is shown in its stored form.
  const std::string& shown_url = decoded.err ? url : decoded.text;
  // An id missing from the fields is taken from the reply's headers.
  const std::string shown_request_id =
      request_id.empty() ? reply.headers.Value("X-Zub-Request-Id") : request_id;
  const std::string shown_trace_id =
      trace_id.empty() ? reply.headers.Value("X-Zub-Trace-Id") : trace_id;
  return fmt::format("{} {}: {} {}(Message: {}, RequestId: {}, TraceId: {})", method, shown_url,
                     reply.status_code, code, msg, shown_request_id, shown_trace_id);
}

platform::ErrorKind ErrorResponse::Kind() const {
  const int status = StatusCode();
  if (status == 404) return platform::ErrorKind::kNotFound;
  if (status == 403) return platform::ErrorKind::kPermissionDenied;
  if (status == 429) return platform::ErrorKind::kRateLimited;
  if (status >= 500) return platform::ErrorKind::kUnavailable;
  return platform::ErrorKind::kRejected;
}

platform::ErrorKind RetryError::Kind() const {
  // With no attempts recorded, back() would be undefined.
  return errs.empty() ? platform::ErrorKind::kUnknown : errs.back().kind();
}

std::string RetryError::Message() const {
  std::string out;
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += "; ";
    out += errs[i].Message();
  }
  return out;
}

// The result points into the error's payload, so it must not be used after that payload is gone.
const Reply* ReplyOf(const platform::Error& error) {
  if (const auto* response = error.As<ErrorResponse>()) return &response->reply;
  if (const auto* retries = error.As<RetryError>()) {
    return retries->last_reply ? &*retries->last_reply : nullptr;
  }
  if (const auto* failed = error.As<FailedReply>()) return &failed->reply();
  return nullptr;
}

}  // namespace kavrel::zub
