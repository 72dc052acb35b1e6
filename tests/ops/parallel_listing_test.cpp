// The parallel scan and the parallel flat listing over real HTTP against the
// storage emulator: each must write what its serial form writes.
#include "ops/parallel_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ops/emulator_fixture.h"
#include "ops/tree_scan.h"
#include "platform/encoding.h"
#include "support/fake_transport.h"

namespace kavrel::ops {
namespace {

using emulator::ZubFault;
using emulator_testing::kBucket;

// Created with pns set and used for the scan, while kBucket serves the flat listing. Both hold the
// same keys, so one test can cover both walks.
constexpr const char* kPnsBucket = "pns-1250000";

class ParallelListingTest : public emulator_testing::OpsEmulatorTest {
 protected:
  // The base class has to run first, since it provides the emulator in which the second bucket is
  // made.
  void SetUp() override {
    OpsEmulatorTest::SetUp();
    ASSERT_TRUE(emu_.CreateBucket(kPnsBucket, /*pns=*/true).ok());
    pns_ = Client(kPnsBucket);
  }

  // Puts the keys into both buckets.
  void PutBoth(const std::vector<std::string>& keys) {
    for (const char* bucket : {kBucket, kPnsBucket}) {
      for (const auto& k : keys) ASSERT_TRUE(emu_.PutObject(bucket, k, "x").ok()) << k;
    }
  }
  void NumberedBoth(std::size_t count, const std::string& prefix) {
    Numbered(count, prefix, kBucket);
    Numbered(count, prefix, kPnsBucket);
  }

  // What one walk writes, with its status and the GET requests it sent.
  struct Run {
    std::string out;
    bool ok = false;
    std::size_t gets = 0;
  };
  // Runs the scan or the flat listing once. Earlier output and requests are cleared first, so the
  // result describes this run alone. The tests pass requests = 1 to get the serial form that the
  // parallel runs are held against.
  Run Walk(bool pns, const ListRequest& request, int requests,
           std::size_t held_budget = kParallelHeldBudget) {
    out_->writes.clear();
    ClearRequests();
    const ParallelOptions options{.requests = requests, .held_budget = held_budget};
    const platform::Status status = pns ? ScanTreeInParallel(*pns_, request, options, env_)
                                        : ListObjectsInParallel(*client_, request, options, env_);
    return Run{.out = out_->All(), .ok = status.ok(), .gets = Requests("GET").size()};
  }

