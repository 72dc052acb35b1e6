// Bucket listing, probe and existence test over a recording transport.
#include "zub/bucket.h"

#include <gtest/gtest.h>

#include "recording_transport.h"
#include "zub/settings.h"

namespace kavrel::zub {
namespace {

using testing::RecordingTransport;

struct BucketTest : ::testing::Test {
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::string root = "https://mybucket-1250000000.zub.ap-test." + domains().primary + "/";
  std::unique_ptr<Client> client;

  void SetUp() override {
    BaseURL base;
    base.BucketURL = ParseURL(root).value();
    client = NewClient(&base, HttpClient{transport});
  }
};

TEST_F(BucketTest, ListingQueryInNameOrder) {
  BucketGetOptions opt;
  opt.Prefix = "logs/a b";
  opt.Delimiter = "/";
  opt.EncodingType = "url";
  opt.Marker = "logs/x";
  opt.MaxKeys = 1000;
  opt.XOptionHeader.emplace();
  opt.XOptionHeader->Add("x-zub-extra", "1");
  BucketGetResult result;
  ASSERT_TRUE(client->Bucket->Get(platform::Context::Background(), &opt, result).ok());
  ASSERT_EQ(transport->requests.size(), 1u);
  const auto& req = transport->requests[0].request;
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, root +
                         "?delimiter=%2F&encoding-type=url&marker=logs%2Fx&max-keys=1000&"
                         "prefix=logs%2Fa+b");
  EXPECT_EQ(req.headers.Value("X-Zub-Extra"), "1");

  BucketGetOptions empty;
  ASSERT_TRUE(client->Bucket->Get(platform::Context::Background(), &empty, result).ok());
  EXPECT_EQ(transport->requests[1].request.url, root);
}

TEST_F(BucketTest, ListingReplyDecoding) {
  transport->replies.push_back(RecordingTransport::Reply(200, R"(<?xml version="1.0"?>
<ListBucketResult>
  <Name>mybucket-1250000000</Name><Prefix>logs%2F</Prefix><Marker></Marker>
  <NextMarker>logs%2Fb</NextMarker><Delimiter>/</Delimiter><MaxKeys>1000</MaxKeys>
  <IsTruncated>true</IsTruncated><EncodingType>url</EncodingType>
  <Contents><Key>logs%2Fa%20b</Key><ETag>"e1"</ETag><Size>12</Size>
    <LastModified>2024-01-02T03:04:05.000Z</LastModified><StorageClass>STANDARD</StorageClass>
    <Owner><uin>u1</uin><ID>id1</ID><DisplayName>d1</DisplayName></Owner><Unknown>x</Unknown>
  </Contents>
  <Contents><Key>logs%2Fb</Key><Size>0</Size></Contents>
  <CommonPrefixes><Prefix>logs%2Fd1%2F</Prefix><Prefix>logs%2Fd2%2F</Prefix></CommonPrefixes>
  <CommonPrefixes><Prefix>logs%2Fd3%2F</Prefix></CommonPrefixes>
</ListBucketResult>)"));
  BucketGetResult r;
  ASSERT_TRUE(client->Bucket->Get(platform::Context::Background(), nullptr, r).ok());
  EXPECT_EQ(r.Name, "mybucket-1250000000");
  EXPECT_EQ(r.NextMarker, "logs%2Fb");
  EXPECT_EQ(r.MaxKeys, 1000);
  EXPECT_TRUE(r.IsTruncated);
  EXPECT_EQ(r.EncodingType, "url");
  ASSERT_EQ(r.Contents.size(), 2u);
  EXPECT_EQ(r.Contents[0].Key, "logs%2Fa%20b");
  EXPECT_EQ(r.Contents[0].ETag, "\"e1\"");
  EXPECT_EQ(r.Contents[0].Size, 12);
  ASSERT_TRUE(r.Contents[0].Owner);
  EXPECT_EQ(r.Contents[0].Owner->UIN, "u1");
  EXPECT_FALSE(r.Contents[1].Owner);
  EXPECT_EQ(r.CommonPrefixes,
            (std::vector<std::string>{"logs%2Fd1%2F", "logs%2Fd2%2F", "logs%2Fd3%2F"}));

  transport->replies.push_back(RecordingTransport::Reply(
      200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"));
  ASSERT_TRUE(client->Bucket->Get(platform::Context::Background(), nullptr, r).ok());
  EXPECT_EQ(r.NextMarker, "");
  EXPECT_FALSE(r.IsTruncated);
  EXPECT_TRUE(r.Contents.empty());

  transport->replies.push_back(RecordingTransport::Reply(
      200, "<ListBucketResult><MaxKeys>many</MaxKeys></ListBucketResult>"));
  auto bad = client->Bucket->Get(platform::Context::Background(), nullptr, r);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.resp);
}

TEST_F(BucketTest, HeadGivesHeaders) {
  transport->replies.push_back(RecordingTransport::Reply(200, "", {{"X-Zub-Bucket-Arch", "PNS"}}));
  BucketHeadOptions opt;
  opt.XOptionHeader.emplace();
  opt.XOptionHeader->Add("x-zub-probe", "1");
  auto res = client->Bucket->Head(platform::Context::Background(), {&opt});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.resp->Header().Value("X-Zub-Bucket-Arch"), "PNS");
  EXPECT_EQ(transport->requests[0].request.method, "HEAD");
  EXPECT_EQ(transport->requests[0].request.headers.Value("X-Zub-Probe"), "1");
}

TEST_F(BucketTest, IsExist) {
  struct Case {
    std::vector<int> statuses;
    bool exists;
    bool error;
    std::size_t attempts;
  } cases[] = {
      {{200}, true, false, 1},           {{404}, false, false, 1},     {{403}, false, true, 1},
      {{503, 503, 503}, false, true, 3}, {{503, 200}, true, false, 2},
  };
  for (const auto& c : cases) {
    transport->requests.clear();
    for (int s : c.statuses) transport->replies.push_back(RecordingTransport::Reply(s, ""));
    ExistResult r = client->Bucket->IsExist(platform::Context::Background());
    EXPECT_EQ(r.exists, c.exists) << c.statuses.back();
    EXPECT_EQ(r.err.has_value(), c.error) << c.statuses.back();
    EXPECT_EQ(transport->requests.size(), c.attempts) << c.statuses.back();
    if (r.err) {
      ASSERT_NE(r.err->As<ErrorResponse>(), nullptr);
      EXPECT_EQ(r.err->As<ErrorResponse>()->StatusCode(), c.statuses.back());
    }
  }
}

}  // namespace
}  // namespace kavrel::zub
