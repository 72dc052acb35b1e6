// Staging a local file list that does not finish, through the built binary
// against the emulator: a failed or interrupted staging leaves no multipart
// upload open, unless --resume keeps it with a checkpoint, which a rerun
// with --resume continues, sending only the missing parts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "emulator/emulator.h"
#include "support/run_cli.h"

namespace kavrel::e2e {
namespace {

namespace fs = std::filesystem;
using emulator::Fault;
using emulator::ZubFault;
using std::chrono::steady_clock;

constexpr const char* kBucket = "bkt-1250000";
const std::string kRegion(emulator::kZubDefaultRegion);
// Part 2 refused by every send of every try: 3 tries x 3 worker attempts
// (a part's body cannot be rewound for another attempt of the client).
constexpr std::size_t kEverySendOfPart2 = 9;

class DataFlowStageResumeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    ASSERT_TRUE(emu_.CreateBucket(kBucket).ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_.CliConfigYaml());
    // Two parts: 16 MiB and 1 MiB + 5 bytes.
    list_ = std::string(17 * 1048576 + 5, 'a');
    for (std::size_t i = 0; i < list_.size(); i += 4096) list_[i] = '\n';
    box_.Write(box_.work() / "big.txt", list_);
  }
  std::vector<std::string> Args(bool resume, const std::string& command = "create") const {
    std::vector<std::string> args{"data_flow",       command,   "--task-type", "ZUB_TO_FS",
                                  "--bucket",        kBucket,   "--region",    kRegion,
                                  "--filesystem-id", "fs-1",    "--task-name", "t",
                                  "--file-list",     "big.txt", "-c",          config_.string()};
    if (resume) args.push_back("--resume");
    return args;
  }
  // XDG_STATE_HOME set (the checkpoints under it) or unset (under the home).
  std::map<std::string, std::string> Env(bool xdg = true) const {
    return {{"KAVREL_ZUB_DOMAIN", emu_.zub_domain()},
            {"KAVREL_ZUB_SCHEME", "http"},
            {"XDG_STATE_HOME", xdg ? (box_.home() / "state").string() : ""}};
  }
  CliResult Create(bool resume, bool xdg = true, const std::string& command = "create") {
    return box_.Run(Args(resume, command), "", Env(xdg));
  }
  fs::path CheckpointDir(bool xdg = true) const {
    return xdg ? box_.home() / "state/kavrel-cli/staging"
               : box_.home() / ".local/state/kavrel-cli/staging";
  }
  // The checkpoint files there.
  std::vector<fs::path> Checkpoints(bool xdg = true) const {
    std::vector<fs::path> found;
    if (!fs::exists(CheckpointDir(xdg))) return found;
    for (const auto& e : fs::directory_iterator(CheckpointDir(xdg))) found.push_back(e.path());
    return found;
  }
  std::vector<emulator::ZubRecordedRequest> Settled(std::size_t at_least = 0) const {
    EXPECT_TRUE(emu_.WaitForZubRequests(at_least, std::chrono::seconds(5)));
    return emu_.ZubRequests();
  }
  std::size_t Count(const std::string& method, const std::string& query) const {
    std::size_t n = 0;
    for (const auto& r : Settled()) n += r.method == method && r.QueryValue(query) ? 1 : 0;
    return n;
  }
  // Part numbers sent (PUT ?partNumber), in the order recorded.
  std::multiset<std::string> PartsSent() const {
    std::multiset<std::string> parts;
    for (const auto& r : Settled()) {
      if (r.method == "PUT" && r.QueryValue("partNumber"))
        parts.insert(*r.QueryValue("partNumber"));
    }
    return parts;
  }
  // The key behind the last created task's TextLocation (no key needs
  // escaping in a URL here).
  std::string StagedKey() const {
    const auto tasks = emu_.CreatedTasks();
    EXPECT_FALSE(tasks.empty());
    const std::string url = tasks.empty() ? "" : tasks.back().params.value("TextLocation", "");
    const std::string root =
        "http://" + std::string(kBucket) + ".zub." + kRegion + "." + emu_.zub_domain() + "/";
    EXPECT_EQ(url.rfind(root, 0), 0u) << url;
    return url.substr(root.size());
  }
  // A run with --resume whose part 2 never gets through: its upload and
  // checkpoint are kept.
  void FailWithResume() {
    emu_.ScriptZub(
        ZubFault::Status(503).On("PUT").WithQuery("partNumber", "2").Times(kEverySendOfPart2));
    CliResult failed = Create(true);
    ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
    emu_.ClearZubFaults();
    ASSERT_EQ(Checkpoints().size(), 1u);
  }

