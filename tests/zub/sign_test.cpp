// Request signing: known answers computed independently for fixed windows,
// the canonical lists, the credential checks and the fresh window per exchange.
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_transport.h"
#include "zub/auth.h"

namespace kavrel::zub {
namespace {

using testing::FakeTransport;

// Checks signatures against fixed answers, first by calling the signing functions directly and
// then through AuthorizationTransport, which signs a request and passes it to a fake inner
// transport. Host, start time and ListRequest are shared by both halves: the listing signature is
// looked for again in the transport tests. A change to any of them alters the expected signatures.
constexpr const char* kHost = "mybucket-1250000000.zub.ap-test.zub.norvale.example";
// Start of the signing windows. With 3600 seconds added, a window ends at 1700003600.
const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// Time stands still until a test moves now. The field has no lock, so it may be changed only while
// no exchange is running.
class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : now(t) {}
  std::chrono::system_clock::time_point Now() const override { return now; }
  std::chrono::system_clock::time_point now;
};

// The query is already encoded and sorted by name. User-Agent is set although it is not a signed
// header, so the expected header list shows that it is left out.
platform::HttpRequest ListRequest() {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = std::string("https://") + kHost +
            "/?delimiter=%2F&encoding-type=url&max-keys=1000&prefix=logs%2F";
  req.headers.Set("User-Agent", "kavrel-zub-sdk/0.7.50");
  return req;
}

// The signing window and the key window are the same span, both written as start;end in whole
// seconds.
TEST(SignTest, AuthTimeTexts) {
  AuthTime t = NewAuthTime(std::chrono::seconds(3600), kT0);
  EXPECT_EQ(t.SignString(), "1700000000;1700003600");
  EXPECT_EQ(t.KeyString(), "1700000000;1700003600");
}

TEST(SignTest, ListingKnownAnswer) {
  platform::HttpRequest req = ListRequest();
  auto auth = NewAuthorization("AKIDexample", "secretkey", req,
                               NewAuthTime(std::chrono::seconds(3600), kT0), true);
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  // The header list names host although ListRequest sets no Host header; the value is taken from
  // the URL.
  EXPECT_EQ(*auth,
            "j-sign-algorithm=sha1&j-ak=AKIDexample&j-sign-time=1700000000;1700003600&"
            "j-key-time=1700000000;1700003600&j-header-list=host&"
            "j-url-param-list=delimiter;encoding-type;max-keys;prefix&"
            "j-signature=b7605808b4710e57377a41b618434fcffb6613f5");
  auto format = GenFormatString(req);
  ASSERT_TRUE(format.ok());
  // Four parts, each ended by a line break: lower-case method, path, parameters and headers. The
  // last break belongs to the signed text.
  EXPECT_EQ(format->text, std::string("get\n/\ndelimiter=%2F&encoding-type=url&max-keys=1000&"
                                      "prefix=logs%2F\nhost=") +
                              kHost + "\n");
}

TEST(SignTest, PutWithSignedHeadersKnownAnswer) {
  platform::HttpRequest req;
  req.method = "PUT";
  req.url = std::string("https://") + kHost + "/dir%2Fa%20b(1)*.txt";
  req.headers.Set("Content-Type", "text/plain");
  req.headers.Set("Content-Length", "10");
  req.headers.Set("X-Zub-Acl", "public-read");
  req.headers.Set("User-Agent", "kavrel-zub-sdk/0.7.50");
  auto auth = NewAuthorization("AKIDexample", "secretkey", req,
                               NewAuthTime(std::chrono::seconds(3600), kT0), true);
  ASSERT_TRUE(auth.ok());
  // Header names are listed in lower case and sorted. With no query the parameter list is empty,
  // but its key still has to appear.
  EXPECT_NE(auth->find("&j-header-list=content-length;content-type;host;x-zub-acl&"
                       "j-url-param-list=&"),
            std::string::npos)
      << *auth;
  EXPECT_NE(auth->find("j-signature=4cac675222d17b9184dfeb11fdde9cae63d45744"), std::string::npos);
  // The path line carries the key decoded, marks and all.
  EXPECT_EQ(GenFormatString(req)->text.substr(0, 25), "put\n/dir/a b(1)*.txt\n\ncon");
}

// Names are lowered and sorted while values keep their case. In the query "+" is read as a space
// and written as %20, brackets and the star are escaped, and uploads without a value becomes
// "uploads=". A repeated header is listed once per value, with the values sorted: a comes before b
// although it was added second. Accept is not signed.
TEST(SignTest, CanonicalListsAndValues) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = std::string("https://") + kHost + "/?Prefix=AbC%2Fd+e&marker=x(y)*&uploads";
  req.headers.Add("X-Zub-Meta-Tag", "b");
  req.headers.Add("x-zub-meta-tag", "a");
  req.headers.Add("Range", "bytes=0-1");
  req.headers.Add("Accept", "*/*");
  req.headers.Set("Host", kHost);
  auto format = GenFormatString(req);
  ASSERT_TRUE(format.ok());
  EXPECT_EQ(format->param_list, "marker;prefix;uploads");
  EXPECT_EQ(format->header_list, "host;range;x-zub-meta-tag;x-zub-meta-tag");
  EXPECT_EQ(format->text, std::string("get\n/\nmarker=x%28y%29%2A&prefix=AbC%2Fd%20e&uploads=\n"
                                      "host=") +
                              kHost + "&range=bytes%3D0-1&x-zub-meta-tag=a&x-zub-meta-tag=b\n");
}

