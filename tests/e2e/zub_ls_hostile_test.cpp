// `zub ls` through the built binary against a storage server of the test's
// own that answers listing pages no real service sends: each ends the run
// with one line on standard error and status 1, never a crash or a listing
// that goes on forever.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "e2e/run_cli.h"
#include "platform/test_server.h"

namespace kavrel::e2e {
namespace {

using platform::testing::CannedReply;
using platform::testing::MakeReply;
using platform::testing::SeenRequest;
using platform::testing::TestServer;

std::string Page(bool truncated, const std::string& next, const std::string& key,
                 const std::string& prefix) {
  std::string xml = "<ListBucketResult><IsTruncated>" + std::string(truncated ? "true" : "false") +
                    "</IsTruncated>";
  if (!next.empty()) xml += "<NextMarker>" + next + "</NextMarker>";
  if (!key.empty()) xml += "<Contents><Key>" + key + "</Key></Contents>";
  if (!prefix.empty()) xml += "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
  return xml + "</ListBucketResult>";
}

// A bucket whose pages come from `page` (called with the number of listing
// requests before this one); its head says whether it is hierarchical.
class HostileZubE2E : public ::testing::Test {
 protected:
  void Serve(bool pns, std::function<std::string(std::size_t)> page) {
    server_ = std::make_unique<TestServer>([this, pns, page](const SeenRequest& r) -> CannedReply {
      if (r.method == "HEAD") return MakeReply(200, "", pns ? "X-Zub-Bucket-Arch: PNS\r\n" : "");
      return MakeReply(200, page(lists_++), "Content-Type: application/xml\r\n");
    });
  }
  CliResult Ls(std::vector<std::string> extra) {
    const auto config = box_.Write(box_.work() / "cfg.yaml",
                                   "kavrel:\n  base:\n    secretid: AKIDhostile\n"
                                   "    secretkey: hostilekey\n    sessiontoken: \"\"\n"
                                   "    scheme: http\n    endpoint: 127.0.0.1:1\n");
    std::vector<std::string> args{
        "zub",          "ls", "--bucket-name", "bkt-1250000", "--bucket-region",
        "ap-guangzhou", "-c", config.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return box_.Run(args, "",
                    {{"KAVREL_ZUB_DOMAIN", "localhost:" + std::to_string(server_->port())},
                     {"KAVREL_ZUB_SCHEME", "http"}});
  }
  // The one line on standard error, checked to be one.
  static std::string OneLine(const CliResult& r) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err.rfind("list objects failed: ", 0), 0u) << r.err.substr(0, 2000);
    return r.err;
  }

  Sandbox box_;
  std::atomic<std::size_t> lists_{0};
  std::unique_ptr<TestServer> server_;
};

TEST_F(HostileZubE2E, EndlesslyDeepHierarchyEndsAtTheKeyLimit) {
  // Each level names one grouped prefix a byte longer than itself (bounded
  // only so that a run that never stops still ends).
  Serve(true, [](std::size_t n) {
    return n < 20'000 ? Page(false, "", "", std::string(n + 1, 'a')) : Page(false, "", "", "");
  });
  CliResult r = Ls({"-r"});
  ASSERT_EQ(r.exit_code, 1) << r.err.substr(0, 2000);
  EXPECT_NE(OneLine(r).find("grouped prefix of 1025 bytes below \"" + std::string(1024, 'a') +
                            "\" is longer than a key can be (1024 bytes)"),
            std::string::npos);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1024);
  EXPECT_EQ(lists_.load(), 1025u);
  EXPECT_NE(box_.LogText().find("[\"list objects error\"]"), std::string::npos);
}

TEST_F(HostileZubE2E, MarkerThatGoesBackEndsTheListing) {
  // b, a, b, a, ... (bounded only so that a run that never stops still ends).
  Serve(false, [](std::size_t n) {
    return n < 200 ? Page(true, n % 2 == 0 ? "b" : "a", "k" + std::to_string(n), "")
                   : Page(false, "", "", "");
  });
  CliResult r = Ls({});
  ASSERT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(OneLine(r),
            "list objects failed: truncated list page goes back from marker \"b\" to "
            "\"a\"\n");
  EXPECT_EQ(r.out, "k0\n");
  EXPECT_EQ(lists_.load(), 2u);
}

}  // namespace
}  // namespace kavrel::e2e
