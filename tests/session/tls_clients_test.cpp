// Both clients the commands build verify the peer over https: a local server
// with a self-signed certificate is refused before any request goes out.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/errors/errors.h"
#include "session/clients.h"
#include "support/self_signed_server.h"
#include "zub/bucket.h"

namespace kavrel::session {
namespace {

using testing_support::SelfSignedServer;

// Holds one environment variable at a given value, or unset when `value` is null, until the scope
// ends. The environment belongs to the whole process, so a value left behind would reach later
// tests. `name_` keeps the caller's pointer, not a copy, so the name must outlive the object;
// string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change below, since setenv and unsetenv may invalidate the text getenv
    // points to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist, which is not the same as an empty value,
    // so it is removed again rather than set to "".
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TlsClients, CloudApiClientRefusesAnUntrustedServer) {
  SelfSignedServer server;
  Session session;
  session.loaded.config.base = {"AKIDtls", "tls-secret", "", "https",
                                "127.0.0.1:" + std::to_string(server.port())};
  auto client = NewApiClient(session, "ap-test");
  ASSERT_TRUE(client.ok());
  (*client)->WithRequestTimeout(std::chrono::seconds(10));
  auto request = kavra::v20220519::NewDescribeDataRepositoryTaskStatusRequest();
  request->TaskId = "t-1";
  auto r = (*client)->DescribeDataRepositoryTaskStatus(request.get());
  ASSERT_FALSE(r.status.ok());
  const auto* e = r.status.error().As<common::errors::NorvaleCloudSDKError>();
  // Stops here when the error is of another type; the lines below dereference `e`.
  ASSERT_NE(e, nullptr) << r.status.error().Message();
  EXPECT_EQ(e->GetCode(), "ClientError.NetworkError");
  EXPECT_NE(e->GetMessage().find("certificate"), std::string::npos) << e->GetMessage();
  // A connection must have arrived, so the failure cannot come from a server that was never
  // reached.
  EXPECT_GE(server.accepted(), 1);
  EXPECT_EQ(server.handshakes(), 0);
}

TEST(TlsClients, StorageClientRefusesAnUntrustedServer) {
  SelfSignedServer server;
  // Bucket hosts under "localhost" reach 127.0.0.1; no scheme variable: https.
  const std::string domain = "localhost:" + std::to_string(server.port());
  // Null unsets the variable, so a scheme exported in the shell running the tests cannot replace
  // the default.
  ScopedEnv scheme("KAVREL_ZUB_SCHEME", nullptr);
  ScopedEnv zub_domain("KAVREL_ZUB_DOMAIN", domain.c_str());
  Session session;
  session.loaded.config.base = {"AKIDtls", "tls-secret", "", "", ""};
  auto client = NewStorageClient(session, "bkt-1250000", "ap-test");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(20));
  auto r = (*client)->HeadBucket(ctx);
  // Called before the assertions, because a failing ASSERT returns from the test at once and would
  // skip it.
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("certificate"), std::string::npos) << r.error().Message();
  EXPECT_GE(server.accepted(), 1);
  EXPECT_EQ(server.handshakes(), 0);
}

}  // namespace
}  // namespace kavrel::session
