// Replies far larger, or nested far deeper, than their kind ever is fail the
// run with a message through the built binary, instead of costing many
// times their size in memory and then passing for success.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "emulator/emulator.h"
#include "support/run_cli.h"

namespace kavrel::e2e {
namespace {

using emulator::Reply;
using emulator::ZubFault;

constexpr const char* kBucket = "bkt-1250000";

class ReplyCapsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    ASSERT_TRUE(emu_.CreateBucket(kBucket).ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_.CliConfigYaml());
  }
  // Without --wait the command asks once, so each run meets the one reply scripted for it.
  CliResult TaskStatus() {
    return box_.Run({"data_flow", "taskstatus", "--region", "ap-test", "--task-id", "t",
                     "--filesystem-id", "fs-1", "-c", config_.string()});
  }
  CliResult Ls() {
    return box_.Run({"zub", "ls", "--bucket-name", kBucket, "--bucket-region",
                     std::string(emulator::kZubDefaultRegion), "-c", config_.string()},
                    "", {{"KAVREL_ZUB_DOMAIN", emu_.zub_domain()}, {"KAVREL_ZUB_SCHEME", "http"}});
  }

  emulator::Emulator emu_;
  Sandbox box_;
  std::filesystem::path config_;
};

TEST_F(ReplyCapsE2E, ApiReplyTooLargeOrTooDeepFails) {
  // The start of a good reply for a finished task. Its two objects stay open and each body closes
  // them with "}}", so a client that passed over the extra member would report success.
  const std::string members = R"({"Response":{"TaskId":"t","Status":2,"RequestId":"r","Extra":)";
  // The first body carries 2097152 letters, twice the cap. The second has 200,000 brackets, well
  // under the cap, so only the depth limit can refuse it.
  struct Case {
    const char* name;
    std::string body;
    const char* says;
  } cases[] = {
      {.name = "2 MiB",
       .body = members + "\"" + std::string(2 << 20, 'x') + "\"}}",
       .says = "reply body exceeds the limit of 1048576 bytes"},
      {.name = "100,000 levels",
       .body = members + std::string(100'000, '[') + std::string(100'000, ']') + "}}",
       .says = "JSON nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.Script(Reply::Json(200, c.body));
    CliResult r = TaskStatus();
    // Failure messages are cut to 300 characters, so that a run which prints the reply does not
    // flood the test output.
    EXPECT_EQ(r.exit_code, 1) << r.out.substr(0, 300);
    // rfind with position 0 tests for a prefix: it yields 0 only if the text starts with the
    // pattern.
    EXPECT_EQ(r.out.rfind("[NorvaleCloudSDKError] Code=ClientError.", 0), 0u)
        << r.out.substr(0, 300);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out.substr(0, 300);
    EXPECT_EQ(r.out.find("Query data flow task successfully!"), std::string::npos);
  }
}

TEST_F(ReplyCapsE2E, ListingPageTooLargeOrOfTooMuchMarkupFails) {
  // 300,000 elements of 11 bytes come to about 3.3 MB, under the 8388608-byte limit, so it is
  // their number that has to be refused.
  std::string empty_elements = "<ListBucketResult><IsTruncated>false</IsTruncated>";
  for (int i = 0; i < 300'000; ++i) empty_elements += "<Contents/>";
  empty_elements += "</ListBucketResult>";
  // The opposite case: a single key of 9437184 bytes, over the byte limit but with hardly any
  // markup.
  const std::string padded = "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>" +
                             std::string(9 << 20, 'k') + "</Key></Contents></ListBucketResult>";
  struct Case {
    const char* name;
    // A reference, so the large bodies are not copied. Both strings outlive the loop that reads
    // them.
    const std::string& body;
    const char* says;
  } cases[] = {
      {.name = "9 MiB", .body = padded, .says = "reply body exceeds the limit of 8388608 bytes"},
      {.name = "empty elements",
       .body = empty_elements,
       .says = "elements and attributes, more than a page can"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every attempt of every try.
    emu_.ScriptZub(ZubFault::Body(200, "application/xml", c.body).On("GET").Times(9));
    CliResult r = Ls();
    EXPECT_EQ(r.exit_code, 1);
    // `zub ls` reports its failure on standard error, unlike the API errors above, which are
    // printed on standard output.
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 300);
    EXPECT_EQ(r.err.rfind("list objects failed: Retry limit exceeded; last try: ", 0), 0u)
        << r.err.substr(0, 300);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 300);
  }
}

}  // namespace
}  // namespace kavrel::e2e
