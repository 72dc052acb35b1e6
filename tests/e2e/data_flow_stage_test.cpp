// `data_flow create` with a local file list: the list is uploaded into the
// storage emulator and its URL becomes the task's TextLocation.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
    std::vector<std::string> args{"data_flow",       "create", "--task-type", "ZUB_TO_FS",
                                  "--bucket",        kBucket,  "--region",    kRegion,
                                  "--filesystem-id", "fs-1",   "--task-name", "t",
                                  "--file-list",     list,     "-c",          config_.string()};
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
    return R"(\.qrm_file_lists/QFL_[0-9]{19}_)" +
           std::regex_replace(abs, std::regex(R"([.()])"), R"(\$&)");
  }
  // The object key behind a staged list's URL on `bucket`.
  std::string KeyOf(const std::string& url, const std::string& bucket = kBucket) const {
    const std::string root = "http://" + bucket + ".zub." + kRegion + "." + emu_.zub_domain() + "/";
    EXPECT_EQ(url.rfind(root, 0), 0u) << url;
    return PercentDecode(url.substr(root.size()));
  }
  // The emulator records a request before it replies, so once the client is
  // done every request it had answered is on record; `at_least` waits (within
  // a bound) for requests the client gave up on, recorded when the emulator
  // notices.
  std::vector<emulator::ZubRecordedRequest> Settled(std::size_t at_least = 0) const {
    EXPECT_TRUE(emu_.WaitForZubRequests(at_least, std::chrono::seconds(5)));
    return emu_.ZubRequests();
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
  EXPECT_TRUE(std::regex_match(
      key, std::regex(KeyPattern((box_.work() / "my lists" / "list (1).txt").string()))))
      << key;
  EXPECT_EQ(emu_.GetObject(kBucket, key), "/a\n/b c\n");
  EXPECT_EQ(emu_.HeadObject(kBucket, key)->acl, "public-read");
  EXPECT_NE(r.out.find("Create data repository task successfully!"), std::string::npos);

  const std::string log = box_.LogText();
  for (const char* msg :
       {"head bucket succ", "file list does not exist in bucket, will be uploaded later"}) {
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
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "Error: cannot use the file list: open absent.txt: No such file or directory\n");

  EXPECT_TRUE(emu_.CreatedTasks().empty());
  EXPECT_EQ(emu_.ObjectCount(kBucket), 0u);
}

// A list must be a regular file. Anything else is refused before the first
// request, with the path and the cause on standard error: a device used to
// be read for ever, a FIFO hung in open, and the rest failed three upload
// tries with the cause only in the log.
TEST_F(DataFlowStageE2E, ListThatIsNoRegularFileIsRefusedBeforeAnyRequest) {
  const auto work = box_.work();
  std::filesystem::create_directory(work / "dir");
  ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("loop", work / "loop");
  std::filesystem::create_symlink("absent.txt", work / "dangling");
  struct Case {
    std::string list;
    std::string cause;
  };
  const Case cases[] = {
      {.list = "absent.txt", .cause = "open absent.txt: No such file or directory"},
      {.list = "dangling", .cause = "open dangling: No such file or directory"},
      {.list = "loop", .cause = "open loop: Too many levels of symbolic links"},
      {.list = "dir", .cause = "dir is a directory, not a regular file"},
      {.list = "./dir/", .cause = "./dir/ is a directory, not a regular file"},
      {.list = "fifo", .cause = "fifo is a named pipe (FIFO), not a regular file"},
      {.list = "/dev/zero", .cause = "/dev/zero is a character device, not a regular file"},
      {.list = "/dev/null", .cause = "/dev/null is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    CliResult r = Create(c.list);
    EXPECT_EQ(r.exit_code, 1) << c.list;
    EXPECT_EQ(r.out, "") << c.list;
    EXPECT_EQ(r.err, "Error: cannot use the file list: " + c.cause + "\n");
    EXPECT_TRUE(emu_.ZubRequests().empty()) << c.list;
    EXPECT_EQ(emu_.RequestCount(), 0u) << c.list;
  }
  EXPECT_NE(box_.LogText().find("file list refused"), std::string::npos);
}

TEST_F(DataFlowStageE2E, SymbolicLinkToAListIsFollowed) {
  box_.Write(box_.work() / "real.txt", "/a\n");
  std::filesystem::create_symlink("real.txt", box_.work() / "link.txt");
  CliResult r = Create("link.txt");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string key = KeyOf(TextLocation());
  // The key names the link as given; the content is the target's.
  EXPECT_TRUE(std::regex_match(key, std::regex(KeyPattern((box_.work() / "link.txt").string()))))
      << key;
  EXPECT_EQ(emu_.GetObject(kBucket, key), "/a\n");
}

}  // namespace
}  // namespace kavrel::e2e
