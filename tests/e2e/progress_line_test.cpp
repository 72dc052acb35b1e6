// The status line of staging and of waits, through the built binary: drawn
// on a terminal (standard error on a pseudo-terminal) or with --progress
// always, cleared before every normal output and at the end, never on
// standard output; --progress never and bad values.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "support/run_cli.h"

namespace kavrel::e2e {
namespace {

constexpr const char* kBucket = "bkt-1250000";
// A carriage return followed by the erase-to-end-of-line sequence, with no text between them: a
// frame that leaves the row blank.
constexpr std::string_view kClear = "\r\x1b[K";

// `text` without the frames of the line ("\r…\x1b[K").
std::string WithoutFrames(const std::string& text) {
  // Copies the bytes outside frames and jumps over each frame whole. "\rab\x1b[Kdone\n" gives
  // "done\n", and text made only of frames gives "".
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != '\r') {
      out += text[at++];
      continue;
    }
    const std::size_t end = text.find("\x1b[K", at);
    // A carriage return with no erase sequence after it is not a frame. The marker makes the
    // caller's comparison fail visibly instead of dropping the rest of the text.
    if (end == std::string::npos) return out + "<unterminated frame>";
    // The erase sequence is three bytes: escape, '[' and 'K'.
    at = end + 3;
  }
  return out;
}

