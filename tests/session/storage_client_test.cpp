// NewStorageClient: the bucket endpoint, the environment that points it elsewhere,
// names that cannot form an endpoint, and the credentials it signs with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "emulator/emulator.h"
#include "session/clients.h"
#include "zub/client.h"
#include "zub/settings.h"

namespace kavrel::session {
namespace {

// Sets or unsets one environment variable for the lifetime of the object and then restores what
// was there before. Nested guards for the same name must end in reverse order, as local variables
// do, or an older value would be put back too early.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once because the pointer from getenv may become invalid with the
    // next setenv. The optional tells a variable that was unset from one that was set but empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard. The string literals used in this
  // file do.
  const char* name_;
  std::optional<std::string> old_;
};

// Answers every request with 200 and keeps the URLs it was sent to.
class UrlRecorder final : public platform::HttpTransport {
 public:
  platform::Result<platform::HttpResponse> RoundTrip(const platform::HttpRequest& request,
                                                     const platform::CallOptions&) override {
    urls.push_back(request.url);
    platform::HttpResponse reply;
    reply.status_code = 200;
    return reply;
  }
  std::vector<std::string> urls;
};

class NewStorageClientTest : public ::testing::Test {
 protected:
  // The URL a bucket probe of a client built from `session` goes to; empty
  // when nothing was sent.
  std::string ProbedUrl(Session& session, const std::string& bucket) {
    // The recorder stays in the caller's session after the return. A later probe puts in a new
    // one, so it can't pick up a URL from an earlier probe.
    auto recorder = std::make_shared<UrlRecorder>();
    session.transport = recorder;
    auto client = NewStorageClient(session, bucket, "ap-test");
    EXPECT_TRUE(client.ok()) << client.error().Message();
    if (!client.ok()) return "";
    (void)(*client)->HeadBucket(platform::Context::Background());
    return recorder->urls.empty() ? "" : recorder->urls.front();
  }

  // Both variables are unset for the whole test, so settings in the developer's shell can't change
  // the result. As members they take effect before SetUp and are undone after TearDown.
  ScopedEnv scheme_{"KAVREL_ZUB_SCHEME", nullptr};
  ScopedEnv domain_{"KAVREL_ZUB_DOMAIN", nullptr};
};

// The host is made of bucket, "zub", region and domain, in that order.
TEST_F(NewStorageClientTest, HttpsEndpointOnThePrimaryDomain) {
  Session session;
  EXPECT_EQ(ProbedUrl(session, "bkt-1250000000"),
            "https://bkt-1250000000.zub.ap-test." + zub::CurrentDomains().primary + "/");
}

TEST_F(NewStorageClientTest, EnvironmentChoosesSchemeAndDomain) {
  // These guards lie on top of the fixture's own and end first, which leaves the variables unset
  // again for the fixture.
  ScopedEnv scheme("KAVREL_ZUB_SCHEME", "http");
  ScopedEnv domain("KAVREL_ZUB_DOMAIN", "localhost:8123");
  Session session;
  // The domain may include a port. The name "bkt" in the second probe lacks the numeric suffix, so
  // nothing is sent and the URL is empty.
  EXPECT_EQ(ProbedUrl(session, "bkt-1"), "http://bkt-1.zub.ap-test.localhost:8123/");
  // On that domain the endpoint check applies as on the real one.
  EXPECT_EQ(ProbedUrl(session, "bkt"), "");
}

TEST_F(NewStorageClientTest, UnusableEnvironmentIsAnError) {
  Session session;
  {
    // The inner scope ends the bad scheme before the domains are tried, so the errors below can
    // only come from the domain. Unlike bad bucket names, a bad environment already fails in
    // NewStorageClient.
    ScopedEnv scheme("KAVREL_ZUB_SCHEME", "ftp");
    auto client = NewStorageClient(session, "bkt-1", "ap-test");
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(),
              "KAVREL_ZUB_SCHEME must be \"http\" or \"https\", not \"ftp\"");
  }
  // A path with a query, user information, a port that is not a number and a space: none of them
  // is a plain host with an optional port.
  for (const char* bad : {"evil.example/x?", "user@host", "host:port", "a b"}) {
    ScopedEnv domain("KAVREL_ZUB_DOMAIN", bad);
    auto client = NewStorageClient(session, "bkt-1", "ap-test");
    ASSERT_FALSE(client.ok()) << bad;
    EXPECT_NE(client.error().Message().find("KAVREL_ZUB_DOMAIN"), std::string::npos);
  }
}

