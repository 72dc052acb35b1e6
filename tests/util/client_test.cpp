/*
 * Checks how NewClient turns a Config and the command-line values in Param() into a client, mostly
 * by looking at the request that reaches a fake transport. The default HTTP client and Param()
 * outlive a single test, so the fixture sets them up before each one and resets them afterwards.
 * SendOne builds a client from config_, sends one query and hands back the last recorded request,
 * so a test changes config_ or Param() first and then calls it.
 */
#include "util/client.h"

#include <gtest/gtest.h>

#include "common/fake_transport.h"
#include "kavrel/build_settings.h"

namespace kavrel::util {
namespace {

using testing::FakeTransport;

class NewClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = std::make_shared<FakeTransport>();
    common::SetDefaultHttpClient(transport_);
    Param() = ParamRecord{};
    config_.Base = BaseCfg{"AKIDcfg", "cfgkey", "", "http", "127.0.0.1:9"};
  }
  void TearDown() override {
    common::SetDefaultHttpClient(nullptr);
    Param() = ParamRecord{};
  }

  // Sends one status query and returns what went on the wire.
  platform::HttpRequest SendOne(const std::string& region = "ap-test") {
    auto client = NewClient(config_, region);
    EXPECT_TRUE(client.ok());
    auto req = kavra::v20220519::NewDescribeDataRepositoryTaskStatusRequest();
    auto r = (*client)->DescribeDataRepositoryTaskStatus(req.get());
    EXPECT_TRUE(r.status.ok());
    return transport_->requests.back();
  }

  std::shared_ptr<FakeTransport> transport_;
  Config config_;
};

TEST_F(NewClientTest, RegionWordInEndpointIsSubstitutedAndStored) {
  // The lower-case word is replaced wherever it occurs: with region ap-x, "region.region.example"
  // becomes "ap-x.ap-x.example". "Region" with a capital is left alone, as is an endpoint without
  // the word.
  struct {
    const char* endpoint;
    const char* expected;
  } cases[] = {
      {"kavra.region.example", "kavra.ap-x.example"},
      {"region.region.example", "ap-x.ap-x.example"},
      {"kavra.Region.example", "kavra.Region.example"},
      {"kavra.example", "kavra.example"},
  };
  for (const auto& c : cases) {
    config_.Base.Endpoint = c.endpoint;
    EXPECT_EQ(SendOne("ap-x").url, std::string("http://") + c.expected + "/") << c.endpoint;
    // NewClient writes the substituted endpoint back into the Config it is given, which is why
    // each case sets Endpoint afresh.
    EXPECT_EQ(config_.Base.Endpoint, c.expected);
    // A second client in the same process finds the stored text.
    EXPECT_EQ(SendOne("ap-x").url, std::string("http://") + c.expected + "/");
  }
}

TEST_F(NewClientTest, SchemeRules) {
  // Plain HTTP needs the scheme http, in either case; an empty or unknown one such as ftp falls
  // back to https.
  struct {
    const char* scheme;
    const char* prefix;
  } cases[] = {{"", "https://"},
               {"HTTPS", "https://"},
               {"ftp", "https://"},
               {"http", "http://"},
               {"HTTP", "http://"}};
  for (const auto& c : cases) {
    config_.Base.Scheme = c.scheme;
    EXPECT_TRUE(SendOne().url.starts_with(c.prefix)) << c.scheme;
  }
}

TEST_F(NewClientTest, EmptyEndpointUsesServiceHost) {
  config_.Base.Endpoint = "";
  EXPECT_EQ(SendOne().url, std::string("http://kavra.") + build::kDefaultRootDomain + "/");
}

TEST_F(NewClientTest, CredentialFromConfigAndCommandLineOverrides) {
  auto cfg = NewClient(config_, "r");
  ASSERT_TRUE(cfg.ok());
  auto triple = (*cfg)->GetCredential()->GetCredential();
  EXPECT_EQ(triple.secret_id, "AKIDcfg");
  EXPECT_EQ(triple.secret_key, "cfgkey");
  EXPECT_EQ(triple.token, "");
  // An empty token leaves the header out instead of sending it blank.
  EXPECT_FALSE(SendOne().headers.Has("X-QX-Token"));
  EXPECT_EQ((*cfg)->GetHttpClient().timeout, std::chrono::seconds(60));

  // Each non-empty override replaces its own counterpart only.
  Param().SecretKey = "flagkey";
  Param().SessionToken = "flagtoken";
  auto over = NewClient(config_, "r");
  triple = (*over)->GetCredential()->GetCredential();
  // SecretId was not overridden, so the configured id is used together with the new key and token.
  EXPECT_EQ(triple.secret_id, "AKIDcfg");
  EXPECT_EQ(triple.secret_key, "flagkey");
  EXPECT_EQ(triple.token, "flagtoken");
  EXPECT_EQ(SendOne().headers.Value("X-QX-Token"), "flagtoken");
  // The loaded configuration is left as it was.
  EXPECT_EQ(config_.Base.SecretKey, "cfgkey");
  EXPECT_EQ(config_.Base.SessionToken, "");
}

}  // namespace
}  // namespace kavrel::util

#include "util/data_flow.h"

namespace kavrel::util {
namespace {

// The dumps are compared as text, so a changed field order fails just like a changed name. Empty
// fields stay in the output as empty strings.
TEST(DataFlowArgs, LogValueKeepsFieldNamesInOrder) {
  CreateDataFlowTaskArgs a{"FS_TO_ZUB", "b", "fs", "", "n", "r", "", "l.txt", "b", "r"};
  EXPECT_EQ(
      ToLogValue(a).dump(),
      R"({"TaskType":"FS_TO_ZUB","Bucket":"b","FileSystemId":"fs","TaskPath":"","TaskName":"n",)"
      R"("Region":"r","RepositoryType":"","FileList":"l.txt","FileListBucket":"b","FileListRegion":"r"})");
  EXPECT_EQ(ToLogValue(QueryDataFlowTaskStatusArgs{"t", "f", "r"}).dump(),
            R"({"TaskId":"t","FileSystemId":"f","Region":"r"})");
}

}  // namespace
}  // namespace kavrel::util
