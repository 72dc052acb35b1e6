/*
 * Carries raw HTTP between the tests and a server on loopback. ApiRequest::Build makes the signed
 * request bytes, Exchange sends them and collects whatever comes back, ParseReply splits that into
 * status, headers and body, and Inflate unpacks a compressed body. The functions share no state,
 * and every Exchange opens and closes its own connection.
 */
#include "emulator/test_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace kavrel::emulator::testing {

int ConnectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawResult Exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds wait) {
  RawResult out;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return out;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
    // SIGPIPE, which would end the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send does not end the exchange: the server may have answered before reading the
    // whole request, and that answer is still read below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // The deadline is set once, after sending, so `wait` limits the whole read; a server that
  // trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This also keeps a negative timeout from reaching poll, which would then block without limit.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly end of stream and a negative value an error; both count as closed.
    // Leaving through a timeout keeps `closed` false.
    if (n <= 0) {
      out.closed = true;
      out.reset = n < 0 && errno == ECONNRESET;
      break;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> ParsedReply::Header(std::string_view name) const {
  for (const auto& h : headers) {
    // The size check must come first, because std::equal reads as many characters of `name` as the
    // header name has. The first matching header wins.
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return h.value;
    }
  }
  return std::nullopt;
}

std::optional<ParsedReply> ParseReply(const std::string& bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  ParsedReply r;
  // Keeps the last header's CRLF, so every find in the loop succeeds. For "HTTP/1.1 200 OK\r\nA:
  // b\r\n\r\n", `end` is 21 and `head` has 23 characters; line_end goes from 15 to 21, and 21 + 2
  // ends the loop.
  const std::string head = bytes.substr(0, end + 2);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  const std::size_t sp1 = status_line.find(' ');
  if (sp1 == std::string::npos) return std::nullopt;
  r.status = std::atoi(status_line.c_str() + sp1 + 1);
  const std::size_t sp2 = status_line.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) r.reason = status_line.substr(sp2 + 1);
  while (line_end + 2 < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only leading spaces go. If the value is all spaces, the search gives npos and erase empties
    // it.
    value.erase(0, value.find_first_not_of(' '));
    r.headers.push_back(HeaderField{line.substr(0, colon), value});
  }
  // Content-Length and transfer encoding are not consulted, so any chunk framing stays in the
  // body.
  r.body = bytes.substr(end + 4);
  return r;
}

std::string NowTimestamp() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

std::string ApiRequest::Authorization() const {
  Qx3SignInput in;
  in.host = host;
  in.body = body;
  in.timestamp = timestamp.empty() ? NowTimestamp() : timestamp;
  in.secret_id = key.secret_id;
  in.secret_key = key.secret_key;
  return Qx3AuthorizationValue(in);
}

std::string ApiRequest::Build(const std::optional<std::string>& authorization) const {
  // The copy pins one timestamp for both the header and the signature; two separate clock reads
  // could fall in different seconds.
  ApiRequest copy = *this;
  if (copy.timestamp.empty()) copy.timestamp = NowTimestamp();
  std::string out = "POST / HTTP/1.1\r\n";
  out += "Host: " + host + "\r\n";
  out += "X-QX-Action: " + action + "\r\n";
  out += "X-QX-Version: " + version + "\r\n";
  out += "X-QX-Timestamp: " + copy.timestamp + "\r\n";
  out += "X-QX-RequestClient: SDK_CPP_1.0.965\r\n";
  out += "X-QX-Language: zh-CN\r\n";
  if (!key.token.empty()) out += "X-QX-Token: " + key.token + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Authorization: " + authorization.value_or(copy.Authorization()) + "\r\n";
  for (const auto& h : extra_headers) out += h.name + ": " + h.value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n" + body;
  return out;
}

std::string Inflate(const std::string& data, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return {};
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  // Each pass offers an empty buffer. Truncated input ends the loop too, since inflate returns
  // Z_BUF_ERROR once it can make no progress.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string("<inflate failed>");
}

}  // namespace kavrel::emulator::testing
