// A transport that records each request (with its body read out of the body
// source) and answers from a handler or a scripted queue, for unit tests of
// request building and reply judging without a network.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crc64.h"
#include "platform/http.h"

namespace kavrel::testing {

struct RecordedRequest {
  platform::HttpRequest request;
  std::string body;  // bytes of body or body_source
  std::optional<std::uint64_t> declared_length;
};

class RecordingTransport final : public platform::HttpTransport {
 public:
  using Answer = platform::Result<platform::HttpResponse>;

  Answer RoundTrip(const platform::HttpRequest& request,
                   const platform::CallOptions& options) override {
    RecordedRequest rec{request, request.body, std::nullopt};
    if (request.body_source) {
      rec.declared_length = request.body_source->Length();
      char buf[4096];
      for (;;) {
        auto n = request.body_source->Read(buf, sizeof buf);
        if (!n.ok() || n.value() == 0) break;
        rec.body.append(buf, n.value());
      }
    }
    std::lock_guard lock(mu_);
    requests.push_back(rec);
    if (handler) return handler(rec, options);
    if (replies.empty()) return Reply(200, "");
    auto next = replies.front();
    replies.pop_front();
    return next;
  }

  static platform::HttpResponse Reply(
      int code, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::HttpResponse r;
    r.status_code = code;
    r.status = std::to_string(code);
    r.proto = "HTTP/1.1";
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.body = std::move(body);
    return r;
  }

  // A 200 reply carrying the CRC-64 of the body received, as the service does.
  static platform::HttpResponse CrcReply(const RecordedRequest& rec) {
    return Reply(200, "",
                 {{"x-zub-hash-crc64ecma", std::to_string(platform::Crc64(0, rec.body))},
                  {"X-Zub-Request-Id", "req-1"}});
  }

  static platform::Error Refused(const std::string& text) {
    return platform::Error::Make<platform::TransportError>(
        platform::TransportErrorKind::kConnectionRefused, text);
  }

  std::vector<RecordedRequest> requests;
  std::deque<Answer> replies;
  std::function<Answer(const RecordedRequest&, const platform::CallOptions&)> handler;

 private:
  std::mutex mu_;
};

}  // namespace kavrel::testing
