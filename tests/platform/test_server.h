// A small HTTP/1.1 server on 127.0.0.1 for transport tests: it counts the
// connections it accepts, reads request bodies (Content-Length or chunked)
// into a CRC-64 and a byte count without holding large ones, and answers
// each request with what a handler returns. Connections are kept alive
// unless the handler asks to close.
//
// Thread-safety: one thread per connection; every accessor is locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::platform::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most kKeptBodyBytes of it
  std::uint64_t body_size = 0;
  std::uint64_t body_crc64 = 0;
  bool chunked = false;
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct CannedReply {
  std::string bytes;   // the whole reply, head and body
  bool close = false;  // close the connection after it
};

// "HTTP/1.1 <status> X\r\nContent-Length: N\r\n<extra>\r\n<body>"
CannedReply MakeReply(int status, const std::string& body, const std::string& extra_headers = "");

class TestServer {
 public:
  static constexpr std::size_t kKeptBodyBytes = 1 << 20;
  using Handler = std::function<CannedReply(const SeenRequest&)>;

  // Binds 127.0.0.1 on an ephemeral port; the default handler answers
  // 200 "ok".
  explicit TestServer(Handler handler = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::size_t connections() const { return accepted_.load(); }
  std::vector<SeenRequest> requests() const;

 private:
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<int> open_fds_;         // guarded by mu_
  std::vector<SeenRequest> seen_;     // guarded by mu_
};

}  // namespace kavrel::platform::testing