class NewStorageClientEmulatorTest : public NewStorageClientTest {
 protected:
  void SetUp() override {
    NewStorageClientTest::SetUp();
    emulator::Options options;
    // The emulator knows just this key pair, so a request signed with another secret is refused.
    options.keys = {{"AKIDgood", "goodkey", ""}};
    emu_ = std::make_unique<emulator::Emulator>(options);
    ASSERT_TRUE(emu_->Start().ok());
    ASSERT_TRUE(emu_->CreateBucket("bkt-1").ok());
    // The guards need the emulator's domain and so come after it. The temporary string behind
    // c_str() lives until the end of the statement, and setenv has copied it by then.
    domain_env_ = std::make_unique<ScopedEnv>("KAVREL_ZUB_DOMAIN", emu_->zub_domain().c_str());
    scheme_env_ = std::make_unique<ScopedEnv>("KAVREL_ZUB_SCHEME", "http");
  }
  void TearDown() override {
    emu_->Stop();
    NewStorageClientTest::TearDown();
  }
  // The 20 seconds start when the function is called, so each request asks for a fresh deadline.
  static platform::Context Deadline() {
    return platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(20))
        .first;
  }
  // The emulator records a request before it replies: once the client is
  // done, whatever it sent is on record.
  std::size_t Recorded() { return emu_->ZubRequestCount(); }

  // Members are destroyed in reverse order, before those of the base class. These guards therefore
  // put back the unset state first, and the base fixture's guards restore the original environment
  // last.
  std::unique_ptr<emulator::Emulator> emu_;
  std::unique_ptr<ScopedEnv> domain_env_;
  std::unique_ptr<ScopedEnv> scheme_env_;
};

TEST_F(NewStorageClientEmulatorTest, SignsWithConfiguredOrOverridingCredentials) {
  Session session;
  session.loaded.config.base.secret_id = "AKIDgood";
  session.loaded.config.base.secret_key = "goodkey";
  auto client = NewStorageClient(session, "bkt-1", std::string(emulator::kZubDefaultRegion));
  ASSERT_TRUE(client.ok());
  auto exists = (*client)->HeadBucket(Deadline());
  EXPECT_TRUE(exists.ok()) << exists.error().Message();

  // Now the configured key is wrong and only the override is right, so the probe can succeed only
  // if the override is used for signing.
  session.loaded.config.base.secret_key = "stale";
  session.overrides.secret_key = "goodkey";
  auto overridden = NewStorageClient(session, "bkt-1", std::string(emulator::kZubDefaultRegion));
  ASSERT_TRUE(overridden.ok());
  EXPECT_TRUE((*overridden)->HeadBucket(Deadline()).ok());
  EXPECT_EQ(session.loaded.config.base.secret_key, "stale");  // the configuration is left alone

  // Without the override the stale key is used and gets a 403. That also shows that the emulator
  // really checks signatures, so the two successes above mean something.
  session.overrides = CredentialOverrides{};
  auto stale = NewStorageClient(session, "bkt-1", std::string(emulator::kZubDefaultRegion));
  auto denied = (*stale)->HeadBucket(Deadline());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().As<zub::ErrorResponse>()->StatusCode(), 403);
}

// Good credentials are configured so that a failure can't be blamed on signing.
TEST_F(NewStorageClientEmulatorTest, NamesThatCannotFormAnEndpointSendNothing) {
  Session session;
  session.loaded.config.base.secret_id = "AKIDgood";
  session.loaded.config.base.secret_key = "goodkey";
  struct Case {
    std::string bucket, region;
  } cases[] = {
      {"127.0.0.1:1/x?", "ap-test"},  // would point the request at another host
      {"bkt-1", "ap.test"},
      {"Bkt-1", std::string(emulator::kZubDefaultRegion)},  // upper case
      {"bkt", std::string(emulator::kZubDefaultRegion)},    // no numeric suffix
      {"", "ap-test"},
  };
  for (const auto& c : cases) {
    auto client = NewStorageClient(session, c.bucket, c.region);
    // Building the client succeeds even with an unusable name. The error appears with the first
    // request, so callers can't rely on NewStorageClient to reject it.
    ASSERT_TRUE(client.ok());
    auto res = (*client)->HeadBucket(Deadline());
    ASSERT_FALSE(res.ok()) << c.bucket;
    EXPECT_EQ(res.error().Message(), "invalid bucket format, please check your zub.BaseURL")
        << c.bucket << " " << c.region;
  }
  // Zero recorded requests over all cases shows that the check runs before anything is sent.
  EXPECT_EQ(Recorded(), 0u);
}

}  // namespace
}  // namespace kavrel::session
