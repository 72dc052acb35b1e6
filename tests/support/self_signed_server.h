// A TLS server on 127.0.0.1 whose certificate (CN 127.0.0.1) is self-signed
// with a fresh key, so no trusted authority vouches for it. It accepts
// connections on a thread of its own until destroyed, runs the handshake and
// closes; it never reads a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace kavrel::testing_support {

class SelfSignedServer {
 public:
  SelfSignedServer();
  ~SelfSignedServer();  // stops accepting and joins the thread
  SelfSignedServer(const SelfSignedServer&) = delete;
  SelfSignedServer& operator=(const SelfSignedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted, and handshakes that completed (a client that
  // verifies the peer completes none).
  int accepted() const { return accepted_.load(); }
  int handshakes() const { return handshakes_.load(); }

 private:
  struct Tls;
  std::unique_ptr<Tls> tls_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace kavrel::testing_support