  emulator::Emulator emu_;
  Sandbox box_;
  fs::path config_;
  std::string list_;
};

// Without --resume every failed try aborts its upload: nothing is left on
// the service, and nothing is written for a later run. The same with
// --resume when the checkpoint cannot be written: an upload nothing names
// would stay on the service for ever.
TEST_F(DataFlowStageResumeE2E, FailedStagingLeavesNoUploadOpen) {
  // A file where the checkpoints' directory would go.
  box_.Write(box_.home() / "state" / "kavrel-cli", "");
  struct Case {
    std::string name;
    bool resume;
    std::string logged;
  };
  const Case cases[] = {
      {.name = "without --resume", .resume = false, .logged = ""},
      {.name = "checkpoint not written",
       .resume = true,
       .logged = "staging checkpoint not written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.ClearZubRequests();
    emu_.ScriptZub(
        ZubFault::Status(503).On("PUT").WithQuery("partNumber", "2").Times(kEverySendOfPart2));
    CliResult r = Create(c.resume);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Upload object failed\n");
    EXPECT_EQ(Count("POST", "uploads"), 3u);
    EXPECT_EQ(Count("DELETE", "uploadId"), 3u);
    EXPECT_TRUE(emu_.Uploads().empty());
    EXPECT_TRUE(fs::is_regular_file(box_.home() / "state" / "kavrel-cli"));
    EXPECT_FALSE(fs::exists(box_.home() / ".local"));
    const std::string log = box_.LogText();
    EXPECT_EQ(log.find("abort multipart upload failed"), std::string::npos);
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
    }
    EXPECT_TRUE(emu_.CreatedTasks().empty());
  }
}

// The rerun may be the other command that stages: the checkpoint belongs
// to the list, the bucket and the endpoint.
TEST_F(DataFlowStageResumeE2E, RerunWithResumeSendsOnlyTheMissingPart) {
  emu_.SetNewTaskStates({2});
  FailWithResume();
  ASSERT_EQ(emu_.Uploads().size(), 1u);
  // The failed run's tries continued one upload instead of starting three.
  EXPECT_EQ(Count("POST", "uploads"), 1u);
  EXPECT_EQ(Count("DELETE", "uploadId"), 0u);
  const std::string upload_id = emu_.Uploads()[0].upload_id;
  const std::string key = emu_.Uploads()[0].key;
  const fs::path checkpoint = Checkpoints()[0];
  const std::string kept = Sandbox::Read(checkpoint);
  EXPECT_NE(kept.find("\"uploadId\":\"" + upload_id + "\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"partSize\":16777216"), std::string::npos) << kept;
  for (std::string_view secret : {emulator::kDemoSecretId, emulator::kDemoSecretKey,
                                  std::string_view("http"), std::string_view("ignature")}) {
    EXPECT_EQ(kept.find(secret), std::string::npos) << secret << " in " << kept;
  }
  EXPECT_TRUE(std::regex_match(checkpoint.filename().string(), std::regex("[0-9a-f]{64}\\.json")))
      << checkpoint;

  emu_.ClearZubRequests();
  CliResult r = Create(true, /*xdg=*/true, "createAndWaitFinish");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("已完成"), std::string::npos) << r.out;
  EXPECT_EQ(PartsSent(), std::multiset<std::string>{"2"});
  EXPECT_EQ(Count("POST", "uploads"), 0u);
  EXPECT_EQ(emu_.CreatedTasks().size(), 1u);
  EXPECT_EQ(StagedKey(), key);
  EXPECT_TRUE(emu_.GetObject(kBucket, key) == list_);
  EXPECT_EQ(emu_.HeadObject(kBucket, key)->acl, "public-read");
  EXPECT_TRUE(emu_.Uploads().empty());
  EXPECT_TRUE(Checkpoints().empty());
  EXPECT_NE(box_.LogText().find("staging resumed"), std::string::npos);
}

