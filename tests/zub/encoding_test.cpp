// Pure helpers of the storage client: percent-decoding, URLs,
// query encoding, the endpoint check and switch, and the dial order.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "zub/auth.h"
#include "zub/client.h"
#include "zub/internal/pipeline.h"
#include "zub/settings.h"
#include "zub/url.h"

namespace kavrel::zub {
namespace {

// Feeds fixed strings to the helpers and compares exact results, so no test needs a server or
// leaves state for the next. The endpoint tests build their hosts from CurrentDomains(), so they
// follow the configured domains instead of spelling one out. URL cases go through ParseURL first
// and hand its result to the check or the switch. Only the last test calls a helper whose answer
// varies between calls, and it verifies that answer against ScatterDialOrder.
TEST(EncodingTest, DecodeURIComponent) {
  auto ok = DecodeUriComponent("dir%2Fa+b%20c");
  EXPECT_EQ(ok.text, "dir/a b c");
  EXPECT_FALSE(ok.err);
  // Three ways an escape can break: nothing after the percent sign, two characters that are not
  // hex digits, and a single digit at the end. In each case the input comes back unchanged beside
  // the error.
  for (std::string bad : {"100%", "a%zzb", "%4"}) {
    auto res = DecodeUriComponent(bad);
    EXPECT_EQ(res.text, bad);
    // ASSERT rather than EXPECT, because the next line dereferences err.
    ASSERT_TRUE(res.err) << bad;
    EXPECT_NE(res.err->Message().find("invalid URL escape"), std::string::npos);
  }
}

TEST(EncodingTest, QueryEncoderSortsAndEscapes) {
  QueryEncoder q;
  q.AddOmit("prefix", "logs/a b");
  q.AddOmit("marker", "");
  q.AddIntOmit("max-keys", 1000);
  q.AddIntOmit("zero", 0);
  q.AddOmit("delimiter", "/");
  // Keys come out sorted, not in the order added. The empty marker and the zero integer are
  // dropped, a slash becomes %2F and a space becomes a plus sign.
  EXPECT_EQ(q.Encode(), "delimiter=%2F&max-keys=1000&prefix=logs%2Fa+b");
  EXPECT_EQ(QueryEncoder().Encode(), "");
}

TEST(UrlTest, ParseAndParts) {
  // One input covers several rules: the scheme is lower-cased, raw_path keeps its escapes while
  // Path() decodes them, and String() leaves out the fragment.
  auto u = ParseURL("HTTPS://bkt-1.example:8443/dir%2Fa%20b.txt?x=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "bkt-1.example:8443");
  EXPECT_EQ(u->Hostname(), "bkt-1.example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->raw_path, "/dir%2Fa%20b.txt");
  EXPECT_EQ(u->Path(), "/dir/a b.txt");
  EXPECT_EQ(u->raw_query, "x=1");
  EXPECT_EQ(u->String(), "https://bkt-1.example:8443/dir%2Fa%20b.txt?x=1");
  // The colons inside the brackets belong to the address, so only the one after the closing
  // bracket starts the port.
  auto v6 = ParseURL("http://[::1]:80/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "80");
  EXPECT_FALSE(ParseURL("http://a b.example/").ok());
  EXPECT_FALSE(ParseURL("http://user@evil.example/").ok());
  EXPECT_FALSE(ParseURL("http://h/%zz").ok());
}

TEST(UrlTest, ParseQueryDecodesAndKeepsEmptyValues) {
  auto q = ParseQuery("uploads&Prefix=a%2Fb+c&x=&bad=%zz&y=1");
  // Five pairs go in and four come out: the pair with the broken escape is skipped without failing
  // the rest. Order and letter case are kept.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"uploads", ""}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"Prefix", "a/b c"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"y", "1"}));
}

TEST(EndpointTest, CheckURL) {
  const std::string d = CurrentDomains().primary;
  const std::string alt = CurrentDomains().alternative;
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://mybucket-1250000000.zub.ap-test." + d, true},
      {"http://mybucket-1250000000.zub.ap-test." + d + "/", true},
      {"https://mybucket-12.zub-internal.ap-test1." + alt, true},
      {"https://bkt-1.file." + d, true},
      {"https://MyBucket-125.zub.ap-test." + d, false},  // upper case
      {"https://mybucket.zub.ap-test." + d, false},      // no numeric suffix
      {"https://my_bucket-1.zub.ap-test." + d, false},
      // A region with another digit no longer looks like a service host.
      {"https://mybucket-1.zub.ap-test2." + d, true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1:9/", true},
      {"bkt-1.zub.ap-test." + d, false},  // no scheme
      {"http://:80/", false},             // no host
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.url);
    // Refused URLs must parse as well, so that a false verdict below comes from CheckUrl and not
    // from ParseURL.
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(internal::CheckUrl(*url).ok(), c.ok) << c.url;
  }
  platform::Status absent = internal::CheckUrl(std::nullopt);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "invalid bucket format, please check your zub.BaseURL");
  EXPECT_TRUE(internal::IsInvalidBucketError(absent.error()));
}

TEST(EndpointTest, SwitchHost) {
  const std::string d = CurrentDomains().primary;
  const std::string alt = CurrentDomains().alternative;
  auto url = ParseURL("http://bkt-1.zub.ap-test." + d + ":8080/key?x=1");
  ASSERT_TRUE(url.ok());
  URL switched = internal::ToSwitchHost(*url);
  EXPECT_EQ(switched.host, "bkt-1.zub.ap-test." + alt + ":8080");
  EXPECT_EQ(switched.raw_path, "/key");
  EXPECT_EQ(url->host, "bkt-1.zub.ap-test." + d + ":8080");  // the given URL is untouched
  auto noPort = ParseURL("https://bkt-1.zub.ap-test." + d);
  EXPECT_EQ(internal::ToSwitchHost(*noPort).host, "bkt-1.zub.ap-test." + alt);
  // Hosts that must stay as they are: one outside the service, one whose bucket lacks the numeric
  // suffix, and one already on the alternative domain.
  for (std::string other : {std::string("http://localhost:8080/"), "https://bkt.zub.ap-test." + d,
                            "https://bkt-1.zub.ap-test." + alt}) {
    auto u = ParseURL(other);
    EXPECT_EQ(internal::ToSwitchHost(*u).String(), u->String()) << other;
  }
}

TEST(EndpointTest, InternalHostsOnly) {
  EXPECT_TRUE(IsInternalHost("bkt-1.zub-internal.ap-test1." + CurrentDomains().alternative));
  EXPECT_FALSE(IsInternalHost("bkt-1.zub.ap-test." + CurrentDomains().primary));
  EXPECT_FALSE(IsInternalHost("bkt-1.zub-internal.ap-test2." + CurrentDomains().alternative));
}

TEST(ScatterDialTest, OrderStartsAtIndexAndWraps) {
  std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2", "fd00::3"};
  EXPECT_EQ(ScatterDialOrder(ips, 0), ips);
  // Index 2 of three addresses gives positions 2, 0, 1.
  EXPECT_EQ(ScatterDialOrder(ips, 2),
            (std::vector<std::string>{"fd00::3", "10.0.0.1", "10.0.0.2"}));
  EXPECT_TRUE(ScatterDialOrder({}, 0).empty());
}

TEST(ScatterDialTest, PlanIsARotationWithThirtySecondsEach) {
  std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  std::set<std::string> firsts;
  // With four possible starts drawn evenly, the chance that 200 rounds miss one is about 4 *
  // 0.75^200, or 4e-25, so the final size check does not fail by bad luck.
  for (int i = 0; i < 200; ++i) {
    platform::DialPlan plan = DNSScatterDialPlan(ips);
    EXPECT_EQ(plan.per_address_timeout, std::chrono::seconds(30));
    ASSERT_EQ(plan.addresses.size(), ips.size());
    // Recovers the start index from the first address, which works because the addresses are
    // distinct; the whole plan must then equal the rotation from there.
    auto start = std::find(ips.begin(), ips.end(), plan.addresses[0]) - ips.begin();
    EXPECT_EQ(plan.addresses, ScatterDialOrder(ips, static_cast<std::size_t>(start)));
    firsts.insert(plan.addresses[0]);
  }
  EXPECT_EQ(firsts.size(), ips.size());  // every start index occurs
}

}  // namespace
}  // namespace kavrel::zub
