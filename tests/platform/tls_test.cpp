// HTTPS refuses a server whose certificate no trusted authority signed: a
// local TLS server with a fresh self-signed certificate must be rejected.
#include <gtest/gtest.h>

#include "platform/http.h"
#include "support/self_signed_server.h"

namespace kavrel::platform {
namespace {

TEST(Tls, UntrustedCertificateIsRefused) {
  testing_support::SelfSignedServer server;
  HttpRequest request;
  request.method = "POST";
  request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  CallOptions options;
  options.timeout = std::chrono::seconds(10);
  auto reply = NewCurlTransport()->RoundTrip(request, options);
  ASSERT_FALSE(reply.ok());
  const auto* err = reply.error().As<TransportError>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->kind(), TransportErrorKind::kTls) << err->Message();
  EXPECT_FALSE(err->Temporary());
  EXPECT_EQ(server.handshakes(), 0);
}

}  // namespace
}  // namespace kavrel::platform
