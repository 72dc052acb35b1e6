// HTTPS refuses a server whose certificate no trusted authority signed: a
// local TLS server with a fresh self-signed certificate must be rejected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/http.h"

namespace kavrel::platform {
namespace {

struct SelfSignedServer {
  SSL_CTX* ctx = nullptr;
  int fd = -1;
  int port = 0;
  std::thread thread;
  bool handshake_ok = false;

  SelfSignedServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd, 1);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] {
      int conn = accept(fd, nullptr, nullptr);
      if (conn < 0) return;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, conn);
      handshake_ok = SSL_accept(ssl) == 1;
      SSL_free(ssl);
      close(conn);
    });
  }
  ~SelfSignedServer() {
    shutdown(fd, SHUT_RDWR);
    thread.join();
    close(fd);
    SSL_CTX_free(ctx);
  }
};

TEST(Tls, UntrustedCertificateIsRefused) {
  SelfSignedServer server;
  HttpRequest request;
  request.method = "POST";
  request.url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
  CallOptions options;
  options.timeout = std::chrono::seconds(10);
  auto reply = NewCurlTransport()->RoundTrip(request, options);
  ASSERT_FALSE(reply.ok());
  const auto* err = reply.error().As<TransportError>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->kind(), TransportErrorKind::kTls) << err->Message();
  EXPECT_FALSE(err->Temporary());
}

}  // namespace
}  // namespace kavrel::platform
