// The hierarchical scan over real HTTP against the storage emulator.
#include "ops/tree_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ops/emulator_fixture.h"

namespace kavrel::ops {
namespace {

using emulator::ZubFault;
using emulator_testing::kBucket;

// Runs ScanTree against the emulator: a test puts objects, scans with Args(limit, recursive), then
// checks the writes gathered in out_ and the GET requests the emulator saw. The expected output
// fixes the order of the scan: the plain keys of a page, then each prefix followed by its whole
// subtree, then the next page. Writes and requests pile up within a test, so one that scans
// repeatedly clears both before each scan.
class TreeScanTest : public emulator_testing::OpsEmulatorTest {};

TEST_F(TreeScanTest, ScanWritesEachEntryAndFinishesSubtreesBeforeTheNextPage) {
  // The top level's first page holds a/ and b0000..b0998; b0999 is on its
  // second page, which is asked for only after a/ is done.
  Put({"a/x", "a/y/z"});
  Numbered(1000, "b");
  ASSERT_TRUE(Recorded(ScanTree(*client_, Args(0, true), env_)).ok());
  // 1000 numbered keys plus a/, a/x, a/y/ and a/y/z.
  ASSERT_EQ(out_->writes.size(), 1004u);
  EXPECT_EQ(out_->writes[998], "b0998\n");
  EXPECT_EQ(std::vector<std::string>(out_->writes.begin() + 999, out_->writes.end()),
            (std::vector<std::string>{"a/\n", "a/x\n", "a/y/\n", "a/y/z\n", "b0999\n"}));
  std::vector<std::pair<std::string, std::string>> asked;
  for (const auto& r : Requests("GET")) {
    EXPECT_EQ(r.QueryValue("delimiter"), "/");
    asked.emplace_back(r.QueryValue("prefix").value_or(""), r.QueryValue("marker").value_or(""));
  }
  // The last request resumes the top level after b0998, the last plain key of its first page, once
  // both subtrees have been listed.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {"", ""}, {"a/", ""}, {"a/y/", ""}, {"", "b0998"}}));
}

TEST_F(TreeScanTest, ScanLimitEndsEveryLevel) {
  Put({"a/1.txt", "a/b/2.txt", "c.txt"});
  // Limit 3 is used up by c.txt, a/ and a/1.txt, so a/b/ is never listed and two requests are
  // enough. An include pattern hides a/ but does not stop the descent into it, and only entries
  // that match count towards the limit: the last row needs all three listings to find its two.
  struct {
    // 0 means no limit; a negative limit still lets one entry out.
    std::int64_t limit;
    bool recursive;
    const char* include;
    const char* out;
    std::size_t requests;
  } cases[] = {
      {0, true, "", "c.txt\na/\na/1.txt\na/b/\na/b/2.txt\n", 3},
      {0, false, "", "c.txt\na/\n", 1},
      {3, true, "", "c.txt\na/\na/1.txt\n", 2},
      {2, true, "", "c.txt\na/\n", 1},
      {-5, true, "", "c.txt\n", 1},
      {0, true, R"(\.txt$)", "c.txt\na/1.txt\na/b/2.txt\n", 3},
      {2, true, R"(2\.txt$|^c)", "c.txt\na/b/2.txt\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + c.include);
    out_->writes.clear();
    ClearRequests();
    auto args = Args(c.limit, c.recursive);
    args.include = c.include;
    ASSERT_TRUE(Recorded(ScanTree(*client_, args, env_)).ok());
    EXPECT_EQ(out_->All(), c.out);
    EXPECT_EQ(Requests("GET").size(), c.requests);
  }
}

TEST_F(TreeScanTest, ScanDecodesKeysAndDescendsIntoDecodedPrefixes) {
  Put({"d ir/a+b", "x%y/1", "é/2"});
  ASSERT_TRUE(Recorded(ScanTree(*client_, Args(0, true), env_)).ok());
  EXPECT_EQ(out_->All(), "d ir/\nd ir/a+b\nx%y/\nx%y/1\né/\né/2\n");
}

TEST_F(TreeScanTest, ScanPageFailureEndsTheScanWithThePageError) {
  Put({"a/1", "b"});
  // Far more faults than the retries can use up, so no GET succeeds.
  emu_.ScriptZub(ZubFault::Status(500).On("GET").Times(100));
  auto args = Args(0, true);
  args.prefix = "a/";
  EXPECT_FALSE(Recorded(ScanTree(*client_, args, env_)).ok());
  EXPECT_EQ(failed_pages_, std::vector<std::string>{"Retry limit exceeded"});
  EXPECT_TRUE(out_->writes.empty());
}

}  // namespace
}  // namespace kavrel::ops
