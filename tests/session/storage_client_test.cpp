// NewStorageClient: the bucket endpoint, the environment that points it elsewhere,
// names that cannot form an endpoint, and the credentials it signs with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "emulator/emulator.h"
#include "session/clients.h"
#include "zub/bucket.h"
#include "zub/settings.h"

namespace kavrel::session {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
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
  const char* name_;
  std::optional<std::string> old_;
};

class NewStorageClientTest : public ::testing::Test {
 protected:
  ScopedEnv scheme_{"KAVREL_ZUB_SCHEME", nullptr};
  ScopedEnv domain_{"KAVREL_ZUB_DOMAIN", nullptr};
};

TEST_F(NewStorageClientTest, HttpsEndpointOnThePrimaryDomain) {
  Session session;
  auto client = NewStorageClient(session, "bkt-1250000000", "ap-test");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_TRUE((*client)->BaseURL.BucketURL);
  EXPECT_EQ((*client)->BaseURL.BucketURL->String(),
            "https://bkt-1250000000.zub.ap-test." + zub::domains().primary);
  EXPECT_TRUE((*client)->BaseURL.ServiceURL);
  EXPECT_FALSE((*client)->BaseURL.BatchURL);
  EXPECT_EQ((*client)->Conf.RetryOpt.Count, 3);
}

TEST_F(NewStorageClientTest, EnvironmentChoosesSchemeAndDomain) {
  ScopedEnv scheme("KAVREL_ZUB_SCHEME", "http");
  ScopedEnv domain("KAVREL_ZUB_DOMAIN", "localhost:8123");
  Session session;
  auto client = NewStorageClient(session, "bkt-1", "ap-test");
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->BaseURL.BucketURL->String(), "http://bkt-1.zub.ap-test.localhost:8123");
  // On that domain the endpoint check applies as on the real one.
  EXPECT_TRUE(zub::checkURL((*client)->BaseURL.BucketURL).ok());
  EXPECT_FALSE(zub::checkURL(zub::ParseURL("http://bkt.zub.ap-test.localhost:8123").value()).ok());
}

TEST_F(NewStorageClientTest, UnusableEnvironmentIsAnError) {
  Session session;
  {
    ScopedEnv scheme("KAVREL_ZUB_SCHEME", "ftp");
    auto client = NewStorageClient(session, "bkt-1", "ap-test");
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(),
              "KAVREL_ZUB_SCHEME must be \"http\" or \"https\", not \"ftp\"");
  }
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
    options.keys = {{"AKIDgood", "goodkey", ""}};
    emu_ = std::make_unique<emulator::Emulator>(options);
    ASSERT_TRUE(emu_->Start().ok());
    ASSERT_TRUE(emu_->CreateBucket("bkt-1").ok());
    domain_env_ = std::make_unique<ScopedEnv>("KAVREL_ZUB_DOMAIN", emu_->zub_domain().c_str());
    scheme_env_ = std::make_unique<ScopedEnv>("KAVREL_ZUB_SCHEME", "http");
  }
  void TearDown() override {
    emu_->Stop();
    NewStorageClientTest::TearDown();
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
  std::unique_ptr<ScopedEnv> scheme_env_;
};

TEST_F(NewStorageClientEmulatorTest, SignsWithConfiguredOrOverridingCredentials) {
  Session session;
  session.loaded.config.base.secret_id = "AKIDgood";
  session.loaded.config.base.secret_key = "goodkey";
  auto client = NewStorageClient(session, "bkt-1", std::string(emulator::kZubDefaultRegion));
  ASSERT_TRUE(client.ok());
  zub::ExistResult exists = (*client)->Bucket->IsExist(Deadline());
  EXPECT_TRUE(exists.exists);
  EXPECT_FALSE(exists.err) << exists.err->Message();

  session.loaded.config.base.secret_key = "stale";
  session.overrides.secret_key = "goodkey";
  auto overridden = NewStorageClient(session, "bkt-1", std::string(emulator::kZubDefaultRegion));
  ASSERT_TRUE(overridden.ok());
  EXPECT_TRUE((*overridden)->Bucket->IsExist(Deadline()).exists);
  EXPECT_EQ(session.loaded.config.base.secret_key, "stale");  // the configuration is left alone

  session.overrides = CredentialOverrides{};
  auto stale = NewStorageClient(session, "bkt-1", std::string(emulator::kZubDefaultRegion));
  zub::ExistResult denied = (*stale)->Bucket->IsExist(Deadline());
  EXPECT_FALSE(denied.exists);
  ASSERT_TRUE(denied.err);
  EXPECT_EQ(denied.err->As<zub::ErrorResponse>()->StatusCode(), 403);
}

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
    ASSERT_TRUE(client.ok());
    zub::ExistResult res = (*client)->Bucket->IsExist(Deadline());
    EXPECT_FALSE(res.exists);
    ASSERT_TRUE(res.err) << c.bucket;
    EXPECT_EQ(res.err->Message(), "invalid bucket format, please check your zub.BaseURL")
        << c.bucket << " " << c.region;
  }
  EXPECT_EQ(Recorded(), 0u);
}

}  // namespace
}  // namespace kavrel::session
