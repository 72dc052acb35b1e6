/*
 * Builds API clients from a session and checks what ends up in the HTTP request: URL, scheme and
 * token header. The fixture puts a fake transport with a canned reply into the session, and the
 * tests change the loaded configuration or the overrides. SendOne then makes a new client, sends
 * one query and returns the recorded request, so a change shows up in the next call.
 */
#include "session/clients.h"

#include <gtest/gtest.h>

#include "kavrel/build_settings.h"
#include "support/fake_transport.h"

namespace kavrel::session {
namespace {

using testing::FakeTransport;

// A service reply that carries nothing but its request id.
platform::HttpResponse ServiceOk() {
  return FakeTransport::Reply(200, R"({"Response":{"RequestId":"r"}})");
}

class NewClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = std::make_shared<FakeTransport>(ServiceOk());
    session_.transport = transport_;
    // Positional values, in the order secret id, secret key, session token, scheme, endpoint.
    // Reordering the fields of BaseConfig would still compile but put the strings in the wrong
    // places.
    session_.loaded.config.base = {"AKIDcfg", "cfgkey", "", "http", "127.0.0.1:9"};
  }

  // Sends one status query and returns what went on the wire.
  platform::HttpRequest SendOne(const std::string& region = "ap-test") {
    auto client = NewApiClient(session_, region);
    // ASSERT macros work only in functions that return void, hence EXPECT in this helper.
    EXPECT_TRUE(client.ok());
    auto req = kavra::v20220519::NewDescribeDataRepositoryTaskStatusRequest();
    auto r = (*client)->DescribeDataRepositoryTaskStatus(req.get());
    EXPECT_TRUE(r.status.ok());
    return transport_->Requests().back().request;
  }

  std::shared_ptr<FakeTransport> transport_;
  Session session_;
  // Refers into session_ and is therefore declared after it. Tests change the configuration
  // through it.
  config::BaseConfig& base_ = session_.loaded.config.base;
};

// Every lowercase "region" is replaced, twice in "region.region.example", while "Region" stays as
// it is.
TEST_F(NewClientTest, RegionWordInEndpointIsSubstitutedForEachClient) {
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
    base_.endpoint = c.endpoint;
    EXPECT_EQ(SendOne("ap-x").url, std::string("http://") + c.expected + "/") << c.endpoint;
    // The loaded configuration keeps the word; a second client substitutes it again.
    EXPECT_EQ(base_.endpoint, c.endpoint);
    EXPECT_EQ(SendOne("ap-x").url, std::string("http://") + c.expected + "/");
  }
}

// Only "http", in either case, gives plain HTTP. An empty or unknown scheme falls back to HTTPS.
TEST_F(NewClientTest, SchemeRules) {
  struct {
    const char* scheme;
    const char* prefix;
  } cases[] = {{"", "https://"},
               {"HTTPS", "https://"},
               {"ftp", "https://"},
               {"http", "http://"},
               {"HTTP", "http://"}};
  for (const auto& c : cases) {
    base_.scheme = c.scheme;
    EXPECT_TRUE(SendOne().url.starts_with(c.prefix)) << c.scheme;
  }
}

TEST_F(NewClientTest, EmptyEndpointUsesServiceHost) {
  base_.endpoint = "";
  // The scheme still comes from the configuration, and the region does not appear in this host.
  EXPECT_EQ(SendOne().url, std::string("http://kavra.") + build::kDefaultRootDomain + "/");
}

TEST_F(NewClientTest, CredentialFromConfigAndCommandLineOverrides) {
  auto cfg = NewApiClient(session_, "r");
  ASSERT_TRUE(cfg.ok());
  auto triple = (*cfg)->GetCredential()->GetCredential();
  EXPECT_EQ(triple.secret_id, "AKIDcfg");
  EXPECT_EQ(triple.secret_key, "cfgkey");
  EXPECT_EQ(triple.token, "");
  // With an empty token the header is left out, not sent empty.
  EXPECT_FALSE(SendOne().headers.Has("X-QX-Token"));
  EXPECT_EQ((*cfg)->GetHttpClient().timeout, std::chrono::seconds(60));

  // Each non-empty override replaces its own counterpart only.
  session_.overrides.secret_key = "flagkey";
  session_.overrides.session_token = "flagtoken";
  // A second client is built because the overrides were set after the first one was made.
  auto over = NewApiClient(session_, "r");
  triple = (*over)->GetCredential()->GetCredential();
  EXPECT_EQ(triple.secret_id, "AKIDcfg");
  EXPECT_EQ(triple.secret_key, "flagkey");
  EXPECT_EQ(triple.token, "flagtoken");
  EXPECT_EQ(SendOne().headers.Value("X-QX-Token"), "flagtoken");
  // The loaded configuration is left as it was.
  EXPECT_EQ(base_.secret_key, "cfgkey");
  EXPECT_EQ(base_.session_token, "");
}

}  // namespace
}  // namespace kavrel::session
