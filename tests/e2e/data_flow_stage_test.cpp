// `data_flow create` with a local file list: the list is uploaded into the
// storage emulator and its URL becomes the task's TextLocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "e2e/run_cli.h"
#include "emulator/emulator.h"

namespace kavrel::e2e {
namespace {

using emulator::ZubFault;

constexpr const char* kBucket = "bkt-1250000";
const std::string kRegion(emulator::kZubDefaultRegion);

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

class DataFlowStageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    ASSERT_TRUE(emu_.CreateBucket(kBucket).ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_.CliConfigYaml());
  }
  CliResult Create(const std::string& list, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"data_flow",       "create",      "--task-type", "ZUB_TO_FS",
                                  "--bucket",        kBucket,       "--region",    kRegion,
                                  "--filesystem-id", "fs-1",        "--task-name", "t",
                                  "--file-list",     list,          "-c",          config_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return box_.Run(args, "",
                    {{"KAVREL_ZUB_DOMAIN", emu_.zub_domain()}, {"KAVREL_ZUB_SCHEME", "http"}});
  }
  // The TextLocation of the only created task.
  std::string TextLocation() const {
    const auto tasks = emu_.CreatedTasks();
    EXPECT_EQ(tasks.size(), 1u);
    return tasks.empty() ? "" : tasks[0].params.value("TextLocation", "");
  }
  // The key a staged list of `abs` gets, as a pattern.
  static std::string KeyPattern(std::string abs) {
    std::replace(abs.begin(), abs.end(), '/', '_');
    return R"(\.qrm_file_lists/QFL_[0-9]{19}_)" + std::regex_replace(abs, std::regex(R"([.()])"), R"(\$&)");
  }
  // The object key behind a staged list's URL on `bucket`.
  std::string KeyOf(const std::string& url, const std::string& bucket = kBucket) const {
    const std::string root = "http://" + bucket + ".zub." + kRegion + "." + emu_.zub_domain() + "/";
    EXPECT_EQ(url.rfind(root, 0), 0u) << url;
    return PercentDecode(url.substr(root.size()));
  }
  std::vector<emulator::ZubRecordedRequest> Settled() const {
    auto last = emu_.ZubRequests();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      auto now = emu_.ZubRequests();
      if (now.size() == last.size()) return now;
      last = std::move(now);
    }
    return last;
  }

  emulator::Emulator emu_;
  Sandbox box_;
  std::filesystem::path config_;
};

TEST_F(DataFlowStageE2E, ListInADirectoryWithBlanksIsStagedPublicReadable) {
  box_.Write(box_.work() / "my lists" / "list (1).txt", "/a\n/b c\n");
  CliResult r = Create("my lists/list (1).txt");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string url = TextLocation();
  // Blanks are escaped in the URL, the rest of the key is not.
  EXPECT_NE(url.find("/.qrm_file_lists/QFL_"), std::string::npos) << url;
  EXPECT_NE(url.find("_my%20lists_list%20(1).txt"), std::string::npos) << url;
  const std::string key = KeyOf(url);
  EXPECT_TRUE(std::regex_match(key, std::regex(KeyPattern(
                                        (box_.work() / "my lists" / "list (1).txt").string()))))
      << key;
  EXPECT_EQ(emu_.GetObject(kBucket, key), "/a\n/b c\n");
  EXPECT_EQ(emu_.HeadObject(kBucket, key)->acl, "public-read");
  EXPECT_NE(r.out.find("Create data repository task successfully!"), std::string::npos);

  const std::string log = box_.LogText();
  for (const char* msg : {"head bucket succ", "file list does not exist in bucket, will be uploaded later"}) {
    EXPECT_NE(log.find(msg), std::string::npos) << msg;
  }
}

TEST_F(DataFlowStageE2E, FileListBucketTakesTheList) {
  ASSERT_TRUE(emu_.CreateBucket("lists-1250000").ok());
  box_.Write(box_.work() / "l.txt", "x\n");
  CliResult r = Create("./l.txt", {"--file-list-bucket", "lists-1250000"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string key = KeyOf(TextLocation(), "lists-1250000");
  EXPECT_EQ(emu_.GetObject("lists-1250000", key), "x\n");
  EXPECT_EQ(emu_.ObjectCount(kBucket), 0u);
  EXPECT_EQ(emu_.CreatedTasks().at(0).params.value("Bucket", ""), kBucket);
}

TEST_F(DataFlowStageE2E, ListAboveOnePartGoesUpInParts) {
  std::string big(17 * 1048576 + 5, 'a');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  box_.Write(box_.work() / "big.txt", big);
  CliResult r = Create("big.txt");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string key = KeyOf(TextLocation());
  EXPECT_EQ(emu_.HeadObject(kBucket, key)->size, big.size());
  EXPECT_EQ(emu_.GetObject(kBucket, key), big);
  EXPECT_EQ(emu_.HeadObject(kBucket, key)->acl, "public-read");
  std::size_t parts = 0, starts = 0;
  for (const auto& req : Settled()) {
    if (req.method == "PUT" && req.QueryValue("partNumber")) ++parts;
    if (req.method == "POST" && req.QueryValue("uploads")) {
      ++starts;
      EXPECT_EQ(req.HeaderValue("x-zub-acl"), "public-read");
    }
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(parts, 2u);
}

TEST_F(DataFlowStageE2E, MissingBucketOrListFailsBeforeTheTask) {
  box_.Write(box_.work() / "l.txt", "x\n");
  CliResult nobucket = Create("l.txt", {"--file-list-bucket", "nob-1250000"});
  EXPECT_EQ(nobucket.exit_code, 1);
  EXPECT_EQ(nobucket.out, "bucket nob-1250000 for file-list not exist in " + kRegion + "\n");

  emu_.ScriptZub(ZubFault::Status(403).On("HEAD"));
  CliResult denied = Create("l.txt");
  EXPECT_EQ(denied.exit_code, 1);
  const auto first = denied.out.substr(0, denied.out.find('\n') + 1);
  EXPECT_EQ(first.rfind("head bucket failed: HEAD http://", 0), 0u) << denied.out;
  EXPECT_EQ(denied.out, first + first);  // once here, once from the command

  CliResult missing = Create("absent.txt");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "Upload object failed\n");
  EXPECT_NE(box_.LogText().find("file list upload failed"), std::string::npos);

  EXPECT_TRUE(emu_.CreatedTasks().empty());
  EXPECT_EQ(emu_.ObjectCount(kBucket), 0u);
}

}  // namespace
}  // namespace kavrel::e2e
