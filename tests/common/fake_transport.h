// A transport that records each request and answers from a scripted queue,
// for unit tests of request building and reply judging without a network.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/http.h"

namespace kavrel::testing {

// Fill replies before the calls start and read requests and calls after they end, since these
// public members are reached without mu_. Both lists grow together under one lock, so the same
// index in each describes the same call.
class FakeTransport final : public platform::HttpTransport {
 public:
  platform::Result<platform::HttpResponse> RoundTrip(
      const platform::HttpRequest& request, const platform::CallOptions& options) override {
    std::lock_guard lock(mu_);
    requests.push_back(request);
    calls.push_back(options);
    // An unscripted call succeeds: with the queue empty, the answer is a 200 whose body holds just
    // a RequestId.
    if (replies.empty()) return Reply(200, "{\"Response\":{\"RequestId\":\"r\"}}");
    auto next = replies.front();
    replies.pop_front();
    return next;
  }

  static platform::Result<platform::HttpResponse> Reply(int code, std::string body,
                                                        std::string status = "",
                                                        platform::HttpHeaders headers = {}) {
    platform::HttpResponse r;
    r.status_code = code;
    // Without a given status the text comes from the code: 200 becomes "200 OK", while 404 becomes
    // "404 Error".
    r.status = status.empty() ? std::to_string(code) + (code == 200 ? " OK" : " Error") : status;
    r.proto = "HTTP/1.1";
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  }

  std::vector<platform::HttpRequest> requests;
  std::vector<platform::CallOptions> calls;
  std::deque<platform::Result<platform::HttpResponse>> replies;

 private:
  std::mutex mu_;
};

}  // namespace kavrel::testing
