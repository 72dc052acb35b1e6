// NewZUBClient: the bucket endpoint, the environment that points it elsewhere,
// names that cannot form an endpoint, and the credentials it signs with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "emulator/emulator.h"
#include "util/client.h"
#include "zub/internal/pipeline.h"
#include "util/data.h"
#include "zub/bucket.h"
#include "zub/settings.h"

namespace kavrel::util {
namespace {

// Checks that NewZUBClient turns a configuration, a bucket, a region and two environment variables
// into a client with the right endpoint and credentials. ScopedEnv sets or clears a variable for
// its own lifetime, and the base fixture uses it to start each test with both variables unset and
// the Param() overrides cleared. The derived fixture points the variables at a local emulator,
// whose answers show which key signed a request. The environment and Param() are shared by the
// tests in a process, so both are put back after each one.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the variable changes, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable was not set at all, which is not the same as set to an
    // empty string: the first is removed again, the second restored.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

class NewZUBClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Param() = ParamRecord{}; }
  void TearDown() override { Param() = ParamRecord{}; }
  // Built before SetUp and destroyed after TearDown, so values from the surrounding shell cannot
  // reach a test body and are back once it ends.
  ScopedEnv scheme_{"KAVREL_ZUB_SCHEME", nullptr};
  ScopedEnv domain_{"KAVREL_ZUB_DOMAIN", nullptr};
};

TEST_F(NewZUBClientTest, HttpsEndpointOnThePrimaryDomain) {
  Config config;
  auto client = NewZUBClient(config, "bkt-1250000000", "ap-test");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const auto& endpoint = zub::internal::PipelineOf(**client).bucket_url();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->String(), "https://bkt-1250000000.zub.ap-test." + zub::CurrentDomains().primary);
}

TEST_F(NewZUBClientTest, EnvironmentChoosesSchemeAndDomain) {
  // A local is destroyed before the fixture's members, so the variable first goes back to unset
  // and then to its outside value.
  ScopedEnv scheme("KAVREL_ZUB_SCHEME", "http");
  ScopedEnv domain("KAVREL_ZUB_DOMAIN", "localhost:8123");
  Config config;
  auto client = NewZUBClient(config, "bkt-1", "ap-test");
  ASSERT_TRUE(client.ok());
  const auto& endpoint = zub::internal::PipelineOf(**client).bucket_url();
  EXPECT_EQ(endpoint->String(), "http://bkt-1.zub.ap-test.localhost:8123");
  // On that domain the endpoint check applies as on the real one.
  EXPECT_TRUE(zub::internal::CheckUrl(endpoint).ok());
  // The same host without a numeric suffix on the bucket is refused: "bkt-1" passes and "bkt" does
  // not.
  EXPECT_FALSE(
      zub::internal::CheckUrl(zub::ParseURL("http://bkt.zub.ap-test.localhost:8123").value()).ok());
}

TEST_F(NewZUBClientTest, UnusableEnvironmentIsAnError) {
  Config config;
  {
    // The inner block ends the bad scheme before the domain cases start, as their errors must name
    // the domain variable.
    ScopedEnv scheme("KAVREL_ZUB_SCHEME", "ftp");
    auto client = NewZUBClient(config, "bkt-1", "ap-test");
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(),
              "KAVREL_ZUB_SCHEME must be \"http\" or \"https\", not \"ftp\"");
  }
  for (const char* bad : {"evil.example/x?", "user@host", "host:port", "a b"}) {
    ScopedEnv domain("KAVREL_ZUB_DOMAIN", bad);
    auto client = NewZUBClient(config, "bkt-1", "ap-test");
    ASSERT_FALSE(client.ok()) << bad;
    EXPECT_NE(client.error().Message().find("KAVREL_ZUB_DOMAIN"), std::string::npos);
  }
}

class NewZUBClientEmulatorTest : public NewZUBClientTest {
 protected:
  void SetUp() override {
    NewZUBClientTest::SetUp();
    emulator::Options options;
    options.keys = {{"AKIDgood", "goodkey", ""}};
    emu_ = std::make_unique<emulator::Emulator>(options);
    ASSERT_TRUE(emu_->Start().ok());
    ASSERT_TRUE(emu_->CreateBucket("bkt-1").ok());
    // setenv copies the value, so the temporary string may go at the end of this statement.
    domain_env_ = std::make_unique<ScopedEnv>("KAVREL_ZUB_DOMAIN", emu_->zub_domain().c_str());
    scheme_env_ = std::make_unique<ScopedEnv>("KAVREL_ZUB_SCHEME", "http");
  }
  void TearDown() override {
    emu_->Stop();
    NewZUBClientTest::TearDown();
  }
  static platform::Context Deadline() {
    return platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(20))
        .first;
  }
  // The emulator records a request before it replies: once the client is
  // done, whatever it sent is on record.
  std::size_t Recorded() { return emu_->ZubRequestCount(); }

  std::unique_ptr<emulator::Emulator> emu_;
  std::unique_ptr<ScopedEnv> domain_env_;
  // Members are destroyed in reverse order, so these overrides end before those of the base
  // fixture.
  std::unique_ptr<ScopedEnv> scheme_env_;
};

TEST_F(NewZUBClientEmulatorTest, SignsWithConfiguredOrOverridingCredentials) {
  Config config;
  config.Base.SecretID = "AKIDgood";
  config.Base.SecretKey = "goodkey";
  auto client = NewZUBClient(config, "bkt-1", std::string(emulator::kZubDefaultRegion));
  ASSERT_TRUE(client.ok());
  auto exists = (*client)->HeadBucket(Deadline());
  EXPECT_TRUE(exists.ok()) << exists.error().Message();

  // The configured key is now wrong, so success below can only come from the key in Param().
  config.Base.SecretKey = "stale";
  Param().SecretKey = "goodkey";
  auto overridden = NewZUBClient(config, "bkt-1", std::string(emulator::kZubDefaultRegion));
  ASSERT_TRUE(overridden.ok());
  EXPECT_TRUE((*overridden)->HeadBucket(Deadline()).ok());
  EXPECT_EQ(config.Base.SecretKey, "stale");  // the configuration is left alone

  // With the override gone, the same configuration signs with "stale" and is answered with 403.
  Param() = ParamRecord{};
  auto stale = NewZUBClient(config, "bkt-1", std::string(emulator::kZubDefaultRegion));
  auto denied = (*stale)->HeadBucket(Deadline());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().As<zub::ErrorResponse>()->StatusCode(), 403);
}

TEST_F(NewZUBClientEmulatorTest, NamesThatCannotFormAnEndpointSendNothing) {
  Config config;
  config.Base.SecretID = "AKIDgood";
  config.Base.SecretKey = "goodkey";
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
    auto client = NewZUBClient(config, c.bucket, c.region);
    // Building the client succeeds even for an unusable name; the refusal comes with the first
    // request.
    ASSERT_TRUE(client.ok());
    auto res = (*client)->HeadBucket(Deadline());
    ASSERT_FALSE(res.ok()) << c.bucket;
    EXPECT_EQ(res.error().Message(), "invalid bucket format, please check your zub.BaseURL")
        << c.bucket << " " << c.region;
  }
  // This counts only what reached the emulator. The first case names another host, so for that one
  // the message check above is what tells.
  EXPECT_EQ(Recorded(), 0u);
}

}  // namespace
}  // namespace kavrel::util
