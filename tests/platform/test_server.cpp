/*
 * Serves HTTP/1.1 on a loopback port with one accepting thread and one thread per connection. Each
 * connection thread reads a request through a small buffered reader, feeds the body into a
 * checksum and a capped copy, asks the handler for a reply, records the request and sends the
 * reply. The lists of threads, descriptors and seen requests are shared under one mutex. Shutdown
 * relies on order: stop accepting, wake the blocked readers, join them, and only then close the
 * descriptors.
 */
#include "platform/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/crc64.h"
#include "platform/http.h"

namespace kavrel::platform::testing {
namespace {

// Buffered reads from one connection.
class Conn {
 public:
  // The descriptor is borrowed; the server's destructor closes it.
  explicit Conn(int fd) : fd_(fd) {}
  // Fills the buffer; false on EOF or error.
  bool Fill() {
    char tmp[64 * 1024];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool Line(std::string& out) {
    for (;;) {
      // Bytes after the line end stay in buf_, so the start of a body that came with the headers
      // is there for Take, and a following request for the next Line.
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        out = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return true;
      }
      if (!Fill()) return false;
    }
  }
  // Passes `n` bytes to `sink` in pieces.
  bool Take(std::uint64_t n, const std::function<void(std::string_view)>& sink) {
    while (n > 0) {
      if (buf_.empty() && !Fill()) return false;
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.size()));
      // The view points into buf_ and dies with the erase below, so a sink must copy what it wants
      // to keep.
      sink(std::string_view(buf_.data(), k));
      buf_.erase(0, k);
      n -= k;
    }
    return true;
  }

 private:
  int fd_;
  std::string buf_;
};

bool SendAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a peer that has
    // gone away into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string SeenRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualFoldAscii(n, name)) return v;
  // An absent header and an empty one look the same here; HasHeader tells them apart.
  return "";
}

bool SeenRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFoldAscii(h.first, name); });
}

CannedReply MakeReply(int status, const std::string& body, const std::string& extra_headers) {
  // The extra headers are pasted in as they are, so each must end with its own "\r\n"; the one
  // added after them is the blank line that ends the head.
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body,
          false};
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  if (!handler_) handler_ = [](const SeenRequest&) { return MakeReply(200, "ok"); };
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The zeroed port lets the kernel pick a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Shutting down the listening socket makes accept fail; the flag, set beforehand, tells
        // that apart from a passing error, after which accepting goes on.
        if (stopping_.load()) return;
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopping_.load()) {
        ::close(fd);
        return;
      }
      ++accepted_;
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

TestServer::~TestServer() {
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor is joined, no more descriptors or workers can be added.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they can be joined without the lock, which Serve needs to
    // record a request; joining under it could deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  // Closed only after the joins, so that no worker can use a descriptor number the system has
  // given out again.
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void TestServer::Serve(int fd) {
  Conn conn(fd);
  for (;;) {
    SeenRequest req;
    std::string line;
    if (!conn.Line(line)) return;
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    req.method = line.substr(0, sp1);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (;;) {
      if (!conn.Line(line)) return;
      if (line.empty()) break;
      auto colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    Crc64Hash crc;
    auto sink = [&](std::string_view piece) {
      crc.Update(piece);
      req.body_size += piece.size();
      // The check keeps the unsigned subtraction below from wrapping; body_size and the CRC still
      // cover the whole body.
      if (req.body.size() < kKeptBodyBytes)
        req.body.append(piece.substr(0, kKeptBodyBytes - req.body.size()));
    };
    if (EqualFoldAscii(req.Header("Transfer-Encoding"), "chunked")) {
      req.chunked = true;
      for (;;) {
        if (!conn.Line(line)) return;
        // Chunk sizes are hexadecimal, so "1a" means 26 bytes; parsing stops at the first other
        // character, which skips a chunk extension.
        std::uint64_t size = std::stoull(line, nullptr, 16);
        if (size == 0) {
          if (!conn.Line(line)) return;  // no trailers expected
          break;
        }
        if (!conn.Take(size, sink) || !conn.Line(line)) return;
      }
    } else if (req.HasHeader("Content-Length")) {
      if (!conn.Take(std::stoull(req.Header("Content-Length")), sink)) return;
    }
    req.body_crc64 = crc.Value();
    // Called without the lock, so a handler may call requests(), but handlers of several
    // connections can run at once.
    CannedReply reply = handler_(req);
    {
      std::lock_guard lock(mu_);
      // Recorded before the reply is sent, so a client that has its reply will find its request in
      // requests().
      seen_.push_back(std::move(req));
    }
    if (!SendAll(fd, reply.bytes) || reply.close) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace kavrel::platform::testing
