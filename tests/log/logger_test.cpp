/*
 * Exercises the logger from level names up to the process-wide facade and the program log file.
 * Most tests build a logger over a memory sink, with a fixed clock where the timestamp matters,
 * and compare the text that lands there. Two fixtures save the global logger and its properties
 * before a test and put them back afterwards, because ReplaceGlobals and StartProgramLog change
 * state shared by the whole process. Tests for fatal and panic records run the call in a child
 * process and judge how it ended.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/config.h"
#include "log/log.h"
#include "log/program_log.h"
#include "log/test_util.h"
#include "log/text_encoder.h"

namespace fs = std::filesystem;
using kavrel::log::testing::ExampleTime;
using kavrel::log::testing::ManualClock;
using kavrel::log::testing::MemorySink;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tests live in the global namespace: the stack test needs their functions
// named in the dynamic symbol table, outside the logger's own namespace.
using namespace kavrel::log;  // NOLINT
namespace platform = kavrel::platform;

namespace {

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

}  // namespace

// Makes the process-wide logger write into a memory sink with a fixed clock
// for the duration of a test, and puts the previous one back afterwards.
class GlobalLoggerTest : public ::testing::Test {
 protected:
  // The globals are saved before Install replaces them; in the other order TearDown would put back
  // the test's own logger.
  void SetUp() override {
    saved_logger_ = GlobalLogger();
    saved_props_ = GlobalProperties();
    Install(Config{});
  }
  void TearDown() override { ReplaceGlobals(saved_logger_, saved_props_); }

  // Builds a logger over the fixture's sink and makes it the global one, so that free functions
  // such as Info and Error write there.
  void Install(Config cfg) {
    const Option opts[] = {WithClock(std::make_shared<ManualClock>())};
    auto built = InitLoggerWithWriteSyncer(cfg, sink_, opts);
    ASSERT_TRUE(built.ok());
    ReplaceGlobals(built->logger, built->props);
  }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();

 private:
  Logger saved_logger_;
  LoggerProperties saved_props_;
};

TEST_F(GlobalLoggerTest, CallerIsTheCodeThatCalledTheFacade) {
  // Info must stay on the line directly after this one, since the expected caller position is
  // worked out as __LINE__ + 1.
  const int line = __LINE__ + 1;
  Info("listed", {Int("total", 25)});
  EXPECT_EQ(sink_->text(), "[2023/03/01 10:20:30.456 +08:00] [INFO] [logger_test.cpp:" +
                               std::to_string(line) + "] [listed] [total=25]\n");
}

// With the default configuration an Error record gets a stack field at its end and an Info record
// gets none.
TEST_F(GlobalLoggerTest, ErrorRecordsEndWithAStackInfoRecordsNever) {
  Info("fine");
  Error("upload object failed", {String("zubKey", "a")});
  const auto writes = sink_->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0], Not(HasSubstr("stack=")));
  EXPECT_THAT(writes[1], HasSubstr("[zubKey=a] [stack=\""));
  // The stack starts at the caller of the facade, not inside the logger.
  const auto stack_at = writes[1].find("[stack=\"");
  // gtest names the class of a test after its fixture and test name, so renaming this test changes
  // the expected first frame.
  EXPECT_THAT(writes[1].substr(stack_at),
              StartsWith("[stack=\"GlobalLoggerTest_ErrorRecordsEndWith"));
  EXPECT_THAT(writes[1], Not(HasSubstr("kavrel::log::Error")));
  EXPECT_EQ(Lines(writes[1]).size(), 1u);  // newlines of the stack are escaped
}

// The default level is info, so the Debug record is dropped. Sync on the facade must reach the
// sink once.
TEST_F(GlobalLoggerTest, LevelFiltersAndSync) {
  Debug("hidden");
  Info("shown");
  EXPECT_EQ(Lines(sink_->text()).size(), 1u);
  EXPECT_TRUE(Sync().ok());
  EXPECT_EQ(sink_->syncs(), 1);
}

TEST(Level, ParsesNamesInAnyCase) {
  EXPECT_EQ(*ParseLevel("INFO"), Level::kInfo);
  EXPECT_EQ(*ParseLevel("Info"), Level::kInfo);
  // An empty name is accepted and means info, while an unknown one is an error that quotes the
  // name.
  EXPECT_EQ(*ParseLevel(""), Level::kInfo);
  EXPECT_EQ(*ParseLevel("dpanic"), Level::kDPanic);
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unrecognized level: \"verbose\"");
}

// The format name is matched without regard to case or surrounding blanks, and an empty name
// selects text.
TEST(InitLoggerWithWriteSyncer, FormatSelection) {
  for (const char* format : {" JSON ", "json"}) {
    auto sink = std::make_shared<MemorySink>();
    Config cfg;
    cfg.format = format;
    auto built = InitLoggerWithWriteSyncer(cfg, sink);
    ASSERT_TRUE(built.ok());
    built->logger.Info("hello", {Int("n", 1)});
    // ordered_json keeps members in the order they were written; the plain json type would sort
    // the keys and hide a wrong order.
    auto j = nlohmann::ordered_json::parse(sink->text());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "caller", "message", "n"}))
        << format;
  }
  for (const char* format : {"Text", ""}) {
    auto sink = std::make_shared<MemorySink>();
    Config cfg;
    cfg.format = format;
    auto built = InitLoggerWithWriteSyncer(cfg, sink);
    ASSERT_TRUE(built.ok());
    built->logger.Info("hello");
    EXPECT_THAT(sink->text(), StartsWith("[")) << format;
  }
  // An invalid level must surface as an error from building the logger, with the same text
  // ParseLevel gives.
  Config bad;
  bad.level = "verbose";
  auto built = InitLoggerWithWriteSyncer(bad, std::make_shared<MemorySink>());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().Message(), "unrecognized level: \"verbose\"");
}

TEST(InitLoggerWithWriteSyncer, DisabledCallerAndStack) {
  auto sink = std::make_shared<MemorySink>();
  Config cfg;
  cfg.disable_caller = true;
  cfg.disable_stacktrace = true;
  const Option opts[] = {WithClock(std::make_shared<ManualClock>())};
  auto built = InitLoggerWithWriteSyncer(cfg, sink, opts);
  ASSERT_TRUE(built.ok());
  // An Error record would normally show caller and stack, so it is the level that proves both
  // switches at once.
  built->logger.Error("failed");
  EXPECT_EQ(sink->text(), "[2023/03/01 10:20:30.456 +08:00] [ERROR] [failed]\n");
}

// A reply text as the log writes it: scrubbed of the run's secrets wherever
// they stand in the line, and cut at a few KiB with its full length noted.
TEST(InitLoggerWithWriteSyncer, ServiceTextsAreScrubbedAndCut) {
  const std::string secret = "skSECRETkey0123456789";
  auto redactor = std::make_shared<platform::Redactor>();
  redactor->AddSecret(secret);
  auto sink = std::make_shared<MemorySink>();
  Config cfg;
  cfg.disable_caller = true;
  cfg.disable_stacktrace = true;
  // With timestamp, caller and stack off, a line starts at its level and can be compared whole.
  cfg.disable_timestamp = true;
  cfg.redact = redactor;
  auto built = InitLoggerWithWriteSyncer(cfg, sink);
  ASSERT_TRUE(built.ok());
  // The properties hold the very sink passed in, even when a redactor is set.
  EXPECT_EQ(built->props.syncer, sink);

  // The secret right where the cut falls: it is masked before the cut.
  const std::string message =
      "denied: " + std::string(kMaxFieldTextSize - 14, 'm') + secret + std::string(20 << 20, 'x');
  built->logger.Error("get bucket failed", {Err(platform::Error(message))});
  built->logger.Info("echo " + secret, {String("zubReqId", "req " + secret)});
  built->logger.Info("long id", {String("TaskId", std::string(kMaxFieldTextSize + 1, 'i'))});

  const std::vector<std::string> lines = Lines(sink->text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_LT(lines[0].size(), kMaxFieldTextSize + 200);
  // The 8-byte "denied: " and 4082 letters put the secret at offset 4090, across the 4096-byte
  // cut. Masked first, it shrinks to three asterisks and three x's still fit; cutting first would
  // leave six bytes of the secret in the line.
  EXPECT_THAT(lines[0], HasSubstr("m***xx"));
  // The length noted is that of the masked text: the 21-byte secret counts as 3, so the total is
  // 18 less than the original message.
  EXPECT_THAT(lines[0],
              HasSubstr("x... (cut, " + std::to_string(message.size() - secret.size() + 3) +
                        " bytes in all)\"]"));
  EXPECT_EQ(lines[1], "[INFO] [\"echo ***\"] [zubReqId=\"req ***\"]");
  // One byte over the limit is enough to be cut: 4097 bytes leave 4096 plus the note.
  EXPECT_EQ(lines[2], "[INFO] [\"long id\"] [TaskId=\"" + std::string(kMaxFieldTextSize, 'i') +
                          "... (cut, 4097 bytes in all)\"]");
}

// The setting {2, 3} writes the first two records with the same level and message, then every
// third one, counting anew after a second.
TEST(InitLoggerWithWriteSyncer, SamplingPerLevelAndMessageWithinASecond) {
  auto sink = std::make_shared<MemorySink>();
  auto clock = std::make_shared<ManualClock>();
  Config cfg;
  cfg.disable_caller = true;
  cfg.sampling = SamplingConfig{2, 3};
  const Option opts[] = {WithClock(clock)};
  auto built = InitLoggerWithWriteSyncer(cfg, sink, opts);
  ASSERT_TRUE(built.ok());
  for (int i = 1; i <= 10; ++i) built->logger.Info("same", {Int("i", i)});
  built->logger.Info("other");
  clock->Advance(std::chrono::seconds(1));
  built->logger.Info("same", {Int("i", 11)});
  const std::string text = sink->text();
  // Of ten records 1, 2, 5 and 8 pass. Record 11 comes after the clock has moved on by a second,
  // so it is the first of a new count. "other" has its own count and makes the sixth line.
  for (int written : {1, 2, 5, 8, 11})
    EXPECT_THAT(text, HasSubstr("[i=" + std::to_string(written) + "]"));
  EXPECT_EQ(Lines(text).size(), 6u);
}

// A failed write is not reported to the caller of Info. It becomes a line on the error output,
// stamped by the same clock.
TEST(Logger, WriteFailuresGoToTheErrorOutput) {
  auto errors = std::make_shared<MemorySink>();
  const Option opts[] = {WithClock(std::make_shared<ManualClock>()), ErrorOutput(errors)};
  auto built = InitLoggerWithWriteSyncer(
      Config{}, std::make_shared<kavrel::log::testing::FailingSink>(), opts);
  ASSERT_TRUE(built.ok());
  built->logger.Info("lost");
  EXPECT_EQ(errors->text(), "2023/03/01 10:20:30.456 +08:00 write error: disk on fire\n");
}

// Runs in a scratch working directory and restores the old one.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // Process id and test name together keep tests that run in parallel out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("kavrel-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The program log uses the relative path log/, so changing directory is what keeps its files
    // inside the scratch directory.
    fs::current_path(dir_);
    saved_logger_ = GlobalLogger();
    saved_props_ = GlobalProperties();
  }
  void TearDown() override {
    ReplaceGlobals(saved_logger_, saved_props_);
    // The process leaves the scratch directory before deleting it, so later tests do not start in
    // a directory that is gone.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
  Logger saved_logger_;
  LoggerProperties saved_props_;
};

TEST_F(ScratchDirTest, ProgramLogWritesTheRotatingFileUnderLog) {
  // Success also means the global logger was replaced: the plain Info call below writes to the new
  // file.
  ASSERT_TRUE(StartProgramLog("kavrel-cli", "info", nullptr).ok());
  EXPECT_FALSE(fs::exists("log"));  // nothing is opened before the first record
  Info("started", {String("k", "v")});
  const std::string text = ReadFile("log/kavrel-cli.log");
  EXPECT_THAT(text, HasSubstr("] [INFO] [logger_test.cpp:"));
  EXPECT_THAT(text, HasSubstr("[started] [k=v]\n"));
  EXPECT_TRUE(Sync().ok());
  Shutdown();
}

// A directory already stands where the log file should be, and StartProgramLog must refuse it at
// once instead of failing at the first record.
TEST_F(ScratchDirTest, ProgramLogRefusesADirectoryAsTheFile) {
  fs::create_directories("log/kavrel-cli.log");
  auto st = StartProgramLog("kavrel-cli", "info", nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "can't use directory as log file name");
  // Clears the way so that the bad level is the one thing wrong with the next call.
  fs::remove_all("log");
  auto bad = StartProgramLog("kavrel-cli", "loud", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unrecognized level: \"loud\"");
}

// Runs the real program as a child with a directory blocking its log file. Without a KAVREL_CLI
// that points at an existing file the test is skipped.
TEST_F(ScratchDirTest, ProgramStopsWithStatusTwoWhenTheLogCannotBeSetUp) {
  const char* cli = std::getenv("KAVREL_CLI");
  if (cli == nullptr || !fs::exists(cli)) GTEST_SKIP() << "kavrel-cli not built";
  fs::create_directories("log/kavrel-cli.log");
  // The quotes allow for spaces in the program's path. Both output files land in the scratch
  // directory, as does the child's log path.
  const std::string cmd = std::string("\"") + cli + "\" >out.txt 2>err.txt";
  const int rc = std::system(cmd.c_str());
  // std::system returns a wait status on POSIX, so the exit code is valid just when WIFEXITED
  // holds.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 2);
  EXPECT_EQ(ReadFile("err.txt"), "init log failed, err: can't use directory as log file name\n");
  EXPECT_EQ(ReadFile("out.txt"), "");
}

// EXPECT_EXIT runs the block in a child process, and the parent then reads the files the child
// left. Status 3 marks a failed freopen, so it cannot be mistaken for the 1 expected from Fatal.
TEST_F(ScratchDirTest, FatalWritesItsRecordFlushesStdoutAndExitsWithOne) {
  EXPECT_EXIT(
      {
        if (std::freopen("stdout.txt", "w", stdout) == nullptr) std::_Exit(3);
        std::printf("printed before");  // still in stdio's buffer
        ASSERT_TRUE(StartProgramLog("kavrel-cli", "info", nullptr).ok());
        Fatal("cannot go on", {Int("code", 7)});
      },
      ::testing::ExitedWithCode(1), "");
  // The text was still in the child's stdio buffer when Fatal was called, so finding it here shows
  // that the buffer was flushed before the exit.
  EXPECT_EQ(ReadFile("stdout.txt"), "printed before");
  const std::string text = ReadFile("log/kavrel-cli.log");
  EXPECT_THAT(text, HasSubstr("] [FATAL] [logger_test.cpp:"));
  EXPECT_THAT(text, HasSubstr("[\"cannot go on\"] [code=7] [stack=\""));
}

// Panic ends the process in either mode, DPanic just with development set. The deaths happen in
// child processes, so the test itself carries on.
TEST(Logger, PanicAbortsAfterItsRecordDPanicOnlyInDevelopment) {
  auto sink = std::make_shared<MemorySink>();
  auto built = InitLoggerWithWriteSyncer(Config{}, sink);
  ASSERT_TRUE(built.ok());
  const Logger logger = built->logger;
  logger.DPanic("odd state");  // production mode: written, nothing more
  EXPECT_THAT(sink->text(), HasSubstr("[DPANIC]"));
  // In production DPanic returns to its caller, but its record is still synced to the sink at
  // once.
  EXPECT_EQ(sink->syncs(), 1);
  EXPECT_DEATH(logger.Panic("broken"), "");

  Config dev;
  dev.development = true;
  auto dev_built = InitLoggerWithWriteSyncer(dev, sink);
  ASSERT_TRUE(dev_built.ok());
  EXPECT_DEATH(dev_built->logger.DPanic("odd state"), "");
}