// The size check comes first: for a shorter text the subtraction would wrap around and compare
// would throw.
bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class ProgressLineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    ASSERT_TRUE(emu_.CreateBucket(kBucket).ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_.CliConfigYaml());
    // Two parts of the automatic size (16 MiB).
    std::string list(17 * 1048576 + 5, 'a');
    // A newline every 4096 bytes makes the first line empty and the following ones 4095 letters
    // long. The file is 17825797 bytes, so one part of 16 MiB and one of 1 MiB and 5 bytes.
    for (std::size_t i = 0; i < list.size(); i += 4096) list[i] = '\n';
    box_.Write(box_.work() / "big.txt", list);
  }
  // The command stays at index 1, which BadValueIsRefusedBeforeAnyRequest uses to name a failing
  // run. Extra flags go last.
  std::vector<std::string> Args(const std::string& command, std::vector<std::string> extra) const {
    std::vector<std::string> args{
        "data_flow",   command,    "--task-type", "ZUB_TO_FS",       "--bucket",
        kBucket,       "--region", "ap-test",     "--filesystem-id", "fs-1",
        "--task-name", "t",        "-c",          config_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Asks about the task "running". A test that lets the query through has to give that task its
  // states first.
  std::vector<std::string> StatusArgs(std::vector<std::string> extra) const {
    std::vector<std::string> args{"data_flow",       "taskstatus", "--region", "ap-test",
                                  "--task-id",       "running",    "-c",       config_.string(),
                                  "--filesystem-id", "fs-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::map<std::string, std::string> Env() const {
    return {{"KAVREL_ZUB_DOMAIN", emu_.zub_domain()}, {"KAVREL_ZUB_SCHEME", "http"}};
  }

  // Declared before the sandbox and therefore destroyed after it.
  emulator::Emulator emu_;
  Sandbox box_;
  std::filesystem::path config_;
};

// What createAndWaitFinish prints on standard output when the task completes
// (the emulator's default states 0, 1, 2).
const std::regex kCreatedAndFinished(
    "\nCreate data repository task successfully!\n=======================\n"
    "  Task ID: [^\n]+\n  Task Request ID: [^\n]+\n\n"
    "Query data flow task successfully!\n=======================\n"
    "Data flow task info: \\[taskId: [^\\]]+\\], \\[requestId: [^\\]]+\\], "
    "\\[status: 数据流通任务状态为 2, 已完成\\], \\[finishedFileNumber: 20\\], "
    "\\[finishedFileCapacity: 2097152\\]\n");

// Nothing has been sent yet, so the rate and the time left are dashes. The five bytes over 17 MiB
// vanish in the rounding to 17.0.
constexpr const char* kFirstStagingFrame =
    "\rStaging file list: 0 B of 17.0 MiB, --, 0/2 parts, -- left\x1b[K";
// Only the start of a frame: it stops before the waited time, which differs from run to run.
constexpr const char* kRunningFrame =
    "\rWaiting for the task: 数据流通任务状态为 1, 进行中, finished files 10, finished capacity "
    "1048576, waited ";

TEST_F(ProgressLineE2E, TerminalShowsStagingAndWaitAndOutputStaysClean) {
  // 160 columns hold the whole running frame. On a narrow terminal it would be cut and
  // kRunningFrame not found.
  CliResult r = box_.RunWithErrorOnTerminal(
      Args("createAndWaitFinish", {"--file-list", "big.txt", "--interval", "1s"}), Env(), 160);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // regex_match has to cover all of standard output, so a single stray byte of the status line
  // there fails the test.
  EXPECT_TRUE(std::regex_match(r.out, kCreatedAndFinished)) << r.out;
  EXPECT_NE(r.err.find(kFirstStagingFrame), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(kRunningFrame), std::string::npos) << r.err;
  // Nothing but the line on standard error, and it is gone at the end.
  EXPECT_EQ(WithoutFrames(r.err), "");
  // WithoutFrames would also accept a last frame that still shows text, as such a frame ends in
  // the erase sequence too. This asks for an empty one at the end.
  EXPECT_TRUE(EndsWith(r.err, kClear)) << r.err;
  // Nothing of it in the log.
  const std::string log = box_.LogText();
  EXPECT_EQ(log.find("Staging file list"), std::string::npos);
  EXPECT_EQ(log.find("Waiting for the task"), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(ProgressLineE2E, LineIsClearedBeforeTheTimeoutNoteAndFitsANarrowTerminal) {
  // State 1 is still in progress, so the timeout is what ends this wait.
  emu_.SetTaskStates("running", {1});
  CliResult r = box_.RunWithErrorOnTerminal(
      StatusArgs({"--wait", "--timeout", "1s", "--interval", "1s"}), Env(), 40);
  // The same status the coreutils `timeout` command gives.
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_EQ(r.out, "");
  const std::string note =
      "timed out after 1s waiting for task running; last status: 数据流通任务状态为 1, 进行中\n";
  // The 39 columns the line may take end inside the status text, between
  // two of its two-column characters.
  EXPECT_NE(r.err.find("\rWaiting for the task: 数据流通任务状态\x1b[K"), std::string::npos)
      << r.err;
  // The clear must come directly before the note, or the note would be written over what is left
  // of the frame.
  EXPECT_TRUE(EndsWith(r.err, std::string(kClear) + note)) << r.err;
  EXPECT_EQ(WithoutFrames(r.err), note);
}

TEST_F(ProgressLineE2E, AlwaysDrawsWithoutATerminalAndNeverDrawsOnOne) {
  CliResult always =
      box_.Run(Args("create", {"--file-list", "big.txt", "--progress", "always"}), "", Env());
  ASSERT_EQ(always.exit_code, 0) << always.out << always.err;
  // `create` does not wait, so its output has to end after the request ID, with no status block.
  EXPECT_TRUE(
      std::regex_match(always.out, std::regex("\nCreate data repository task successfully!\n=+\n"
                                              "  Task ID: [^\n]+\n  Task Request ID: [^\n]+\n\n")))
      << always.out;
  EXPECT_NE(always.err.find(kFirstStagingFrame), std::string::npos) << always.err;
  EXPECT_EQ(WithoutFrames(always.err), "");
  EXPECT_TRUE(EndsWith(always.err, kClear));

  // The same command as in the first test, on a terminal again, so the flag alone accounts for the
  // empty standard error.
  CliResult never = box_.RunWithErrorOnTerminal(
      Args("createAndWaitFinish",
           {"--file-list", "big.txt", "--interval", "1s", "--progress", "never"}),
      Env());
  ASSERT_EQ(never.exit_code, 0) << never.out << never.err;
  EXPECT_TRUE(std::regex_match(never.out, kCreatedAndFinished)) << never.out;
  EXPECT_EQ(never.err, "");
}

TEST_F(ProgressLineE2E, BadValueIsRefusedBeforeAnyRequest) {
  // The last run has no --wait and so nothing to draw, yet the value is still checked. It also
  // covers the form with an equals sign.
  const std::vector<std::string> runs[] = {
      Args("create", {"--file-list", "big.txt", "--progress", "sometimes"}),
      Args("createAndWaitFinish", {"--progress", "sometimes"}),
      StatusArgs({"--wait", "--progress", "sometimes"}),
      StatusArgs({"--progress=sometimes"}),
  };
  for (const auto& args : runs) {
    CliResult r = box_.RunWithErrorOnTerminal(args, Env());
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(r.err, "Error: --progress must be auto, always or never, not \"sometimes\"\n");
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, so the zeros cover all four runs, for the API and for storage.
  EXPECT_EQ(emu_.RequestCount(), 0u);
  EXPECT_EQ(emu_.ZubRequestCount(), 0u);
}

}  // namespace
}  // namespace kavrel::e2e
