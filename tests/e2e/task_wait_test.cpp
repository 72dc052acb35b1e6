// Bounded and interruptible waits for a task (`createAndWaitFinish`,
// `taskstatus --wait`) run through the built binary against the emulator:
// refused durations, a timeout, and SIGINT/SIGTERM during a wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "emulator/emulator.h"
#include "support/run_cli.h"

namespace kavrel::e2e {
namespace {

using std::chrono::steady_clock;

class TaskWaitE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_.CliConfigYaml());
    // Both the task "running" and any task created later stay in state 1, in progress. A wait in
    // these tests therefore ends by its timeout or by a signal, not because the task completes.
    emu_.SetTaskStates("running", {1});
    emu_.SetNewTaskStates({1});
  }
  std::vector<std::string> StatusArgs(std::vector<std::string> extra) const {
    std::vector<std::string> args{"data_flow",       "taskstatus", "--region", "ap-test",
                                  "--task-id",       "running",    "-c",       config_.string(),
                                  "--filesystem-id", "fs-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // FS_TO_ZUB runs here pass no file list, so nothing is staged and SetUp creates no bucket.
  std::vector<std::string> CreateArgs(std::vector<std::string> extra) const {
    std::vector<std::string> args{"data_flow",
                                  "createAndWaitFinish",
                                  "--task-type",
                                  "FS_TO_ZUB",
                                  "--bucket",
                                  "bkt-1250000",
                                  "--region",
                                  "ap-test",
                                  "--filesystem-id",
                                  "fs-1",
                                  "--task-name",
                                  "nightly",
                                  "-c",
                                  config_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  emulator::Emulator emu_;
  Sandbox box_;
  std::filesystem::path config_;
};

// One refused command line. `err_has` is a part of the expected message, not the whole of it.
struct BadFlagCase {
  const char* name;
  bool create = false;  // createAndWaitFinish, else taskstatus
  std::vector<std::string> flags;
  std::string err_has;
};

TEST_F(TaskWaitE2E, BadDurationsAreRefusedBeforeAnyRequest) {
  // "90" and "30s1m" are malformed, while "0s" and "0m" parse but fall below the one-second
  // minimum and get a different message. The overflow case has a number of about 1e20, more than
  // 64 bits can hold even before hours are turned into seconds. "--timeout=" is how an empty value
  // is passed.
  const BadFlagCase cases[] = {
      {.name = "unit missing",
       .flags = {"--wait", "--timeout", "90"},
       .err_has = "Error: --timeout: invalid duration \"90\": a number lacks its unit"},
      {.name = "unknown unit",
       .create = true,
       .flags = {"--timeout", "2d"},
       .err_has = "Error: --timeout: invalid duration \"2d\": the unit must be h, m or s"},
      {.name = "units out of order",
       .create = true,
       .flags = {"--interval", "30s1m"},
       .err_has = "Error: --interval: invalid duration \"30s1m\": units must come once each"},
      {.name = "overflow",
       .flags = {"--wait", "--timeout", "99999999999999999999h"},
       .err_has = "it is too long"},
      {.name = "empty", .create = true, .flags = {"--timeout="}, .err_has = "it is empty"},
      {.name = "zero timeout",
       .flags = {"--wait", "--timeout", "0s"},
       .err_has = "Error: --timeout must be at least 1s"},
      {.name = "interval under a second",
       .create = true,
       .flags = {"--interval", "0m"},
       .err_has = "Error: --interval must be at least 1s"},
      {.name = "bounds without --wait",
       .flags = {"--timeout", "1m"},
       .err_has = "Error: --timeout and --interval need --wait"},
  };
  for (const BadFlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = box_.Run(c.create ? CreateArgs(c.flags) : StatusArgs(c.flags));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // The first newline is also the last character, so the message is exactly one line. For empty
    // text both sides would be npos, which is why the search for `err_has` has to stand beside it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Counted after all cases: none of them may have reached the API or storage.
  EXPECT_EQ(emu_.RequestCount(), 0u);
  EXPECT_EQ(emu_.ZubRequestCount(), 0u);
}

TEST_F(TaskWaitE2E, TimeoutEndsTheWaitWithStatus124) {
  const auto started = steady_clock::now();
  CliResult r = box_.Run(StatusArgs({"--wait", "--timeout", "1s", "--interval", "1s"}));
  const auto took = steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_EQ(
      r.err,
      "timed out after 1s waiting for task running; last status: 数据流通任务状态为 1, 进行中\n");
  EXPECT_EQ(r.out, "");
  // With interval and timeout both at one second, the task is queried at the start and once more
  // when the second is up.
  EXPECT_EQ(emu_.StatusQueries("running"), 2u);
  // A loose bound that leaves room for process start on a slow machine but still catches a wait
  // that ignores its timeout.
  EXPECT_LT(took, std::chrono::seconds(5));
  const std::string log = box_.LogText();
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  // The record carries the task and its last status as separate fields, so the log can be searched
  // by task.
  EXPECT_NE(log.find("\"Wait for data flow task timed out\"] [TaskId=running] "
                     "[TaskStatus=\"数据流通任务状态为 1, 进行中\"]"),
            std::string::npos)
      << log;
}

TEST_F(TaskWaitE2E, CreateAndWaitFinishTimesOutOnTheCreatedTask) {
  CliResult r = box_.Run(CreateArgs({"--timeout", "1s", "--interval", "1s"}));
  // The task was created and its block printed, yet the exit status reports the wait.
  EXPECT_EQ(r.exit_code, 124) << r.out << r.err;
  // Fatal on failure, because the next line reads the first element. The ID is known only once the
  // emulator has created the task.
  ASSERT_EQ(emu_.CreatedTasks().size(), 1u);
  const std::string task = emu_.CreatedTasks()[0].task_id;
  EXPECT_NE(r.out.find("Create data repository task successfully!"), std::string::npos);
  EXPECT_EQ(r.err, "timed out after 1s waiting for task " + task +
                       "; last status: 数据流通任务状态为 1, 进行中\n");
  // The log's argument record keeps its members: the wait's flags are not in it.
  const std::string log = box_.LogText();
  // Shows that the argument record was written. Without it, the two absences below would prove
  // nothing.
  EXPECT_NE(log.find("start to create data flow task"), std::string::npos);
  // The first letter is left off here and in "nterval" below, so the search matches the names with
  // a capital or a small initial.
  EXPECT_EQ(log.find("imeout"), std::string::npos) << log;
  EXPECT_EQ(log.find("nterval"), std::string::npos) << log;
}

struct SignalCase {
  int signal_number;
  const char* name;
  // Decides how many requests precede the signal: two for createAndWaitFinish, the creation and
  // the first status query, and one for taskstatus.
  bool create;
  // 128 plus the signal number, as shells report it: 15 gives 143 for SIGTERM and 2 gives 130 for
  // SIGINT.
  int want_exit;
};

TEST_F(TaskWaitE2E, SignalEndsTheWaitWithinASecond) {
  const SignalCase cases[] = {
      {.signal_number = SIGTERM, .name = "SIGTERM", .create = false, .want_exit = 143},
      {.signal_number = SIGINT, .name = "SIGINT", .create = false, .want_exit = 130},
      {.signal_number = SIGTERM, .name = "SIGTERM", .create = true, .want_exit = 143},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.create ? " createAndWaitFinish" : " taskstatus"));
    // The emulator is shared by the cases, so the count must restart at zero for the request
    // checks below to hold.
    emu_.ClearRequests();
    // A long interval: only the signal can end the wait soon.
    auto started = box_.Start(c.create ? CreateArgs({"--interval", "1h"})
                                       : StatusArgs({"--wait", "--interval", "1h"}));
    BackgroundCli& cli = *started;
    // Must be fatal: kill() with 0 or a negative number would signal a process group, or every
    // process it may reach, including the test itself.
    ASSERT_GT(cli.pid(), 0);
    // The first status query is on record: the wait has begun.
    ASSERT_TRUE(emu_.WaitForRequests(c.create ? 2 : 1, std::chrono::seconds(20)));
    // Taken before the signal is sent, so the one-second limit includes its delivery.
    const auto sent = steady_clock::now();
    ASSERT_EQ(kill(cli.pid(), c.signal_number), 0);
    // Waits longer than the one second allowed below, so a slow exit is still collected and then
    // reported as too slow.
    EXPECT_EQ(cli.WaitForExit(std::chrono::seconds(5)), c.want_exit);
    EXPECT_LT(steady_clock::now() - sent, std::chrono::seconds(1));
    // Read after the exit, when the process can add nothing more.
    const std::string err = cli.Err();
    EXPECT_NE(err.find(std::string(" on ") + c.name + "; the task itself goes on\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    // No request after the signal: the task is left alone.
    EXPECT_EQ(emu_.RequestCount(), c.create ? 2u : 1u);
  }
}

}  // namespace
}  // namespace kavrel::e2e