// A checkpoint that cannot be continued is set aside and the list staged
// anew under a new key: the file changed (its kept upload aborted), the
// checkpoint is not JSON (a warning; its upload cannot be named), or the
// service no longer has the upload it names.
TEST_F(DataFlowStageResumeE2E, CheckpointThatCannotBeContinuedIsDiscarded) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& checkpoint, const std::string& upload_id)> spoil;
    std::string logged;
    std::size_t open_after;  // the kept upload, when nothing could abort it
  };
  const Case cases[] = {
      {.name = "file changed",
       .spoil =
           [&](const fs::path&, const std::string&) {
             list_[1] = 'b';
             box_.Write(box_.work() / "big.txt", list_);
             fs::last_write_time(
                 box_.work() / "big.txt",
                 fs::last_write_time(box_.work() / "big.txt") + std::chrono::seconds(2));
           },
       .logged = "the file list has changed",
       .open_after = 0},
      {.name = "not JSON",
       .spoil = [&](const fs::path& cp,
                    const std::string&) { box_.Write(cp, "{\"key\":\".qrm_file_lists/"); },
       .logged = "staging checkpoint ignored",
       .open_after = 1},
      {.name = "upload gone",
       .spoil =
           [&](const fs::path& cp, const std::string& id) {
             std::string text = Sandbox::Read(cp);
             text.replace(text.find(id), id.size(), "0123456789abcdef0123456789abcdef");
             box_.Write(cp, text);
           },
       .logged = "NoSuchUpload",
       .open_after = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.ClearZubRequests();
    // Uploads earlier cases could not abort stay counted.
    const std::size_t open_before = emu_.Uploads().size();
    FailWithResume();
    ASSERT_EQ(emu_.Uploads().size(), open_before + 1);
    std::string upload_id;
    std::string old_key;
    for (const auto& u : emu_.Uploads()) {
      if (Checkpoints().size() == 1 &&
          Sandbox::Read(Checkpoints()[0]).find(u.upload_id) != std::string::npos) {
        upload_id = u.upload_id;
        old_key = u.key;
      }
    }
    ASSERT_FALSE(upload_id.empty());
    c.spoil(Checkpoints()[0], upload_id);

    emu_.ClearZubRequests();
    CliResult r = Create(true);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(Count("POST", "uploads"), 1u);
    EXPECT_EQ(PartsSent(), (std::multiset<std::string>{"1", "2"}));
    const std::string key = StagedKey();
    EXPECT_NE(key, old_key);
    EXPECT_TRUE(emu_.GetObject(kBucket, key) == list_);
    EXPECT_EQ(emu_.Uploads().size(), open_before + c.open_after);
    EXPECT_TRUE(Checkpoints().empty());
    EXPECT_NE(box_.LogText().find(c.logged), std::string::npos) << c.logged;
  }
}

struct SignalCase {
  int signal_number;
  const char* name;
  int want_exit;
  bool resume;
  std::string note;
};

// SIGTERM or Ctrl-C during a slow staging: the upload stops at once, its
// multipart upload is aborted (kept with --resume, and a rerun finishes
// it), a one-line note goes to standard error, and the status is 128 + the
// signal's number.
TEST_F(DataFlowStageResumeE2E, SignalStopsStagingPromptly) {
  const SignalCase cases[] = {
      {.signal_number = SIGTERM,
       .name = "SIGTERM",
       .want_exit = 143,
       .resume = false,
       .note = "stopped staging the file list big.txt on SIGTERM\n"},
      {.signal_number = SIGINT,
       .name = "SIGINT",
       .want_exit = 130,
       .resume = true,
       .note = "stopped staging the file list big.txt on SIGINT; run the command again with "
               "--resume to continue\n"},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.ClearZubRequests();
    // Part 2 hangs; part 1 on record means the upload has its id.
    emu_.ScriptZub(
        ZubFault(Fault::Delay(std::chrono::seconds(60))).On("PUT").WithQuery("partNumber", "2"));
    auto cli = box_.Start(Args(c.resume), Env(/*xdg=*/false));
    ASSERT_GT(cli->pid(), 0);
    ASSERT_TRUE(emu_.WaitForZubRequests(4, std::chrono::seconds(20)));
    const auto sent = steady_clock::now();
    ASSERT_EQ(kill(cli->pid(), c.signal_number), 0);
    EXPECT_EQ(cli->WaitForExit(std::chrono::seconds(10)), c.want_exit);
    EXPECT_LT(steady_clock::now() - sent, std::chrono::seconds(3));
    EXPECT_EQ(cli->Err(), c.note);
    EXPECT_EQ(emu_.Uploads().size(), c.resume ? 1u : 0u);
    EXPECT_EQ(Checkpoints(false).size(), c.resume ? 1u : 0u);
    EXPECT_TRUE(emu_.CreatedTasks().empty());
    EXPECT_NE(box_.LogText().find("Staging of file list interrupted"), std::string::npos);
    if (!c.resume) continue;

    emu_.ClearZubRequests();
    CliResult r = Create(true, /*xdg=*/false);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(PartsSent(), std::multiset<std::string>{"2"});
    EXPECT_TRUE(emu_.GetObject(kBucket, StagedKey()) == list_);
    EXPECT_TRUE(emu_.Uploads().empty());
    EXPECT_TRUE(Checkpoints(false).empty());
  }
}

}  // namespace
}  // namespace kavrel::e2e
