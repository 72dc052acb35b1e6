// `data_flow taskstatus` run through the built binary against the emulator.
#include <gtest/gtest.h>

#include "cmd/task_status_table.h"
#include "emulator/emulator.h"
#include "support/run_cli.h"

namespace kavrel::e2e {
namespace {

class TaskStatusE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_.CliConfigYaml());
  }
  // One query without --wait, so a run prints the state it finds and does not poll.
  CliResult Query(const std::string& task) {
    return box_.Run({"data_flow", "taskstatus", "--region", "ap-test", "--task-id", task,
                     "--filesystem-id", "fs-1", "-c", config_.string()});
  }
  // Counts overlapping matches too, because the search resumes one character further on: "aa"
  // occurs twice in "aaa".
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }

  emulator::Emulator emu_;
  Sandbox box_;
  std::filesystem::path config_;
};

TEST_F(TaskStatusE2E, StatesPrintTheirBlockAndSetTheExitStatus) {
  for (const cmd::TaskStateCase& c : cmd::kTaskStateCases) {
    SCOPED_TRACE(c.state);
    const std::string task = "task-" + std::to_string(c.state);
    // One step with 12 finished files and a capacity of 3456. The two numbers differ, so fields
    // printed in each other's place would show.
    emu_.SetTaskSteps(task, {{c.state, 12, 3456}});
    CliResult r = Query(task);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    // The request ID is new for each request, so it is taken from the emulator's latest record
    // before the expected block is built.
    const std::string rid = emu_.Requests().back().request_id;
    EXPECT_EQ(r.out, cmd::TaskStatusBlock(task, rid, c.text, 12, 3456));
    EXPECT_EQ(r.err, "");
  }
  // Exactly one request per state, so no state leads to a second query, not even a failed one.
  EXPECT_EQ(emu_.RequestCount(), std::size(cmd::kTaskStateCases));
  // An empty refusal code means the emulator accepted the request, its signature included.
  for (const auto& rec : emu_.Requests()) EXPECT_EQ(rec.refusal_code, "");
  const std::string log = box_.LogText();
  // Each run logs three lines with this text, whatever the state. The log gathers all runs of the
  // test.
  EXPECT_EQ(Count(log, "Query data flow task"), 3 * std::size(cmd::kTaskStateCases));
  EXPECT_NE(log.find("数据流通任务状态为 3, 任务失败"), std::string::npos);
  EXPECT_EQ(log.find(emu_.keys().front().secret_key), std::string::npos);
}

TEST_F(TaskStatusE2E, ReplyWithoutIdsPrintsFailureAndLogsTwoErrors) {
  emu_.SetTaskStates("t", {1});
  emu_.OmitTaskMembers("t", {"TaskId"});
  CliResult r = Query("t");
  // The exit status stays 0 in this case. Only the printed text and the two log messages tell of
  // the failure.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Query data flow task failed!\n");
  const std::string log = box_.LogText();
  EXPECT_NE(log.find("Query data flow task failed!"), std::string::npos);
  EXPECT_NE(log.find("Query data flow taskId or taskRequestId or taskStatus is Empty!"),
            std::string::npos);
}

TEST_F(TaskStatusE2E, ServiceAndNetworkFailures) {
  // The four failures share one emulator and one configuration file, and their order matters: the
  // unknown key replaces the good one for the runs after it, and stopping the emulator comes last
  // since nothing can be answered afterwards.
  CliResult missing = Query("no-such-task");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out.rfind("[NorvaleCloudSDKError] Code=ResourceNotFound.TaskNotFound, ", 0), 0u)
      << missing.out;

  // The body is HTML, so the failure is one of parsing, and the message quotes the reply from its
  // first character, '<'.
  emu_.Script(emulator::Reply::BadGatewayHtml());
  CliResult html = Query("x");
  EXPECT_EQ(html.exit_code, 1);
  EXPECT_EQ(html.out.rfind("[NorvaleCloudSDKError] Code=ClientError.ParseJsonError, Message=Fail "
                           "to parse json content: <",
                           0),
            0u)
      << html.out;

  // A configuration whose key the service does not know.
  box_.Write(config_, emu_.CliConfigYaml({"AKIDunknown", "k", ""}));
  CliResult refused = Query("x");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("Code=AuthFailure.SecretIdNotFound"), std::string::npos)
      << refused.out;

  emu_.Stop();
  // The configuration still holds the unknown key, but no connection is made, so the key is never
  // judged.
  CliResult down = Query("x");
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.out.rfind("[NorvaleCloudSDKError] Code=ClientError.NetworkError, Message=Fail to "
                           "get response because ",
                           0),
            0u)
      << down.out;
}

TEST_F(TaskStatusE2E, CommandLineKeyOverridesTheConfiguredOne) {
  const auto key = emu_.keys().front();
  // The right ID with a wrong secret: a signature made from the file would be refused, so success
  // proves that the flag's key was used.
  box_.Write(config_, emu_.CliConfigYaml({key.secret_id, "wrong-key", ""}));
  emu_.SetTaskStates("t", {2});
  CliResult r =
      box_.Run({"data_flow", "taskstatus", "--region", "r", "--task-id", "t", "--filesystem-id",
                "f", "-c", config_.string(), "--secret-key", key.secret_key});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("已完成"), std::string::npos);
  // The override lasts for this run only. The file keeps its own key.
  EXPECT_NE(box_.Read(config_).find("wrong-key"), std::string::npos);
}

TEST_F(TaskStatusE2E, RegionThatWouldInjectAHeaderIsRefusedBeforeSending) {
  // Sent as it is, the line break would end the region header and make "X-Injected: 1" a header of
  // its own.
  CliResult r = box_.Run({"data_flow", "taskstatus", "--region", "r\r\nX-Injected: 1", "--task-id",
                          "t", "--filesystem-id", "f", "-c", config_.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("invalid header field value for \"X-QX-Region\""), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(emu_.RequestCount(), 0u);
}

TEST_F(TaskStatusE2E, EmptyTaskIdIsSent) {
  CliResult r = box_.Run({"data_flow", "taskstatus", "--region", "r", "--task-id", "",
                          "--filesystem-id", "f", "-c", config_.string()});
  // The failure comes from the service, not from a check of the arguments: the request below was
  // sent.
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(emu_.RequestCount(), 1u);
  // The exact body shows that the empty ID is kept as an empty string instead of being left out.
  EXPECT_EQ(emu_.Requests()[0].body, R"({"TaskId":"","FileSystemId":"f"})");
}

}  // namespace
}  // namespace kavrel::e2e