  std::unique_ptr<zub::Client> pns_;
};

// A tree with a bit of everything: deep and wide directories, one of more
// than a page, empty directories (markers ending in "/"), keys that need
// decoding, and keys beside directories whose names sort around them.
std::vector<std::string> TreeKeys() {
  std::vector<std::string> keys;
  for (int d = 0; d < 30; ++d) {
    char name[32];
    // Two digits give w00 to w29, so the exclude expression "^wide/w1" used below drops just w10
    // to w19.
    std::snprintf(name, sizeof name, "wide/w%02d/", d);
    keys.push_back(std::string(name) + "a");
    keys.push_back(std::string(name) + "sub/b");
  }
  std::string deep = "deep/";
  // Each level adds a directory with one key of its own: deep/l0/k, deep/l0/l1/k and so on, twelve
  // deep.
  for (int level = 0; level < 12; ++level) {
    deep += "l" + std::to_string(level) + "/";
    keys.push_back(deep + "k");
  }
  // "a" is both an object and the directory a/. In byte order "." comes before "/" and "/" before
  // "0", so a.b, a/x and a0 must come out in that order, with the directory's keys in between.
  // "pct%41/x" holds a literal percent sign that must not turn into "pctA/x".
  for (const char* k : {"empty/", "empty/inner/", "a", "a/x", "a.b", "a0", "a/y/z", "b/", "b/c",
                        "sp ace/a+b", "pct%41/x", "\xC3\xA9/\xC3\xBC", "q?&=/v", "z"}) {
    keys.push_back(k);
  }
  return keys;
}

TEST_F(ParallelListingTest, WritesWhatTheSerialWalkWrites) {
  PutBoth(TreeKeys());
  // 2100 keys take three pages.
  NumberedBoth(2100, "big/n");
  // Directories among more than a page of keys beside them, so that pages of
  // the one-level listing end on keys and on directories.
  NumberedBoth(1500, "mix/k");
  std::vector<std::string> groups;
  // Every seventh number from 0 to 1498 gives 215 directories, such as mix/k0007/ beside the key
  // mix/k0007. With the 1500 keys, one level of mix/ has 1715 entries.
  for (int i = 0; i < 1500; i += 7) {
    char key[32];
    std::snprintf(key, sizeof key, "mix/k%04d/in", i);
    groups.push_back(key);
  }
  PutBoth(groups);
  struct Case {
    const char* name;
    std::string prefix = "";
    std::int64_t limit = 0;
    std::string include = "";
    std::string exclude = "";
    ListFormat format = ListFormat::kLines;
  };
  const Case cases[] = {
      {.name = "whole"},
      {.name = "deep", .prefix = "deep/"},
      {.name = "wide", .prefix = "wide/"},
      {.name = "prefix without its slash", .prefix = "a"},
      {.name = "pages", .prefix = "big/"},
      {.name = "directories among pages of keys", .prefix = "mix/"},
      {.name = "limit among them", .prefix = "mix/", .limit = 1100},
      {.name = "filtered", .include = "b$|/$", .exclude = "^wide/w1"},
      {.name = "ndjson", .prefix = "wide/", .format = ListFormat::kNdjson},
      {.name = "limit in the first page", .limit = 3},
      {.name = "limit inside a deep subtree", .prefix = "deep/", .limit = 9},
      {.name = "limit past a page", .limit = 2050},
      {.name = "limit with a filter", .limit = 7, .include = "sub"},
      {.name = "negative limit", .limit = -4},
      {.name = "nothing there", .prefix = "none/"},
  };
  for (const Case& c : cases) {
    for (bool pns : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (pns ? " (scan)" : " (flat)"));
      ListRequest request{.prefix = c.prefix,
                          .recursive = true,
                          .limit = c.limit,
                          .include = c.include,
                          .exclude = c.exclude,
                          .format = c.format};
      // The serial run comes first and serves as the reference for both parallel runs of the case.
      const Run serial = Walk(pns, request, 1);
      ASSERT_TRUE(serial.ok);
      for (int requests : {4, 16}) {
        SCOPED_TRACE(requests);
        const Run parallel = Walk(pns, request, requests);
        ASSERT_TRUE(parallel.ok);
        // The whole text is compared, so order counts as well as content, but not how it was
        // divided into writes.
        EXPECT_EQ(parallel.out, serial.out);
        // A flat walk asks for other pages (one level first, then the parts);
        // a scan asks for the same ones and, at a limit, at most as many more
        // as it keeps in flight.
        if (pns) {
          // Without a limit the two bounds meet, so the scan must send exactly as many requests as
          // the serial one. With a limit and 16 requests it may send up to 16 more, for pages
          // fetched ahead that the output never reached.
          EXPECT_GE(parallel.gets, serial.gets);
          EXPECT_LE(parallel.gets, serial.gets + (c.limit != 0 ? requests : 0));
        }
      }
    }
  }
}

TEST_F(ParallelListingTest, TinyBudgetStillWritesEverythingInOrder) {
  // With no room to hold anything ahead, only the page the output waits on
  // is fetched; the walk must neither stall nor reorder.
  PutBoth(TreeKeys());
  for (bool pns : {true, false}) {
    SCOPED_TRACE(pns ? "scan" : "flat");
    const ListRequest request = Args(0, true);
    const Run serial = Walk(pns, request, 1);
    // The smallest budget that is not zero, while 16 requests are allowed. The budget rather than
    // the number of requests is then what holds the walk back.
    const Run starved = Walk(pns, request, 16, /*held_budget=*/1);
    ASSERT_TRUE(starved.ok);
    EXPECT_EQ(starved.out, serial.out);
    // Keeps the comparison from passing on empty output. The tree has 60 wide, 12 deep and 14
    // single keys, 86 in all.
    EXPECT_GT(std::count(serial.out.begin(), serial.out.end(), '\n'), 80);
  }
}

TEST_F(ParallelListingTest, FlatWalkListsOneLevelThenEachGroupOnce) {
  PutBoth({"a", "a/x", "a.b", "a0", "a/y/z", "b/c", "c"});
  // The first request groups the top level at "/". a/ and b/ are then listed without a delimiter,
  // so a/y/ needs no request of its own: a/y/z already comes with a/.
  const Run run = Walk(false, Args(0, true), 4);
  ASSERT_TRUE(run.ok);
  // The keys of a/ are put in the place of the group, after a.b and before a0, which is where a
  // plain recursive listing has them.
  EXPECT_EQ(run.out, "a\na.b\na/x\na/y/z\na0\nb/c\nc\n");
  std::vector<std::pair<std::string, std::string>> asked;
  for (const auto& r : Requests("GET")) {
    asked.emplace_back(r.QueryValue("prefix").value_or(""), r.QueryValue("delimiter").value_or(""));
  }
  // The parts are fetched side by side and may arrive in any order, so the requests are sorted
  // before they are compared.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::string, std::string>>{{"", "/"}, {"a/", ""}, {"b/", ""}}));
}

TEST_F(ParallelListingTest, FailingSubtreeEndsTheWalkAfterEverythingBeforeIt) {
  // m/ fails all its tries; what comes before it in output order is written,
  // nothing after it, whatever else was fetched meanwhile.
  for (const char* d : {"a/", "f/", "m/", "t/", "z/"}) {
    PutBoth({std::string(d) + "1", std::string(d) + "deeper/2"});
  }
  for (bool pns : {true, false}) {
    SCOPED_TRACE(pns ? "scan" : "flat");
    const ListRequest request = Args(0, true);
    // Taken before the fault is scripted, or the reference run would use up its failures.
    const Run whole = Walk(pns, request, 1);
    // Neither a/ nor f/ has "m/" in its keys, so the first match is where the failing directory
    // begins.
    const std::string before = whole.out.substr(0, whole.out.find("m/"));
    failed_pages_.clear();
    // Three tries of three attempts for the listing of m/. The directories around it are answered
    // as usual.
    emu_.ScriptZub(ZubFault::Status(503).On("GET").WithQuery("prefix", "m/").Times(9));
    out_->writes.clear();
    ClearRequests();
    const platform::Status status = Recorded(
        pns ? ScanTreeInParallel(*pns_, request, ParallelOptions{.requests = 8}, env_)
            : ListObjectsInParallel(*client_, request, ParallelOptions{.requests = 8}, env_));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(failed_pages_, std::vector<std::string>{"Retry limit exceeded"});
    // The scan prints the directory's own line before its listing.
    EXPECT_EQ(out_->All(), pns ? before + "m/\n" : before);
    // Removes what is left of the script, so that the second walk's reference run meets no
    // failure.
    emu_.ClearZubFaults();
  }
}

// An output that takes `writes` writes, then fails.
class BreakingOutput final : public ListingOutput {
 public:
  explicit BreakingOutput(int writes) : left_(writes) {}
  platform::Status Write(std::string_view) override {
    // The count is tested before it drops: with 3, three writes pass and the fourth fails. It then
    // goes below zero, so later writes fail too.
    if (left_-- > 0) return platform::Status::Ok();
    return platform::Error("write standard output: Broken pipe");
  }

