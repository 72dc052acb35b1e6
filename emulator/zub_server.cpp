#include "emulator/zub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

namespace kavrel::emulator::internal {
namespace {

constexpr std::chrono::milliseconds kPollSlice{50};
// Longest wait for the next byte of a body (or of a head, within its deadline).
constexpr std::chrono::seconds kReadTimeout{10};
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
// A connection closed with request bytes unread (refused as busy, or answered
// before its body): how long and how much is still read after the reply, so
// that the client sees the reply rather than a reset.
constexpr std::chrono::milliseconds kDrainTime{1000};
constexpr std::size_t kDrainBytes = 8 * 1024 * 1024;
// Body reads at least this large bypass the connection's read buffer.
constexpr std::size_t kDirectRead = 64 * 1024;
constexpr std::size_t kDirectReadMax = 1024 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;
// Unread body bytes drained to keep a connection usable after an early reply.
constexpr std::uint64_t kMaxDrain = 8 * 1024 * 1024;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool ContainsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (EqualsIgnoreCase(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  s = Trim(s);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The socket of one accepted connection with a read buffer.
class ZubConnection {
 public:
  ZubConnection(int fd, ZubServer& server) : fd_(fd), server_(server) {}

  // Waits until the socket has something to read (data or its end); false on
  // error, timeout or stop.
  bool WaitReadable(std::chrono::milliseconds timeout) {
    auto left = timeout;
    while (!server_.stopping()) {
      const auto slice =
          std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice));
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
      left -= slice;
      if (left.count() <= 0) return false;
    }
    return false;
  }

  // recv() into `dst`, retried on EINTR; the byte count, 0 at end of stream or on error.
  std::size_t Receive(char* dst, std::size_t size) {
    ssize_t n;
    do {
      n = ::recv(fd_, dst, size, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Waits until a byte is buffered; false on end of stream, error, timeout or stop.
  bool Fill(std::chrono::milliseconds timeout) {
    if (pos_ < buf_.size()) return true;
    buf_.clear();
    pos_ = 0;
    if (!WaitReadable(timeout)) return false;
    char tmp[65536];
    const std::size_t n = Receive(tmp, sizeof tmp);
    if (n == 0) return false;
    buf_.assign(tmp, n);
    return true;
  }

  // Reads up to and including the next CRLF; false past `limit` bytes or on
  // failure, and once `deadline` has passed (then timed_out() tells so).
  bool ReadLine(std::string* line, std::size_t limit,
                std::chrono::steady_clock::time_point deadline = kNoDeadline) {
    line->clear();
    while (true) {
      auto wait = std::chrono::milliseconds(kReadTimeout);
      if (deadline != kNoDeadline && pos_ >= buf_.size()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          timed_out_ = true;
          return false;
        }
        if (left < wait) wait = left;
      }
      if (!Fill(wait)) {
        if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline)
          timed_out_ = true;
        return false;
      }
      const std::size_t nl = buf_.find('\n', pos_);
      const std::size_t end = nl == std::string::npos ? buf_.size() : nl + 1;
      line->append(buf_, pos_, end - pos_);
      pos_ = end;
      if (line->size() > limit) return false;
      if (nl != std::string::npos) return true;
    }
  }

  // Reads up to `n` bytes into `out` (appending); returns the count, 0 on failure.
  // Large bodies go from the socket straight into `out` once the read buffer
  // is drained, without passing through it.
  std::size_t Read(std::string* out, std::size_t n) {
    if (out != nullptr && pos_ >= buf_.size() && n >= kDirectRead) return ReadDirect(out, n);
    if (!Fill(kReadTimeout)) return 0;
    const std::size_t take = std::min(n, buf_.size() - pos_);
    if (out != nullptr) out->append(buf_, pos_, take);
    pos_ += take;
    return take;
  }

  std::size_t ReadDirect(std::string* out, std::size_t n) {
    if (!WaitReadable(kReadTimeout)) return 0;
    // Grows `out` by what the socket holds, so little is zero-filled in vain.
    int ready = 0;
    if (::ioctl(fd_, FIONREAD, &ready) != 0 || ready <= 0) ready = 1;
    const std::size_t want = std::min({n, kDirectReadMax, static_cast<std::size_t>(ready)});
    const std::size_t base = out->size();
    out->resize(base + want);
    const std::size_t got = Receive(out->data() + base, want);
    out->resize(base + got);
    return got;
  }

  bool Send(std::string_view bytes) {
    const char* ptr = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      ptr += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool WaitForRequest(std::chrono::seconds idle) { return Fill(idle); }

  // Waits up to `limit`; false as soon as the server stops or the peer
  // closed its side (a client that gave up), true when the time ran out.
  bool Hold(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!server_.stopping()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      const auto slice =
          std::min(std::chrono::ceil<std::chrono::milliseconds>(until - now),
                   std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice));
      pollfd p{fd_, POLLRDHUP, 0};
      const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void Serve();
  // Whether the connection is to end with a reset.
  bool reset() const { return reset_; }
  bool timed_out() const { return timed_out_; }
  bool unread_body() const { return unread_body_; }
  // Ends the sending side, then reads and drops what the client still sends
  // for a moment (bounded), so that a reply sent before the request was read
  // reaches the client rather than being lost to a reset.
  void FinishSending() {
    ::shutdown(fd_, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + kDrainTime;
    std::size_t drained = 0;
    char sink[16384];
    while (drained < kDrainBytes) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitReadable(left)) break;
      const std::size_t n = Receive(sink, sizeof sink);
      if (n == 0) break;
      drained += n;
    }
  }

  ZubServer& server() { return server_; }

 private:
  // Reads the request line and header fields into `ex`; false when the
  // connection is to end (any answer to a bad or slow head already sent).
  bool ReadRequestHead(ZubExchange& ex);
  // Reads how the body of `ex` is framed from its header fields; false when
  // they contradict each other or name an unknown transfer coding.
  static bool ReadFraming(ZubExchange& ex);

  int fd_;
  ZubServer& server_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool reset_ = false;
  bool timed_out_ = false;
  bool unread_body_ = false;
};

std::optional<std::string> ZubExchange::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t ZubExchange::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const HeaderField& h) { return EqualsIgnoreCase(h.name, name); }));
}

