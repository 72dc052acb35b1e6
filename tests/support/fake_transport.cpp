/*
 * Answers HTTP requests in process and keeps a copy of each one it accepts. RoundTrip first drains
 * the body source without the lock, then takes `mu_` to record the request and choose the answer,
 * and runs a handler only after letting go of the lock. The setters and readers take the same
 * mutex, and the readers return copies, so a test can inspect results while workers still send.
 * The static helpers build the replies and errors that tests hand in as answers.
 */
#include "support/fake_transport.h"

#include <string_view>

#include "platform/crc64.h"

namespace kavrel::testing {
namespace {

// Plain string scanning: std::regex compiles through a locale cache that
// ThreadSanitizer reports when workers compile patterns at the same time.
std::optional<std::string> FindQuery(const std::string& url, const std::string& name) {
  const auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::size_t pos = q + 1;
  // `<=` lets an empty last pair be looked at, and `end + 1` then steps past the size and ends the
  // loop. For "h?a=1&b" the size is 7: `pos` 2 gives "a=1", `pos` 6 gives "b", and `pos` 8 stops.
  while (pos <= url.size()) {
    auto end = url.find('&', pos);
    if (end == std::string::npos) end = url.size();
    const std::string_view pair(url.data() + pos, end - pos);
    const auto eq = pair.find('=');
    // Without '=' `eq` is npos and substr takes the whole pair, so a bare "b" matches the name b
    // with an empty value. Only the first '=' splits, so "a=b=c" yields "b=c". The first match
    // wins, and nothing is percent-decoded.
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string SeenRequest::Query(const std::string& name) const {
  // An absent parameter and an empty one both give ""; HasQuery tells them apart.
  return FindQuery(request.url, name).value_or("");
}

bool SeenRequest::HasQuery(const std::string& name) const {
  return FindQuery(request.url, name).has_value();
}

FakeTransport::FakeTransport() : FakeTransport(Reply(200)) {}

FakeTransport::FakeTransport(Answer fallback) : fallback_(std::move(fallback)) {}

FakeTransport::Answer FakeTransport::RoundTrip(const platform::HttpRequest& request,
                                               const platform::CallOptions& options) {
  // `seen.body` starts with the plain body, and bytes from a body source are appended to it.
  SeenRequest seen{request, options, request.body, std::nullopt};
  if (request.body_source) {
    seen.declared_length = request.body_source->Length();
    char buf[65536];
    for (;;) {
      auto n = request.body_source->Read(buf, sizeof buf);
      // A failed read ends the call before the request is recorded, so it does not show in
      // RequestCount.
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      seen.body.append(buf, *n);
    }
  }
  Handler handler;
  {
    std::lock_guard lock(mu_);
    if (refuse_when_cancelled_ && options.context.Done()) {
      return platform::Error::Make<platform::TransportError>(
          platform::TransportErrorKind::kCancelled, "context canceled");
    }
    // Recorded before the answer is chosen, so a handler that calls Requests() finds its own
    // request there.
    requests_.push_back(seen);
    if (!handler_) {
      if (replies_.empty()) return fallback_;
      auto next = replies_.front();
      replies_.pop_front();
      return next;
    }
    // Copied under the lock, so SetHandler may replace the handler while this call is still
    // running the old one.
    handler = handler_;
  }
  // Outside the lock: a handler may block or read what was recorded.
  return handler(seen, options);
}

void FakeTransport::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  // An empty function removes the handler, and answers come from the queue again.
  handler_ = std::move(handler);
}

void FakeTransport::SetReplies(std::initializer_list<Answer> answers) {
  std::lock_guard lock(mu_);
  replies_.assign(answers.begin(), answers.end());
}

void FakeTransport::AddReply(Answer answer) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(answer));
}

std::vector<SeenRequest> FakeTransport::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeTransport::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

SeenRequest FakeTransport::Request(std::size_t index) const {
  std::lock_guard lock(mu_);
  // An index past the end throws std::out_of_range.
  return requests_.at(index);
}

std::size_t FakeTransport::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::vector<SeenRequest> FakeTransport::Matching(const std::string& method,
                                                 const std::string& part) const {
  std::vector<SeenRequest> out;
  // Works on the copy from Requests(), which takes the lock itself; locking here as well would
  // deadlock, since std::mutex is not recursive.
  for (auto& seen : Requests()) {
    if (seen.request.method == method && seen.request.url.find(part) != std::string::npos) {
      out.push_back(seen);
    }
  }
  return out;
}

platform::HttpResponse FakeTransport::Reply(int code, std::string body, Fields headers) {
  platform::HttpHeaders fields;
  for (auto& [name, value] : headers) fields.Add(name, value);
  return Reply(code, std::move(body), std::move(fields));
}

platform::HttpResponse FakeTransport::Reply(int code, std::string body,
                                            platform::HttpHeaders headers) {
  platform::HttpResponse r;
  r.status_code = code;
  r.status = std::to_string(code);
  r.proto = "HTTP/1.1";
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

platform::HttpResponse FakeTransport::CrcReply(const SeenRequest& seen) {
  // The checksum starts from 0, covers the drained body source too, and is sent as decimal text.
  return Reply(200, "",
               {{"x-zub-hash-crc64ecma", std::to_string(platform::Crc64(0, seen.body))},
                {"X-Zub-Request-Id", "req-1"}});
}

platform::Error FakeTransport::Refused(const std::string& text) {
  return platform::Error::Make<platform::TransportError>(
      platform::TransportErrorKind::kConnectionRefused, text);
}

}  // namespace kavrel::testing