 private:
  int left_;
};

TEST_F(ParallelListingTest, OutputErrorEndsTheWalkWithThatError) {
  PutBoth(TreeKeys());
  for (bool pns : {true, false}) {
    SCOPED_TRACE(pns ? "scan" : "flat");
    // A new output for each walk, as the first one has spent its writes.
    env_.out = std::make_shared<BreakingOutput>(3);
    const ParallelOptions options{.requests = 8};
    const platform::Status status =
        pns ? ScanTreeInParallel(*pns_, Args(0, true), options, env_)
            : ListObjectsInParallel(*client_, Args(0, true), options, env_);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Message(), "write standard output: Broken pipe");
    // The error of an output is not taken for that of a page, so a caller can tell a closed pipe
    // from a listing that failed.
    EXPECT_EQ(FailedPageError(status.error()), nullptr);
  }
}

// Without recursion there is nothing to split, so one request is sent although 16 are allowed. The
// order differs between the walks: the scan prints keys before directories, the flat listing
// directories before keys.
TEST_F(ParallelListingTest, OneLevelIsWalkedSerially) {
  PutBoth({"a/1", "b", "c/2"});
  for (bool pns : {true, false}) {
    SCOPED_TRACE(pns ? "scan" : "flat");
    const Run run = Walk(pns, Args(), 16);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.out, pns ? "b\na/\nc/\n" : "a/\nc/\nb\n");
    EXPECT_EQ(run.gets, 1u);
  }
}