// Besides the fixed names, anything beginning with "x-zub-" is signed. The trailing hyphen counts,
// which is why x-zubx is not.
TEST(SignTest, SignHeadersTable) {
  for (const char* name : {"host", "content-md5", "pic-operations", "x-zub-anything", "expect",
                           "access-control-request-headers"}) {
    EXPECT_TRUE(IsSignHeader(name)) << name;
  }
  for (const char* name : {"user-agent", "authorization", "accept", "connection", "x-zubx"}) {
    EXPECT_FALSE(IsSignHeader(name)) << name;
  }
}

struct TransportFixture : ::testing::Test {
  std::shared_ptr<FakeTransport> inner = std::make_shared<FakeTransport>();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(kT0);

  // Puts the fake transport and the fixed clock into the signer after construction, so nothing
  // goes out and the window is known.
  std::shared_ptr<AuthorizationTransport> Make(std::string id, std::string key,
                                               std::string token = "") {
    auto t = std::make_shared<AuthorizationTransport>(id, key, token);
    t->transport = inner;
    t->clock = clock;
    return t;
  }
};

// The token's name begins with x-zub-, so adding it before signing would put it in the header list
// and change the signature. Finding only host in the list, and the same signature as in
// ListingKnownAnswer, proves the order.
TEST_F(TransportFixture, SignsACopyAndAddsTokenAfterSigning) {
  auto t = Make("AKIDexample", "secretkey", "tok-1");
  platform::HttpRequest req = ListRequest();
  ASSERT_TRUE(t->RoundTrip(req, {}).ok());
  EXPECT_FALSE(req.headers.Has("Authorization"));  // the caller's request is untouched
  ASSERT_EQ(inner->RequestCount(), 1u);
  const auto& sent = inner->Request(0).request.headers;
  EXPECT_EQ(sent.Value("X-Zub-Security-Token"), "tok-1");
  EXPECT_EQ(sent.Value("Host"), kHost);
  // The token does not change the signature: same text as without it.
  EXPECT_NE(sent.Value("Authorization").find("j-header-list=host&"), std::string::npos);
  EXPECT_NE(sent.Value("Authorization").find("b7605808b4710e57377a41b618434fcffb6613f5"),
            std::string::npos);
}

// An empty id switches signing off altogether: the key and token are ignored and the request still
// goes out.
TEST_F(TransportFixture, EmptySecretIdSendsUnsigned) {
  auto t = Make("", "secretkey", "tok");
  ASSERT_TRUE(t->RoundTrip(ListRequest(), {}).ok());
  ASSERT_EQ(inner->RequestCount(), 1u);
  EXPECT_FALSE(inner->Request(0).request.headers.Has("Authorization"));
  EXPECT_FALSE(inner->Request(0).request.headers.Has("X-Zub-Security-Token"));
}

// Tabs are accepted at the end of both values; only a space is refused. The refusal comes as a
// TransportError, before the inner transport is reached. An empty error text marks the accepted
// case.
TEST_F(TransportFixture, OnlyASpaceAtEitherEndIsRefused) {
  struct Case {
    std::string id, key, error;
  } cases[] = {
      {" AKID", "key", "SecretID is invalid"},
      {"AKID ", "key", "SecretID is invalid"},
      {"AKID", " key", "SecretKey is invalid"},
      {"AKID", "key ", "SecretKey is invalid"},
      {"AKID\t", "key\t", ""},
  };
  for (const auto& c : cases) {
    // The inner transport is shared by all cases, so requests left from an earlier one would spoil
    // the counts.
    inner->ClearRequests();
    auto res = Make(c.id, c.key)->RoundTrip(ListRequest(), {});
    if (c.error.empty()) {
      EXPECT_TRUE(res.ok());
      EXPECT_EQ(inner->RequestCount(), 1u);
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_NE(res.error().Message().find(c.error), std::string::npos) << res.error().Message();
      EXPECT_TRUE(res.error().Is<platform::TransportError>());
      EXPECT_TRUE(inner->Requests().empty());
    }
  }
}

// One signer is used twice with the clock moved 90 seconds in between. The second window runs from
// 1700000090 to 1700003690, so the window is worked out for each exchange and not kept.
TEST_F(TransportFixture, EveryExchangeGetsAFreshWindow) {
  auto t = Make("AKID", "key");
  ASSERT_TRUE(t->RoundTrip(ListRequest(), {}).ok());
  clock->now += std::chrono::seconds(90);
  ASSERT_TRUE(t->RoundTrip(ListRequest(), {}).ok());
  ASSERT_EQ(inner->RequestCount(), 2u);
  EXPECT_NE(inner->Request(0)
                .request.headers.Value("Authorization")
                .find("j-sign-time=1700000000;1700003600"),
            std::string::npos);
  EXPECT_NE(inner->Request(1)
                .request.headers.Value("Authorization")
                .find("j-sign-time=1700000090;1700003690"),
            std::string::npos);
}

// Credentials are swapped while three threads sign. The last pass has i = 199, which is odd, so
// the pair left at the end is known to be AKID-a with key-a.
TEST_F(TransportFixture, CredentialsChangeUnderConcurrentSigning) {
  auto t = Make("AKID-a", "key-a");
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      t->SetCredential(i % 2 ? "AKID-a" : "AKID-b", i % 2 ? "key-a" : "key-b", "");
    }
  });
  std::vector<std::thread> signers;
  for (int s = 0; s < 3; ++s) {
    signers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(t->RoundTrip(ListRequest(), {}).ok());
    });
  }
  // All threads capture locals by reference and must be joined before the count is read. Three
  // signers with 100 exchanges each give 300.
  writer.join();
  for (auto& th : signers) th.join();
  EXPECT_EQ(inner->RequestCount(), 300u);
  auto [id, key, token] = t->GetCredential();
  EXPECT_EQ(id, "AKID-a");
  EXPECT_EQ(key, "key-a");
}

}  // namespace
}  // namespace kavrel::zub
