// The flat listing fetches its next page while the current one is written,
// over real HTTP against the storage emulator: the requests stay those of a
// listing that asks for one page at a time, only earlier.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ops/emulator_fixture.h"
#include "ops/listing.h"

namespace kavrel::ops {
namespace {

using emulator::Fault;
using emulator::ZubFault;
using namespace std::chrono_literals;

// An output that runs `on_write` (with the write's index) before it keeps
// each write, and can refuse a write.
class HookedOutput final : public ListingOutput {
 public:
  platform::Status Write(std::string_view text) override {
    if (on_write) on_write(writes.size());
    if (refuse) return platform::Error("output closed");
    writes.emplace_back(text);
    return platform::Status::Ok();
  }
  std::function<void(std::size_t)> on_write;
  bool refuse = false;
  std::vector<std::string> writes;
};

class ListingOverlapTest : public emulator_testing::OpsEmulatorTest {
 protected:
  // The marker of every listing request, in the order the emulator got them
  // (after waiting for `at_least` requests on record).
  std::vector<std::string> Markers(std::size_t at_least = 0) const {
    std::vector<std::string> markers;
    for (const auto& r : Settled(at_least)) {
      if (r.method == "GET") markers.push_back(r.QueryValue("marker").value_or(""));
    }
    return markers;
  }
};

// Whatever the limit and the filters, the listing asks for exactly the pages
// it would ask for one at a time: the next page only when the current one
// cannot fill the limit, none after the last page.
TEST_F(ListingOverlapTest, AsksForThePagesAListingOnePageAtATimeAsksFor) {
  Numbered(2500, "k");  // pages k0000-k0999, k1000-k1999, k2000-k2499
  struct Case {
    std::int64_t limit = 0;
    const char* include = "";
    const char* exclude = "";
    std::vector<std::string> markers;  // of the requests, in order
    std::size_t lines = 0;
    const char* last_line = "";
  };
  const std::vector<std::string> all_pages = {"", "k0999", "k1999"};
  for (const Case& c : {
           Case{.limit = 1, .markers = {""}, .lines = 1, .last_line = "k0000"},
           Case{.limit = 999, .markers = {""}, .lines = 999, .last_line = "k0998"},
           Case{.limit = 1000, .markers = {""}, .lines = 1000, .last_line = "k0999"},
           Case{.limit = 1001, .markers = {"", "k0999"}, .lines = 1001, .last_line = "k1000"},
           Case{.limit = 2000, .markers = {"", "k0999"}, .lines = 2000, .last_line = "k1999"},
           Case{.limit = 2500, .markers = all_pages, .lines = 2500, .last_line = "k2499"},
           Case{.limit = 2501, .markers = all_pages, .lines = 2500, .last_line = "k2499"},
           Case{.limit = 0, .markers = all_pages, .lines = 2500, .last_line = "k2499"},
           Case{.limit = -1, .markers = {""}, .lines = 1, .last_line = "k0000"},
           // Filtered pages print fewer entries than they hold.
           Case{.limit = 1,
           .exclude = "^k0",
           .markers = {"", "k0999"},
           .lines = 1,
           .last_line = "k1000"},
           Case{.limit = 1,
           .include = "^k24",
           .markers = all_pages,
           .lines = 1,
           .last_line = "k2400"},
           Case{.limit = 2,
           .include = "^k(0999|1000)$",
           .markers = {"", "k0999"},
           .lines = 2,
           .last_line = "k1000"},
           Case{.limit = 1500,
           .include = "^k[01]",
           .markers = {"", "k0999"},
           .lines = 1500,
           .last_line = "k1499"},
           Case{.limit = 1001,
           .include = "^k[01]",
           .markers = {"", "k0999"},
           .lines = 1001,
           .last_line = "k1000"},
           Case{.limit = 2001,
           .include = "^k[01]",
           .markers = all_pages,
           .lines = 2000,
           .last_line = "k1999"},
       }) {
    SCOPED_TRACE(testing::Message()
                 << "limit " << c.limit << " include " << c.include << " exclude " << c.exclude);
    ClearRequests();
    out_->writes.clear();
    ListRequest args = Args(c.limit, /*recursive=*/true);
    args.include = c.include;
    args.exclude = c.exclude;
    ASSERT_TRUE(Recorded(ListObjects(*client_, args, env_)).ok());
    EXPECT_EQ(Markers(), c.markers);
    const std::string all = out_->All();
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<std::ptrdiff_t>(c.lines));
    EXPECT_TRUE(all.ends_with(std::string(c.last_line) + "\n")) << all.substr(all.size() - 20);
  }
}

// The next page's request reaches the service while the current page is
// being written: each write but the last finds the following request on
// record before it returns.
TEST_F(ListingOverlapTest, NextPageIsAskedForWhileThePageIsWritten) {
  Numbered(2500, "k");
  auto out = std::make_shared<HookedOutput>();
  std::vector<bool> next_requested;
  out->on_write = [&](std::size_t write) {
    next_requested.push_back(write < 2 && emu_.WaitForZubRequests(write + 2, 5s));
  };
  env_.out = out;
  ASSERT_TRUE(Recorded(ListObjects(*client_, Args(0, true), env_)).ok());
  EXPECT_EQ(next_requested, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(Markers(), (std::vector<std::string>{"", "k0999", "k1999"}));
  ASSERT_EQ(out->writes.size(), 3u);
  EXPECT_TRUE(out->writes[2].ends_with("k2499\n"));
}

// A page fetched while the one before is written that fails its tries ends
// the listing as before: every entry of the earlier pages written, then that
// page's error.
TEST_F(ListingOverlapTest, PageFetchedMeanwhileThatFailsEndsTheListingAfterEarlierPages) {
  Numbered(3500, "k");
  // Three tries of up to three attempts each.
  emu_.ScriptZub(ZubFault::Status(503).On("GET").WithQuery("marker", "k1999").Times(9));
  auto st = Recorded(ListObjects(*client_, Args(0, true), env_));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(failed_pages_, std::vector<std::string>{"Retry limit exceeded"});
  EXPECT_EQ(out_->LinesPerWrite(), (std::vector<std::size_t>{1000, 1000}));
  std::vector<std::string> markers = {"", "k0999"};
  markers.resize(11, "k1999");
  EXPECT_EQ(Markers(), markers);
  EXPECT_EQ(sleeper_->waits, std::vector<std::chrono::nanoseconds>(3, 1s));
}

// When the output fails, the page being fetched meanwhile is abandoned at
// once: its request is cut short and neither retried nor paused after.
TEST_F(ListingOverlapTest, OutputFailureAbandonsThePageBeingFetched) {
  Numbered(2500, "k");
  // The second page's reply stalls after a few bytes (its request is on
  // record at once); the first page's write fails while it is awaited.
  emu_.ScriptZub(ZubFault(Fault::Stall(10, 10min)).On("GET").WithQuery("marker", "k0999"));
  auto out = std::make_shared<HookedOutput>();
  out->on_write = [&](std::size_t) { ASSERT_TRUE(emu_.WaitForZubRequests(2, 5s)); };
  out->refuse = true;
  env_.out = out;
  const auto started = std::chrono::steady_clock::now();
  auto st = Recorded(ListObjects(*client_, Args(0, true), env_));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "output closed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1min) << "the stalled page was awaited";
  EXPECT_TRUE(failed_pages_.empty());
  EXPECT_TRUE(sleeper_->waits.empty());
  EXPECT_EQ(Markers(), (std::vector<std::string>{"", "k0999"}));
}

}  // namespace
}  // namespace kavrel::ops
