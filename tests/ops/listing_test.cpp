// The flat listing over real HTTP against the storage emulator.
#include "ops/listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ops/emulator_fixture.h"
#include "ops/tree_scan.h"

namespace kavrel::ops {
namespace {

using emulator::Fault;
using emulator::ZubFault;
using emulator_testing::kBucket;

class ListingTest : public emulator_testing::OpsEmulatorTest {};

// A page holds up to 1000 entries and is written in one go, so 2500 keys give writes of 1000, 1000
// and 500 lines.
TEST_F(ListingTest, FlatListingWritesOncePerPage) {
  Numbered(2500, "k");
  ASSERT_TRUE(Recorded(ListObjects(*client_, Args(), env_)).ok());
  EXPECT_EQ(out_->LinesPerWrite(), (std::vector<std::size_t>{1000, 1000, 500}));
  // Two lines of six bytes each, newline included.
  EXPECT_EQ(out_->writes[0].substr(0, 12), "k0000\nk0001\n");
  EXPECT_EQ(Requests("GET").size(), 3u);
  EXPECT_TRUE(sleeper_->waits.empty());
  EXPECT_TRUE(failed_pages_.empty());
}

// The limit equals the page size, the edge where a listing could still ask for a page it has no
// use for.
TEST_F(ListingTest, LimitStopsInsideAPageWithoutAskingForTheNext) {
  Numbered(2500, "k");
  ASSERT_TRUE(Recorded(ListObjects(*client_, Args(1000), env_)).ok());
  EXPECT_EQ(out_->LinesPerWrite(), (std::vector<std::size_t>{1000}));
  EXPECT_EQ(Requests("GET").size(), 1u);
}

TEST_F(ListingTest, LimitCountsPrefixesBeforeObjectsAndOnlyPrintedEntries) {
  // Without recursion p1/x and p2/x show up as the groups p1/ and p2/. With the filter o[2-4] and
  // a limit of 2, p1/, p2/ and o1 are passed over without being counted, so the output is o2 and
  // o3.
  Put({"p1/x", "p2/x", "o1", "o2", "o3", "o4", "o5"});
  struct {
    std::int64_t limit;
    const char* include;
    const char* out;
  } cases[] = {
      {3, "", "p1/\np2/\no1\n"},
      {-1, "", "p1/\n"},  // signed comparison: stops after the first entry
      {2, "o[2-4]", "o2\no3\n"},
      {0, "o[2-4]", "o2\no3\no4\n"},
      {9, "", "p1/\np2/\no1\no2\no3\no4\no5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    out_->writes.clear();
    auto args = Args(c.limit);
    args.include = c.include;
    ASSERT_TRUE(Recorded(ListObjects(*client_, args, env_)).ok());
    EXPECT_EQ(out_->All(), c.out);
    // All seven entries fit on one page, so a second write would mean that the page had been
    // split.
    EXPECT_LE(out_->writes.size(), 1u);
  }
}

// A page without entries causes no write at all, not even an empty one.
TEST_F(ListingTest, EmptyResultWritesNothing) {
  auto args = Args();
  args.prefix = "none/";
  ASSERT_TRUE(Recorded(ListObjects(*client_, args, env_)).ok());
  EXPECT_TRUE(out_->writes.empty());
  EXPECT_EQ(Requests("GET").at(0).QueryValue("prefix"), "none/");
}

// Both walks compile their expressions before the first request, so a bad one costs no traffic.
TEST_F(ListingTest, BadExpressionSendsNothing) {
  auto args = Args();
  args.include = "(";
  auto st = Recorded(ListObjects(*client_, args, env_));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("invalid --include expression \"(\": ", 0), 0u);
  args.include = "";
  args.exclude = "[z-a]";
  EXPECT_FALSE(Recorded(ScanTree(*client_, args, env_)).ok());
  EXPECT_TRUE(Settled().empty());
}

TEST_F(ListingTest, PageFailingThreeTriesEndsTheWalkAfterEarlierPages) {
  Numbered(1500, "k");
  // Each try is three attempts of the client; only later pages carry a marker.
  emu_.ScriptZub(ZubFault::Status(503).On("GET").WithQuery("marker").Times(9));
  auto st = Recorded(ListObjects(*client_, Args(), env_));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Retry limit exceeded");
  EXPECT_EQ(failed_pages_, std::vector<std::string>{"Retry limit exceeded"});
  EXPECT_EQ(out_->LinesPerWrite(), (std::vector<std::size_t>{1000}));
  EXPECT_EQ(Requests("GET").size(), 10u);
  // Three waits for three tries: the pause follows the last failed try as well.
  EXPECT_EQ(sleeper_->waits, std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(1)));
}

TEST_F(ListingTest, PageThatRecoversOnTheSecondTry) {
  Numbered(10, "k");
  // Three failures use up the first try exactly. The second try succeeds at its first attempt,
  // after one pause.
  emu_.ScriptZub(ZubFault::Status(500).On("GET").Times(3));
  ASSERT_TRUE(Recorded(ListObjects(*client_, Args(), env_)).ok());
  EXPECT_EQ(out_->LinesPerWrite(), (std::vector<std::size_t>{10}));
  EXPECT_EQ(sleeper_->waits.size(), 1u);
}

TEST_F(ListingTest, EachTryHasItsOwnDeadline) {
  Numbered(3, "k");
  // Far shorter than the delay of two seconds scripted below, so a walk that ends within that time
  // cannot have waited for the delayed reply.
  env_.try_timeout = std::chrono::milliseconds(300);
  // The first try's attempts share its deadline: one delayed request, then
  // two attempts that fail at once; the second try gets through.
  emu_.ScriptZub(ZubFault(Fault::Delay(std::chrono::seconds(2))).On("GET"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Recorded(ListObjects(*client_, Args(), env_)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(out_->All(), "k0000\nk0001\nk0002\n");
  EXPECT_EQ(sleeper_->waits.size(), 1u);
}

TEST_F(ListingTest, RecursiveListingSendsNoDelimiter) {
  Put({"a/b/c", "a/d", "e"});
  ASSERT_TRUE(Recorded(ListObjects(*client_, Args(0, true), env_)).ok());
  EXPECT_EQ(out_->All(), "a/b/c\na/d\ne\n");
  // The parameter has to be absent, not sent empty.
  EXPECT_EQ(Requests("GET").at(0).QueryValue("delimiter"), std::nullopt);
}

}  // namespace
}  // namespace kavrel::ops