// Pages a well-behaved service never sends, answered by a fake transport
// from the listing each request asks for.
TEST(ParallelListingReplyTest, FlatSplitOnOddGroups) {
  const auto page = [](bool truncated, const std::string& next,
                       const std::vector<std::string>& keys,
                       const std::vector<std::string>& groups) {
    std::string xml = std::string("<ListBucketResult><IsTruncated>") +
                      (truncated ? "true" : "false") + "</IsTruncated>";
    if (!next.empty()) xml += "<NextMarker>" + next + "</NextMarker>";
    for (const auto& k : keys) xml += "<Contents><Key>" + k + "</Key></Contents>";
    for (const auto& g : groups)
      xml += "<CommonPrefixes><Prefix>" + g + "</Prefix></CommonPrefixes>";
    return xml + "</ListBucketResult>";
  };
  struct Case {
    const char* name;
    std::string prefix = "";
    // Pages by "prefix|delimiter|marker" as asked for.
    std::map<std::string, std::string> pages;
    const char* out;
    const char* error = "";  // the failed page's error, if the walk fails
  };
  // In the first case b/ comes on two pages but is listed once, so b/1 appears once. In the
  // second, "/" sorts before "a", so /x is written ahead of the key that came on the same page. In
  // the third, the odd group makes the whole page fail, and p1 is not written either.
  const Case cases[] = {
      {.name = "a group repeated on the page after the one that ended on it",
       .pages = {{"|/|", page(true, "b/", {"a"}, {"b/"})},
                 {"|/|b/", page(false, "", {"c"}, {"b/", "d/"})},
                 {"b/||", page(false, "", {"b/1"}, {})},
                 {"d/||", page(false, "", {"d/2"}, {})}},
       .out = "a\nb/1\nc\nd/2\n"},
      {.name = "a group that sorts before the keys beside it",
       .pages = {{"|/|", page(false, "", {"a"}, {"/"})}, {"/||", page(false, "", {"/x"}, {})}},
       .out = "/x\na\n"},
      {.name = "a group outside the prefix",
       .prefix = "p",
       .pages = {{"p|/|", page(false, "", {"p1"}, {"q/"})}},
       .out = "",
       .error = R"(grouped prefix "q/" is not below the listed prefix "p")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<testing::FakeTransport>();
    // Answers by what is asked instead of from a queue, because parallel requests come in no fixed
    // order.
    transport->SetHandler([&c](const testing::SeenRequest& seen,
                               const platform::CallOptions&) -> testing::FakeTransport::Answer {
      const auto query = [&](const char* name) {
        // The query is compared in decoded form, with a plus read as a blank, so the keys of the
        // map can be written plainly.
        return platform::PercentDecode(seen.Query(name), platform::PlusSign::kSpace).value();
      };
      const auto at =
          c.pages.find(query("prefix") + "|" + query("delimiter") + "|" + query("marker"));
      if (at == c.pages.end()) {
        // Marks the test as failed but does not stop it. The 404 gives the walk an answer, so that
        // it can end.
        ADD_FAILURE() << "unexpected " << seen.request.url;
        return testing::FakeTransport::Reply(404);
      }
      return testing::FakeTransport::Reply(200, at->second);
    });
    auto signer = std::make_shared<zub::AuthorizationTransport>("AKID", "key", "");
    signer->transport = transport;
    auto client =
        zub::NewClient(zub::ParseURL("http://bkt-1250000.zub.ap-test.localhost:1").value(), signer);
    Environment env;
    auto out = std::make_shared<emulator_testing::RecordingOutput>();
    env.out = out;
    env.sleeper = std::make_shared<emulator_testing::RecordingSleeper>();
    const ListRequest request{.prefix = c.prefix,
                              .recursive = true,
                              .limit = 0,
                              .include = "",
                              .exclude = "",
                              .format = ListFormat::kLines};
    const platform::Status status =
        ListObjectsInParallel(*client, request, ParallelOptions{.requests = 4}, env);
    EXPECT_EQ(out->All(), c.out);
    // An empty error text means that the walk is expected to succeed.
    if (c.error[0] == '\0') {
      EXPECT_TRUE(status.ok()) << status.error().Message();
      // As many requests as there are pages, so a group listed a second time would show here.
      EXPECT_EQ(transport->RequestCount(), c.pages.size());
    } else {
      ASSERT_FALSE(status.ok());
      // Must hold before the next line follows the pointer.
      ASSERT_NE(FailedPageError(status.error()), nullptr);
      EXPECT_EQ(FailedPageError(status.error())->Message(), c.error);
    }
  }
}

TEST(ParallelListingLatencyTest, RequestsOverlapUpToTheirNumber) {
  // With a round trip of 20 ms the walk must keep several requests going at
  // once, and never more than it was given.
  emulator::Options options;
  // The delay makes requests overlap. With instant replies one could end before the next began,
  // and the peak would say nothing.
  options.latency = std::chrono::milliseconds(20);
  emulator::Emulator emu(options);
  ASSERT_TRUE(emu.Start().ok());
  const auto key = emu.keys().front();
  for (bool pns : {true, false}) {
    SCOPED_TRACE(pns ? "scan" : "flat");
    const std::string bucket = pns ? kPnsBucket : kBucket;
    ASSERT_TRUE(emu.CreateBucket(bucket, pns).ok());
    // Spreads 120 objects over 40 directories of three, d0/ holding k0, k40 and k80. Once the top
    // level is known, there are far more listings waiting than the 3 or 8 requests allowed.
    ASSERT_TRUE(emu.AddObjects(bucket, 120,
                               [](std::size_t i) {
                                 return emulator::ZubObjectSpec{
                                     "d" + std::to_string(i % 40) + "/k" + std::to_string(i), ""};
                               })
                    .ok());
    auto client = zub::NewClient(
        zub::ParseURL("http://" + emu.ZubHost(bucket)).value(),
        std::make_shared<zub::AuthorizationTransport>(key.secret_id, key.secret_key, ""));
    Environment env;
    env.out = std::make_shared<emulator_testing::RecordingOutput>();
    for (int requests : {3, 8}) {
      SCOPED_TRACE(requests);
      // The peak is kept by the emulator, which both walks share. Without the reset, the flat walk
      // with 3 requests would be judged by the scan's run with 8.
      emu.ResetPeakZubRequestsInFlight();
      const ListRequest request{.prefix = "",
                                .recursive = true,
                                .limit = 0,
                                .include = "",
                                .exclude = "",
                                .format = ListFormat::kLines};
      const ParallelOptions parallel{.requests = requests};
      ASSERT_TRUE((pns ? ScanTreeInParallel(*client, request, parallel, env)
                       : ListObjectsInParallel(*client, request, parallel, env))
                      .ok());
      // Only some overlap is asked for, since how close the walk gets to its full number depends
      // on timing. The upper bound below has to hold whatever the timing.
      EXPECT_GT(emu.PeakZubRequestsInFlight(), 1u);
      EXPECT_LE(emu.PeakZubRequestsInFlight(), static_cast<std::size_t>(requests));
    }
  }
}

}  // namespace
}  // namespace kavrel::ops