ZubExchange::BodyStatus ZubExchange::ReadBody(std::string* out, std::size_t limit,
                                              std::size_t stop_after) {
  if (body_done_) return BodyStatus::kOk;
  if (!chunked_ && content_length_ > limit) {
    // Refused before the client is invited to send it.
    close_ = true;
    return BodyStatus::kTooLarge;
  }
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    AwaitLatency();
    conn_.Send("HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (!chunked_) return ReadSizedBody(out, stop_after);
  while (true) {
    if (chunk_left_ == 0) {
      std::uint64_t size = 0;
      if (!ReadChunkSize(&size)) {
        close_ = true;
        return BodyStatus::kBroken;
      }
      if (size == 0) {
        if (!SkipTrailers()) {
          close_ = true;
          return BodyStatus::kBroken;
        }
        body_done_ = true;
        return BodyStatus::kOk;
      }
      if (read_so_far_ + size > limit) {
        close_ = true;
        return BodyStatus::kTooLarge;
      }
      chunk_left_ = size;
      chunk_end_ = true;
    }
    if (read_so_far_ >= stop_after) return BodyStatus::kStopped;
    const std::uint64_t want = std::min<std::uint64_t>(chunk_left_, stop_after - read_so_far_);
    const std::size_t n = conn_.Read(out, static_cast<std::size_t>(want));
    if (n == 0) {
      close_ = true;
      return BodyStatus::kBroken;
    }
    read_so_far_ += n;
    chunk_left_ -= n;
  }
}

ZubExchange::BodyStatus ZubExchange::ReadSizedBody(std::string* out, std::size_t stop_after) {
  if (out != nullptr)
    out->reserve(out->size() + std::min<std::uint64_t>(content_length_, stop_after));
  while (read_so_far_ < content_length_) {
    if (read_so_far_ >= stop_after) return BodyStatus::kStopped;
    const std::uint64_t want =
        std::min<std::uint64_t>(content_length_ - read_so_far_, stop_after - read_so_far_);
    const std::size_t n = conn_.Read(out, static_cast<std::size_t>(want));
    if (n == 0) {
      close_ = true;
      return BodyStatus::kBroken;
    }
    read_so_far_ += n;
  }
  body_done_ = true;
  return BodyStatus::kOk;
}

bool ZubExchange::ReadChunkSize(std::uint64_t* size) {
  std::string line;
  if (chunk_end_) {
    // CRLF after the previous chunk's data
    if (!conn_.ReadLine(&line, 2) || Trim(line) != "") return false;
    chunk_end_ = false;
  }
  if (!conn_.ReadLine(&line, 1024)) return false;
  std::string_view size_text = Trim(line);
  size_text = size_text.substr(0, size_text.find(';'));
  auto [end, ec] =
      std::from_chars(size_text.data(), size_text.data() + size_text.size(), *size, 16);
  return !size_text.empty() && ec == std::errc() && end == size_text.data() + size_text.size();
}

bool ZubExchange::SkipTrailers() {
  std::string line;
  while (true) {
    if (!conn_.ReadLine(&line, kMaxHead)) return false;
    if (Trim(line).empty()) return true;
  }
}

bool ZubExchange::CanKeepAlive() const {
  if (close_) return false;
  if (body_done_) return true;
  if (expect_continue_ && !continue_sent_) return false;
  return chunked_ || content_length_ - read_so_far_ <= kMaxDrain;
}

void ZubExchange::AwaitLatency() {
  if (latency_served_) return;
  latency_served_ = true;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(reply_not_before_ -
                                                                 std::chrono::steady_clock::now());
  if (left.count() > 0) conn_.Hold(left);
}

void ZubExchange::Write(std::string_view bytes) {
  AwaitLatency();
  wrote_ = true;
  if (!conn_.Send(bytes)) close_ = true;
}

bool ZubExchange::Hold(std::chrono::milliseconds limit) { return conn_.Hold(limit); }

bool ZubConnection::ReadRequestHead(ZubExchange& ex) {
  std::string line;
  const auto too_slow = [this] {
    if (timed_out_) {
      Send("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    return false;
  };
  // The whole head must arrive in time, however slowly its bytes trickle.
  const auto head_deadline = std::chrono::steady_clock::now() + server_.limits_.head_timeout;
  // request line; tolerate empty lines before it
  do {
    if (!ReadLine(&line, kMaxHead, head_deadline)) return too_slow();
  } while (Trim(line).empty());
  {
    std::string_view rl = Trim(line);
    const std::size_t sp1 = rl.find(' ');
    const std::size_t sp2 = rl.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    ex.method = std::string(rl.substr(0, sp1));
    ex.target = std::string(rl.substr(sp1 + 1, sp2 - sp1 - 1));
    ex.version = std::string(rl.substr(sp2 + 1));
  }
  std::size_t head_size = line.size();
  while (true) {
    if (!ReadLine(&line, kMaxHead, head_deadline)) return too_slow();
    head_size += line.size();
    if (head_size > kMaxHead) {
      Send(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
          "close\r\n\r\n");
      return false;
    }
    std::string_view l = Trim(line);
    if (l.empty()) break;
    const std::size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    ex.headers.push_back(
        HeaderField{std::string(l.substr(0, colon)), std::string(Trim(l.substr(colon + 1)))});
  }
  return true;
}

bool ZubConnection::ReadFraming(ZubExchange& ex) {
  bool bad_framing = false;
  for (const auto& h : ex.headers) {
    if (EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
      if (ContainsToken(h.value, "chunked"))
        ex.chunked_ = true;
      else
        bad_framing = true;
    } else if (EqualsIgnoreCase(h.name, "Content-Length")) {
      auto v = ParseDecimal(h.value);
      if (!v || (ex.content_length_ != 0 && *v != ex.content_length_))
        bad_framing = true;
      else
        ex.content_length_ = *v;
    } else if (EqualsIgnoreCase(h.name, "Expect")) {
      ex.expect_continue_ = EqualsIgnoreCase(h.value, "100-continue");
    } else if (EqualsIgnoreCase(h.name, "Connection")) {
      if (ContainsToken(h.value, "close")) ex.close_ = true;
    }
  }
  if (ex.chunked_) ex.content_length_ = 0;
  return !bad_framing;
}

void ZubConnection::Serve() {
  while (!server_.stopping() && WaitForRequest(server_.limits_.keep_alive_timeout)) {
    ZubExchange ex(*this);
    if (!ReadRequestHead(ex)) return;
    ex.reply_not_before_ = std::chrono::steady_clock::now() + server_.limits_.latency;
    if (!ReadFraming(ex)) {
      Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (ex.version != "HTTP/1.1") ex.close_ = true;
    if (!ex.has_body()) ex.body_done_ = true;

    server_.handler_(ex);

    reset_ = ex.reset_;
    // A body left unread is drained after the reply, so that the client
    // reads the reply instead of a reset.
    unread_body_ = ex.wrote_ && !ex.body_done_ && !(ex.expect_continue_ && !ex.continue_sent_);
    if (ex.close_) return;
    if (!ex.body_done_) {
      // The reply went out before the body was read. A client that waits for
      // "100 Continue" has not sent it; anything else is drained (bounded).
      if (ex.expect_continue_ && !ex.continue_sent_) return;
      if (ex.ReadBody(nullptr, kMaxDrain) != ZubExchange::BodyStatus::kOk) return;
    }
  }
}

ZubServer::ZubServer(Handler handler, ServerLimits limits)
    : handler_(std::move(handler)), limits_(std::move(limits)) {}

ZubServer::~ZubServer() { Stop(); }

platform::Result<std::uint16_t> ZubServer::Start(std::uint16_t port) {
  if (listen_fd_ >= 0) return platform::Error("object storage listener already started");
  std::signal(SIGPIPE, SIG_IGN);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  // SO_REUSEADDR only: SO_REUSEPORT would let a second emulator share a port
  // already in use instead of failing to bind.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return platform::Error("cannot bind 127.0.0.1:" + std::to_string(port) + ": " + reason);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd_ = fd;
  stopping_ = false;
  running_ = true;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

void ZubServer::AcceptLoop() {
  while (!stopping_.load()) {
    Reap(false);
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(workers_mu_);
      full = workers_.size() >= limits_.max_connections + kMaxBusyConnections;
    }
    if (full) {
      // Newcomers wait in the kernel's queue until a connection ends.
      std::this_thread::sleep_for(kPollSlice);
      continue;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    if (r <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(workers_mu_);
    const bool busy = serving_ >= limits_.max_connections;
    if (!busy) ++serving_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, fd, done, busy] {
                                if (busy) {
                                  RefuseBusy(fd);
                                } else {
                                  Serve(fd);
                                }
                                ::close(fd);
                                done->store(true);
                              }),
                              done});
  }
}

void ZubServer::Serve(int fd) {
  ZubConnection conn(fd, *this);
  conn.Serve();
  {
    std::lock_guard<std::mutex> lock(workers_mu_);
    --serving_;
  }
  if (conn.reset()) {
    // A zero linger time makes close() send RST and drop what is unsent.
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else if (conn.unread_body()) {
    conn.FinishSending();
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
}

void ZubServer::RefuseBusy(int fd) {
  ZubConnection conn(fd, *this);
  conn.Send(limits_.busy_reply ? limits_.busy_reply()
                               : "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
  conn.FinishSending();
}

void ZubServer::Reap(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(workers_mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

void ZubServer::Stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard<std::mutex> lock(sleep_mu_);
    stopping_ = true;
  }
  sleep_cv_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  Reap(true);
  ::close(listen_fd_);
  listen_fd_ = -1;
  running_ = false;
}

bool ZubServer::SleepFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(sleep_mu_);
  return !sleep_cv_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

}  // namespace kavrel::emulator::internal
