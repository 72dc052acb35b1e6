/*
 * Makes a short-lived certificate and key, listens on a loopback port the kernel picks, and serves
 * connections one at a time on a background thread. The constructor has the TLS context and the
 * port ready before that thread starts, so it reads them without a lock; the two counters are
 * atomic because tests read them meanwhile. The destructor shuts the listening socket, waits for
 * the thread, then closes the descriptor.
 */
#include "support/self_signed_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavrel::testing_support {

struct SelfSignedServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

SelfSignedServer::SelfSignedServer() : tls_(std::make_unique<Tls>()) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer equals the subject, as self-signing requires; both are set before signing because
  // the signature covers them.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(tls_->ctx, cert);
  SSL_CTX_use_PrivateKey(tls_->ctx, key);
  // The context keeps its own references to both objects.
  X509_free(cert);
  EVP_PKEY_free(key);

  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(fd_, 16);
  // The zeroed address asked for port 0, so the port actually bound is read back.
  socklen_t len = sizeof(addr);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;  // shut down
      ++accepted_;
      SSL* ssl = SSL_new(tls_->ctx);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) ++handshakes_;
      SSL_free(ssl);
      ::close(conn);
    }
  });
}

SelfSignedServer::~SelfSignedServer() {
  ::shutdown(fd_, SHUT_RDWR);
  // Joining before the close keeps the descriptor number from being reused while accept may still
  // use it.
  thread_.join();
  ::close(fd_);
}

}  // namespace kavrel::testing_support
