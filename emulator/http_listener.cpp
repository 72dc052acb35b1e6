#include "emulator/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <httplib.h>

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a prebuilt, uninstrumented library: ThreadSanitizer
// sees its memcpy/memcmp through interceptors but not the synchronisation
// around them (function-local statics), and reports races that are not there.
// Races in our own code are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace kavrel::emulator::internal {
namespace {

constexpr std::chrono::milliseconds kPollSlice{50};
constexpr std::chrono::seconds kReadTimeout{10};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits the raw head ("request line CRLF headers CRLF CRLF") as the client
// wrote it: cpp-httplib's own header map would do, but it is the exact
// spelling and order we want to record.
void ParseHead(std::string_view raw, IncomingRequest& out) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end != std::string_view::npos) raw = raw.substr(0, end + 2);
  std::size_t line_end = raw.find("\r\n");
  std::string_view request_line = raw.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.rfind(' ');
  if (sp1 != std::string_view::npos && sp2 != sp1) {
    out.method = std::string(request_line.substr(0, sp1));
    out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = raw.find("\r\n", start);
    if (line_end == std::string_view::npos) break;
    std::string_view line = raw.substr(start, line_end - start);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.push_back(
        HeaderField{std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
  }
}

}  // namespace

// One accepted connection. Reads are buffered and every byte handed to
// cpp-httplib is also kept, so the handler can see the head as received.
// After the handler wrote its own reply, cpp-httplib's reply is swallowed.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int sock, const std::atomic<bool>& stopping) : sock_(sock), stopping_(stopping) {}

  bool is_readable() const override { return pos_ < buf_.size() || WaitReadable(kReadTimeout); }
  bool is_writable() const override {
    pollfd p{sock_, POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size()) {
      if (!WaitReadable(kReadTimeout)) return -1;
      char tmp[8192];
      ssize_t n;
      do {
        n = ::recv(sock_, tmp, sizeof tmp, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      buf_.assign(tmp, static_cast<std::size_t>(n));
      pos_ = 0;
    }
    const std::size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    captured_.append(buf_, pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (replied_) return static_cast<ssize_t>(size);
    return SendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  socket_t socket() const override { return sock_; }

  // Waits for the next request of a kept-alive connection.
  bool WaitForRequest(std::chrono::seconds idle) const {
    return pos_ < buf_.size() || WaitReadable(idle);
  }
  void BeginRequest() {
    captured_.clear();
    replied_ = false;
    close_ = false;
  }
  const std::string& captured() const { return captured_; }

  void WriteOwn(const std::string& bytes, bool close) {
    if (!bytes.empty()) SendAll(bytes.data(), bytes.size());
    replied_ = true;
    close_ = close;
  }
  void ResetOwn(const std::string& bytes) {
    WriteOwn(bytes, true);
    reset_ = true;
  }
  bool replied() const { return replied_; }
  bool close_requested() const { return close_; }
  bool reset_requested() const { return reset_; }

  // Waits up to `limit`; false as soon as the listener stops or the peer
  // closed its side (a client that gave up), true when the time ran out.
  bool Hold(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stopping_.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      const auto slice =
          std::min(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                       std::chrono::milliseconds(1),
                   kPollSlice);
      pollfd p{sock_, POLLRDHUP, 0};
      const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

 private:
  bool WaitReadable(std::chrono::milliseconds limit) const {
    auto left = limit;
    while (!stopping_.load()) {
      const auto slice = std::min(left, kPollSlice);
      pollfd p{sock_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
      left -= slice;
      if (left.count() <= 0) return false;
    }
    return false;
  }

  bool SendAll(const char* ptr, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      ptr += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void Address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int r = peer ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  int sock_;
  const std::atomic<bool>& stopping_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::string captured_;
  bool replied_ = false;
  bool close_ = false;
  bool reset_ = false;
};

namespace {
thread_local ConnStream* tl_conn = nullptr;

class ConnWriter final : public ReplyWriter {
 public:
  explicit ConnWriter(ConnStream& conn) : conn_(conn) {}
  void Write(const std::string& bytes, bool close) override { conn_.WriteOwn(bytes, close); }
  void Reset(const std::string& bytes) override { conn_.ResetOwn(bytes); }
  bool Hold(std::chrono::milliseconds duration) override { return conn_.Hold(duration); }

 private:
  ConnStream& conn_;
};
}  // namespace

class HttpListener::Server final : public httplib::Server {
 public:
  Server(HttpListener& owner) : owner_(owner) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
    Get(".*", handler);
    Post(".*", handler);
    Put(".*", handler);
    Patch(".*", handler);
    Delete(".*", handler);
    Options(".*", handler);
    // Two workers per core would do; a few more keep delayed replies from
    // starving the other connections of a test.
    new_task_queue = [] { return new httplib::ThreadPool(8); };
  }

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    ConnStream* conn = tl_conn;
    if (conn == nullptr) {
      res.status = 500;
      return;
    }
    IncomingRequest in;
    ParseHead(conn->captured(), in);
    if (in.method.empty()) {
      in.method = req.method;
      in.target = req.target;
    }
    in.body = req.body;
    ConnWriter writer(*conn);
    owner_.handler_(in, writer);
    if (!conn->replied()) conn->WriteOwn({}, true);
  }

  bool process_and_close_socket(socket_t sock) override {
    bool reset = false;
    {
      ConnStream conn(sock, owner_.stopping_);
      tl_conn = &conn;
      std::size_t count = keep_alive_max_count_;
      while (count > 0 && !owner_.stopping_.load() &&
             conn.WaitForRequest(owner_.keep_alive_timeout_)) {
        conn.BeginRequest();
        bool connection_closed = false;
        const bool ok = process_request(conn, count == 1, connection_closed, [](httplib::Request&) {});
        reset = conn.reset_requested();
        if (!ok || connection_closed || conn.close_requested()) break;
        --count;
      }
      tl_conn = nullptr;
    }
    if (reset) {
      // A zero linger time makes close() send RST and drop what is unsent.
      linger abort{1, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
      ::shutdown(sock, SHUT_RDWR);
    }
    ::close(sock);
    return true;
  }

  HttpListener& owner_;
};

HttpListener::HttpListener(Handler handler, std::chrono::seconds keep_alive_timeout)
    : handler_(std::move(handler)), keep_alive_timeout_(keep_alive_timeout) {}

HttpListener::~HttpListener() { Stop(); }

platform::Result<std::uint16_t> HttpListener::Start(std::uint16_t port) {
  if (server_) return platform::Error("emulator listener already started");
  // A client that hangs up mid-reply must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  stopping_ = false;
  server_ = std::make_unique<Server>(*this);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let
  // a second emulator share a port already in use instead of failing to bind.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
      server_.reset();
      return platform::Error("cannot bind 127.0.0.1 to an ephemeral port");
    }
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    server_.reset();
    return platform::Error("cannot bind 127.0.0.1:" + std::to_string(port));
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already queues connections; wait for the accept loop too, so
  // that Stop right after Start finds a running server to stop.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    Stop();
    return platform::Error("emulator listener did not start");
  }
  running_ = true;
  return static_cast<std::uint16_t>(bound);
}

void HttpListener::Stop() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    stopping_ = true;
  }
  sleep_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  running_ = false;
}

bool HttpListener::SleepFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  return !sleep_cv_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

std::string StandardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace kavrel::emulator::internal
