// A transport for unit tests of request building and reply judging without a
// network: it records each request (with the bytes of its body source read
// out) and answers from a handler when one is set, else from a scripted queue,
// else with a fallback reply. Thread-safe: workers may send at once while the
// test reads what was recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace kavrel::testing {

struct SeenRequest {
  platform::HttpRequest request;
  platform::CallOptions options;
  std::string body;                              // bytes of body or body_source
  std::optional<std::uint64_t> declared_length;  // what the body source declared

  // The value of a query parameter of the URL ("" when absent).
  std::string Query(const std::string& name) const;
  bool HasQuery(const std::string& name) const;
};

class FakeTransport final : public platform::HttpTransport {
 public:
  using Answer = platform::Result<platform::HttpResponse>;
  using Handler = std::function<Answer(const SeenRequest&, const platform::CallOptions&)>;
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // `fallback` answers once the queue is empty (a bare 200 unless given).
  FakeTransport();
  explicit FakeTransport(Answer fallback);

  Answer RoundTrip(const platform::HttpRequest& request,
                   const platform::CallOptions& options) override;

  // Answers every later request (in place of the queue).
  void SetHandler(Handler handler);
  // The queue of answers used while no handler is set: replaced, or added to.
  void SetReplies(std::initializer_list<Answer> answers);
  void AddReply(Answer answer);
  // With this set, a request whose context is done is refused as cancelled
  // and not recorded, as a real transport would.
  void RefuseWhenCancelled() { refuse_when_cancelled_ = true; }

  std::vector<SeenRequest> Requests() const;
  void ClearRequests();
  SeenRequest Request(std::size_t index) const;
  std::size_t RequestCount() const;
  // Requests whose method is `method` and whose URL contains `part`.
  std::vector<SeenRequest> Matching(const std::string& method, const std::string& part) const;

  static platform::HttpResponse Reply(int code, std::string body = "", Fields headers = {});
  static platform::HttpResponse Reply(int code, std::string body, platform::HttpHeaders headers);
  // A 200 reply carrying the CRC-64 of the body received, as the storage
  // service sends.
  static platform::HttpResponse CrcReply(const SeenRequest& seen);
  static platform::Error Refused(const std::string& text);

 private:
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::deque<Answer> replies_;
  Handler handler_;
  Answer fallback_;
  bool refuse_when_cancelled_ = false;
};

}  // namespace kavrel::testing
