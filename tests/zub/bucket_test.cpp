// The bucket operations over a fake transport: the listing request and
// its page, and the bucket probe.
#include <gtest/gtest.h>

#include "support/fake_transport.h"
#include "zub/client.h"
#include "zub/settings.h"

namespace kavrel::zub {
namespace {

using testing::FakeTransport;

// A new client and fake transport for each test. The bucket's root URL is built from the current
// primary domain, so expected URLs follow that setting.
struct BucketTest : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::string root = "https://mybucket-1250000000.zub.ap-test." + CurrentDomains().primary + "/";
  std::unique_ptr<Client> client;

  void SetUp() override { client = NewClient(ParseURL(root).value(), transport); }
};

TEST_F(BucketTest, ListingQueryInNameOrder) {
  // The fields are declared in a different order from the expected query, which is sorted by
  // parameter name. In values a slash is sent as %2F and a blank as a plus: "logs/a b" becomes
  // "logs%2Fa+b".
  const ListRequest request{.prefix = "logs/a b",
                            .delimiter = "/",
                            .marker = "logs/x",
                            .max_keys = 1000,
                            .encoding_type = "url"};
  ListPage page;
  ASSERT_TRUE(client->ListObjects(platform::Context::Background(), request, page).ok());
  ASSERT_EQ(transport->RequestCount(), 1u);
  const auto& req = transport->Request(0).request;
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, root +
                         "?delimiter=%2F&encoding-type=url&marker=logs%2Fx&max-keys=1000&"
                         "prefix=logs%2Fa+b");

  ASSERT_TRUE(client->ListObjects(platform::Context::Background(), {}, page).ok());
  // Fields left at their defaults add no parameter, so an empty request goes to the bare root URL
  // without a question mark.
  EXPECT_EQ(transport->Request(1).request.url, root);
}

TEST_F(BucketTest, ListingReplyDecoding) {
  transport->AddReply(FakeTransport::Reply(200, R"(<?xml version="1.0"?>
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
</ListBucketResult>)",
                                           {{"X-Zub-Request-Id", "list-1"}}));
  // The same page object is used for the three calls, so the later checks also show that a new
  // reply replaces the earlier contents.
  ListPage page;
  auto reply = client->ListObjects(platform::Context::Background(), {}, page);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->RequestId(), "list-1");
  EXPECT_EQ(page.next_marker, "logs%2Fb");
  EXPECT_TRUE(page.is_truncated);
  // Keys, prefixes and the marker stay percent-encoded in the page; decoding them is left to the
  // caller. The entries are string views, so they must not be used after the text they point to is
  // gone or replaced.
  EXPECT_EQ(page.keys, (std::vector<std::string_view>{"logs%2Fa%20b", "logs%2Fb"}));
  // One CommonPrefixes element may hold several Prefix elements. The two groups here, of two and
  // one, become a single list of three in document order.
  EXPECT_EQ(page.common_prefixes,
            (std::vector<std::string_view>{"logs%2Fd1%2F", "logs%2Fd2%2F", "logs%2Fd3%2F"}));

  transport->AddReply(FakeTransport::Reply(
      200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"));
  ASSERT_TRUE(client->ListObjects(platform::Context::Background(), {}, page).ok());
  // The marker and the two keys of the first reply must be gone, though this reply has neither
  // element.
  EXPECT_EQ(page.next_marker, "");
  EXPECT_FALSE(page.is_truncated);
  EXPECT_TRUE(page.keys.empty());

  // A page that does not decode fails as an invalid reply that still
  // carries the reply's headers.
  transport->AddReply(FakeTransport::Reply(
      200, "<ListBucketResult><IsTruncated>maybe</IsTruncated></ListBucketResult>",
      {{"X-Zub-Request-Id", "list-2"}}));
  auto bad = client->ListObjects(platform::Context::Background(), {}, page);
  ASSERT_FALSE(bad.ok());
  // The HTTP status is 200, so the failure comes from the body: "maybe" is not a boolean.
  EXPECT_EQ(bad.error().kind(), platform::ErrorKind::kInvalidReply);
  ASSERT_NE(ReplyOf(bad.error()), nullptr);
  EXPECT_EQ(ReplyOf(bad.error())->RequestId(), "list-2");
}

TEST_F(BucketTest, HeadGivesTheArchitecture) {
  transport->AddReply(FakeTransport::Reply(200, "", {{"X-Zub-Bucket-Arch", "PNS"}}));
  auto res = client->HeadBucket(platform::Context::Background());
  ASSERT_TRUE(res.ok());
  // The architecture is taken from the X-Zub-Bucket-Arch header, as a HEAD reply has no body.
  EXPECT_EQ(res->arch, "PNS");
  EXPECT_EQ(res->reply.status_code, 200);
  EXPECT_EQ(transport->Request(0).request.method, "HEAD");
  EXPECT_EQ(transport->Request(0).request.url, root);
}

TEST_F(BucketTest, HeadOutcomes) {
  // Each case lists the statuses in the order they are served and the attempts expected. 404 and
  // 403 are final after one attempt. 503 is repeated up to three attempts in total, so {503, 200}
  // succeeds on the second. `kind` is compared for failures alone, so successful cases leave it at
  // its default.
  struct Case {
    std::vector<int> statuses;
    bool ok;
    platform::ErrorKind kind = platform::ErrorKind::kUnknown;
    std::size_t attempts;
  } cases[] = {
      {.statuses = {200}, .ok = true, .attempts = 1},
      {.statuses = {404}, .ok = false, .kind = platform::ErrorKind::kNotFound, .attempts = 1},
      {.statuses = {403},
       .ok = false,
       .kind = platform::ErrorKind::kPermissionDenied,
       .attempts = 1},
      {.statuses = {503, 503, 503},
       .ok = false,
       .kind = platform::ErrorKind::kUnavailable,
       .attempts = 3},
      {.statuses = {503, 200}, .ok = true, .attempts = 2},
  };
  for (const auto& c : cases) {
    // The transport lives through the whole loop, so requests are cleared to count attempts per
    // case.
    transport->ClearRequests();
    // As many replies are queued as attempts are expected, so no unused reply is left for the next
    // case.
    for (int s : c.statuses) {
      transport->AddReply(
          FakeTransport::Reply(s, "", {{"X-Zub-Request-Id", "r" + std::to_string(s)}}));
    }
    auto r = client->HeadBucket(platform::Context::Background());
    EXPECT_EQ(r.ok(), c.ok) << c.statuses.back();
    EXPECT_EQ(transport->RequestCount(), c.attempts) << c.statuses.back();
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), c.kind) << c.statuses.back();
      ASSERT_NE(r.error().As<ErrorResponse>(), nullptr);
      EXPECT_EQ(r.error().As<ErrorResponse>()->StatusCode(), c.statuses.back());
      ASSERT_NE(ReplyOf(r.error()), nullptr);
      // The request id is built from the status, so it shows that the error still carries the
      // headers of the failed reply: after a 404 it is "r404".
      EXPECT_EQ(ReplyOf(r.error())->RequestId(), "r" + std::to_string(c.statuses.back()));
    }
  }
}

}  // namespace
}  // namespace kavrel::zub
