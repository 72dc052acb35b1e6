#include "zub/reply.h"

#include <fmt/format.h>

#include "zub/url.h"

namespace kavrel::zub {

std::string ErrorResponse::Message() const {
  const DecodedText decoded = decodeURIComponent(URL);
  const std::string& url = decoded.err ? URL : decoded.text;
  const std::string request_id =
      RequestID.empty() ? Reply.headers.Value("X-Zub-Request-Id") : RequestID;
  const std::string trace_id = TraceID.empty() ? Reply.headers.Value("X-Zub-Trace-Id") : TraceID;
  return fmt::format("{} {}: {} {}(Message: {}, RequestId: {}, TraceId: {})", Method, url,
                     Reply.status_code, Code, Msg, request_id, trace_id);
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
  return Errs.empty() ? platform::ErrorKind::kUnknown : Errs.back().kind();
}

std::string RetryError::Message() const {
  std::string out;
  for (std::size_t i = 0; i < Errs.size(); ++i) {
    if (i > 0) out += "; ";
    out += Errs[i].Message();
  }
  return out;
}

const Reply* ReplyOf(const platform::Error& error) {
  if (const auto* response = error.As<ErrorResponse>()) return &response->Reply;
  if (const auto* retries = error.As<RetryError>()) {
    return retries->LastReply ? &*retries->LastReply : nullptr;
  }
  if (const auto* failed = error.As<FailedReply>()) return &failed->reply();
  return nullptr;
}

}  // namespace kavrel::zub
