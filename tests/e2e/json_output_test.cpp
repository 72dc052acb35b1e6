// `--output json` of `data_flow create`, `createAndWaitFinish` and
// `taskstatus`, run through the built binary against the emulator: one JSON
// object on one line on standard output, every text on standard error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/task_status_table.h"
#include "emulator/emulator.h"
#include "support/run_cli.h"

namespace kavrel::e2e {
namespace {

// The one line of standard output as a JSON object (discarded when it is
// not exactly one line of JSON).
nlohmann::json OneJsonLine(const std::string& out) {
  // The first newline must also be the last character: "{}\n" has size 3 and its newline at 2, so
  // it passes, while "{}" and "{}\n{}\n" do not. Empty output is tested first because size() - 1
  // would wrap to npos, the same value find returns there.
  if (out.empty() || out.find('\n') != out.size() - 1)
    return nlohmann::json(nlohmann::json::value_t::discarded);
  // With exceptions off, bad JSON comes back as a discarded value, so the caller's comparison or
  // is_object() check fails instead of the test throwing. An array or a number parses too; ruling
  // those out is left to the callers.
  return nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
}

class JsonOutputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_.CliConfigYaml());
  }
  // The extra flags go last; BadOutputValueIsRefusedBeforeAnyRequest relies on this when it reads
  // the bad value from args.back().
  std::vector<std::string> StatusArgs(const std::string& task,
                                      std::vector<std::string> extra) const {
    std::vector<std::string> args{
        "data_flow", "taskstatus",      "--region", "ap-test", "--task-id",
        task,        "--filesystem-id", "fs-1",     "-c",      config_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::vector<std::string> CreateArgs(const char* command, std::vector<std::string> extra) const {
    std::vector<std::string> args{
        "data_flow",   command,    "--task-type", "FS_TO_ZUB",       "--bucket",
        "bkt-1250000", "--region", "ap-test",     "--filesystem-id", "fs-1",
        "--task-name", "nightly",  "-c",          config_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  emulator::Emulator emu_;
  Sandbox box_;
  std::filesystem::path config_;
};

TEST_F(JsonOutputE2E, CreatePrintsTheIdsAsOneObject) {
  CliResult r = box_.Run(CreateArgs("create", {"--output", "json"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(emu_.CreatedTasks().size(), 1u);
  // Whole objects are compared, so an extra member fails the test just as a missing one does.
  // back() belongs to this run, which has ended by now.
  const nlohmann::json expected = {{"taskId", emu_.CreatedTasks()[0].task_id},
                                   {"requestId", emu_.Requests().back().request_id}};
  EXPECT_EQ(OneJsonLine(r.out), expected) << r.out;
  EXPECT_EQ(r.err, "");
  // The argument record keeps its members.
  EXPECT_EQ(box_.LogText().find("utput"), std::string::npos);
}

TEST_F(JsonOutputE2E, TaskStatusPrintsEachStateAsOneObject) {
  for (const cmd::TaskStateCase& c : cmd::kTaskStateCases) {
    SCOPED_TRACE(c.state);
    // One task id per state keeps the scripted steps apart, as the whole loop shares one emulator.
    const std::string task = "task-" + std::to_string(c.state);
    // The 12 and 3456 must come back as finishedFileNumber and finishedCapacity.
    emu_.SetTaskSteps(task, {{c.state, 12, 3456}});
    CliResult r = box_.Run(StatusArgs(task, {"--output", "json"}));
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    const nlohmann::json expected = {
        {"taskId", task},           {"requestId", emu_.Requests().back().request_id},
        {"status", c.state},        {"statusText", std::string(c.text)},
        {"finishedFileNumber", 12}, {"finishedCapacity", 3456}};
    EXPECT_EQ(OneJsonLine(r.out), expected) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(JsonOutputE2E, MembersMissingInTheReplyAreMissingInTheObject) {
  emu_.SetTaskSteps("t", {{2, 5, 6}});
  emu_.OmitTaskMembers("t", {"FinishedFileNumber", "FinishedCapacity"});
  CliResult r = box_.Run(StatusArgs("t", {"--output", "json"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json object = OneJsonLine(r.out);
  ASSERT_TRUE(object.is_object()) << r.out;
  // A full object has six members; less the two omitted ones, taskId, requestId, status and
  // statusText remain.
  EXPECT_EQ(object.size(), 4u) << r.out;
  EXPECT_FALSE(object.contains("finishedFileNumber"));
  EXPECT_FALSE(object.contains("finishedCapacity"));

  // Without a task id there is no state to print: the failure line goes to
  // standard error and standard output stays empty.
  emu_.SetTaskStates("u", {1});
  emu_.OmitTaskMembers("u", {"TaskId"});
  CliResult bare = box_.Run(StatusArgs("u", {"--output", "json"}));
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, "Query data flow task failed!\n");
}

TEST_F(JsonOutputE2E, CreateAndWaitFinishPrintsOnlyTheFinalState) {
  // The new task reports 1 and then 2, so the command has to poll past an unfinished state. A line
  // printed for that state would make two lines, which OneJsonLine rejects.
  emu_.SetNewTaskStates({1, 2});
  CliResult r =
      box_.Run(CreateArgs("createAndWaitFinish", {"--output", "json", "--interval", "1s"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(emu_.CreatedTasks().size(), 1u);
  const nlohmann::json object = OneJsonLine(r.out);
  ASSERT_TRUE(object.is_object()) << r.out;
  EXPECT_EQ(object["taskId"], emu_.CreatedTasks()[0].task_id);
  // This is the id of the last status query, not of the create call before it.
  EXPECT_EQ(object["requestId"], emu_.Requests().back().request_id);
  EXPECT_EQ(object["status"], 2);
  EXPECT_EQ(object["statusText"], "数据流通任务状态为 2, 已完成");
  EXPECT_EQ(r.err, "");
}

struct FailureCase {
  const char* name;
  std::vector<std::string> flags;
  const char* task;
  int exit;
  std::string err_starts;
};

TEST_F(JsonOutputE2E, FailuresStayTextOnStandardErrorWithTheirStatus) {
  // State 1 is the sole scripted state, so the task does not finish and the bounded wait runs into
  // its 1s limit.
  emu_.SetTaskStates("running", {1});
  const FailureCase cases[] = {
      {.name = "service error",
       .flags = {"--output", "json"},
       .task = "no-such-task",
       .exit = 1,
       .err_starts = "[NorvaleCloudSDKError] Code=ResourceNotFound.TaskNotFound, "},
      {.name = "bounded wait times out",
       .flags = {"--output", "json", "--wait", "--timeout", "1s", "--interval", "1s"},
       .task = "running",
       .exit = 124,
       .err_starts = "timed out after 1s waiting for task running; last status: "},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = box_.Run(StatusArgs(c.task, c.flags));
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can match just at the start, which makes this a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
  }
}

TEST_F(JsonOutputE2E, BadOutputValueIsRefusedBeforeAnyRequest) {
  const std::vector<std::string> runs[] = {
      CreateArgs("create", {"--output", "yaml"}),
      CreateArgs("createAndWaitFinish", {"--output", "JSON"}),
      StatusArgs("t", {"--output", "ndjson"}),
      StatusArgs("t", {"--output="}),
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.back());
    CliResult r = box_.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // "--output=" has 9 characters, so substr(9) yields the empty value and the message ends in
    // not "". For "yaml" the cut is 0 and the whole argument is quoted.
    EXPECT_EQ(r.err, "Error: --output must be text or json, not \"" +
                         args.back().substr(args.back() == "--output=" ? 9 : 0) + "\"\n");
  }
  EXPECT_EQ(emu_.RequestCount(), 0u);
  EXPECT_EQ(emu_.ZubRequestCount(), 0u);
}

}  // namespace
}  // namespace kavrel::e2e
