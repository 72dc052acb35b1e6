// `data_flow create` and `data_flow createAndWaitFinish` run through the built
// binary against the cloud API emulator (file lists given as URLs or not at
// all; staged local lists are covered with the storage emulator).
#include <gtest/gtest.h>

#include "cmd/task_status_table.h"
#include "e2e/run_cli.h"
#include "emulator/emulator.h"

namespace kavrel::e2e {
namespace {

using emulator::Reply;

// Runs the real command line program against an in-process emulator and checks both ends of the
// exchange: what the program printed and returned, and what the emulator recorded. SetUp starts a
// new emulator and writes a config generated from it, so Create depends on SetUp having run. Tests
// script a reply or preset task states before calling Create, then read the recorded requests and
// tasks afterwards.
class DataFlowCreateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_.CliConfigYaml());
  }
  // Passes no --file-list or --task-path, so those stay unset unless a test adds them through
  // extra, which goes last on the command line.
  CliResult Create(const std::string& command, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{
        "data_flow",   command,    "--task-type", "FS_TO_ZUB",       "--bucket",
        "bkt-1250000", "--region", "ap-test",     "--filesystem-id", "fs-1",
        "--task-name", "nightly",  "-c",          config_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return box_.Run(args);
  }
  // The expected text is compared exactly, so the leading newline and the blank line at the end
  // matter; in the waiting command the status block follows directly after it.
  static std::string SuccessBlock(const std::string& task, const std::string& rid) {
    return "\nCreate data repository task successfully!\n=======================\n  Task ID: " +
           task + "\n  Task Request ID: " + rid + "\n\n";
  }
  // One text covers both a missing task id and a missing request id.
  static constexpr const char* kCreateFailed =
      "\nCreate data repository task failed!\n"
      "\nCreate data repository taskId or taskRequestId is Empty!\n";

  emulator::Emulator emu_;
  Sandbox box_;
  std::filesystem::path config_;
};

TEST_F(DataFlowCreateE2E, RequiredFlagsOnlySendEmptyPathAndLocation) {
  // The two stray words must be tolerated: the run still succeeds and neither reaches the request
  // body.
  CliResult r = Create("create", {"extra", "words"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(emu_.RequestCount(), 1u);
  const auto req = emu_.Requests()[0];
  EXPECT_EQ(req.refusal_code, "");
  EXPECT_EQ(req.HeaderValue("X-QX-Action"), "CreateDataRepositoryTask");
  // Compared as text, so key order counts, and options left out must be sent as empty strings
  // rather than dropped.
  EXPECT_EQ(req.body, R"({"TaskType":"FS_TO_ZUB","Bucket":"bkt-1250000","FileSystemId":"fs-1",)"
                      R"("TaskPath":"","TaskName":"nightly","TextLocation":""})");
  ASSERT_EQ(emu_.CreatedTasks().size(), 1u);
  EXPECT_EQ(r.out, SuccessBlock(emu_.CreatedTasks()[0].task_id, req.request_id));
  EXPECT_EQ(r.err, "");
  const std::string log = box_.LogText();
  EXPECT_NE(log.find("start to create data flow task"), std::string::npos);
  // The quotes are matched with their backslashes, as they appear in the log. Neither file-list
  // flag was given, so both values show the fallback to --bucket and --region, which the request
  // body does not reveal.
  EXPECT_NE(log.find(R"(\"FileListBucket\":\"bkt-1250000\")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(\"FileListRegion\":\"ap-test\")"), std::string::npos) << log;
}

TEST_F(DataFlowCreateE2E, UrlListsAreSentUnchanged) {
  // The second URL holds a space, which must arrive as typed and not percent-encoded.
  for (const std::string url : {"https://h.example/list.txt", "http://h.example/a b.txt"}) {
    // Without this the second pass would count two requests.
    emu_.ClearRequests();
    CliResult r = Create("create", {"--file-list", url, "--task-path", "/mnt/x"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    ASSERT_EQ(emu_.RequestCount(), 1u);
    const auto params = nlohmann::json::parse(emu_.Requests()[0].body);
    EXPECT_EQ(params["TextLocation"], url);
    EXPECT_EQ(params["TaskPath"], "/mnt/x");
  }
}

// Spells out its own arguments because Create always passes a non-empty bucket.
TEST_F(DataFlowCreateE2E, LocalListWithoutBucketIsRefusedBeforeAnyRequest) {
  // Upper-case scheme letters make a local path; with --bucket "" there is no
  // bucket to stage it in.
  CliResult r = box_.Run({"data_flow", "create", "--task-type", "ZUB_TO_FS", "--bucket", "",
                          "--region", "r", "--filesystem-id", "f", "--task-name", "n",
                          "--file-list", "HTTPS://h/list.txt", "-c", config_.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "file-list-bucket and file-list-region should be specified when a local file-list "
            "is used\n");
  EXPECT_EQ(emu_.RequestCount(), 0u);
}

TEST_F(DataFlowCreateE2E, ReplyWithoutAnIdIsAFailure) {
  // Status 200 with a task id but no request id still counts as a failure.
  emu_.Script(Reply::Json(200, R"({"Response":{"TaskId":"t-1"}})"));
  CliResult no_rid = Create("create");
  EXPECT_EQ(no_rid.exit_code, 1);
  EXPECT_EQ(no_rid.out, kCreateFailed);

  // The reverse case: a reply that lacks the task id.
  emu_.Script(Reply::Success());
  CliResult no_task = Create("create");
  EXPECT_EQ(no_task.exit_code, 1);
  EXPECT_EQ(no_task.out, kCreateFailed);
}

TEST_F(DataFlowCreateE2E, RefusedCallPrintsTheServiceError) {
  emu_.Script(Reply::ServiceError("InvalidParameter.TaskType", "bad type"));
  CliResult r = Create("create");
  EXPECT_EQ(r.exit_code, 1);
  // Searching backwards from position 0 makes this a starts-with test, leaving the rest of the
  // line open.
  EXPECT_EQ(
      r.out.rfind("[NorvaleCloudSDKError] Code=InvalidParameter.TaskType, Message=bad type", 0), 0u)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(DataFlowCreateE2E, WaitFinishPollsUntilCompleted) {
  // Each status query takes the next state: 0 keeps the program polling and 2 ends it, so one
  // creation plus two queries gives the three requests below.
  emu_.SetNewTaskStates({0, 2});
  CliResult r = Create("createAndWaitFinish");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const auto requests = emu_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string task = emu_.CreatedTasks().at(0).task_id;
  EXPECT_EQ(requests[1].body, R"({"TaskId":")" + task + R"(","FileSystemId":"fs-1"})");
  // The status block must carry the request id of the last query, not that of the creation or of
  // the first poll.
  EXPECT_EQ(r.out, SuccessBlock(task, requests[0].request_id) +
                       cmd::TaskStatusBlock(task, requests[2].request_id,
                                            "数据流通任务状态为 2, 已完成", 10, 1048576));
}

TEST_F(DataFlowCreateE2E, WaitFinishEndsWithStatusOneOnAFailedTask) {
  // State 3 is final at the first query, so there are two requests in all, and the exit status is
  // 1 although the creation itself was reported as successful.
  emu_.SetNewTaskStates({3});
  CliResult r = Create("createAndWaitFinish");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Create data repository task successfully!"), std::string::npos);
  EXPECT_NE(r.out.find("[status: 数据流通任务状态为 3, 任务失败]"), std::string::npos) << r.out;
  EXPECT_EQ(emu_.RequestCount(), 2u);
}

TEST_F(DataFlowCreateE2E, WaitFinishWithoutTaskIdDoesNotPoll) {
  emu_.Script(Reply::Success());
  CliResult r = Create("createAndWaitFinish");
  EXPECT_EQ(r.exit_code, 1);
  // This command has its own message for a missing task id, different from kCreateFailed.
  EXPECT_EQ(r.out,
            "\nCreate and query data flow task failed!\n"
            "\nCreate data flow taskId or taskResponse is Empty!\n");
  EXPECT_EQ(emu_.RequestCount(), 1u);
}

TEST_F(DataFlowCreateE2E, WaitFinishWithoutRequestIdStillPollsToTheEnd) {
  // The exit status follows the final task state, 2 giving 0 and 3 giving 1, and not the missing
  // request id.
  for (const auto& [state, exit] : {std::pair{2, 0}, std::pair{3, 1}}) {
    SCOPED_TRACE(state);
    const std::string task = "t-" + std::to_string(state);
    // The id comes from a scripted reply, not from a task the emulator created, so its state has
    // to be set by name before the run.
    emu_.SetTaskStates(task, {state});
    emu_.Script(Reply::Json(200, R"({"Response":{"TaskId":")" + task + R"("}})"));
    CliResult r = Create("createAndWaitFinish");
    EXPECT_EQ(r.exit_code, exit);
    // The failure text comes first even when the run goes on to exit with 0.
    EXPECT_EQ(r.out.rfind(kCreateFailed, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("[taskId: " + task + "]"), std::string::npos) << r.out;
    EXPECT_EQ(emu_.StatusQueries(task), 1u);
  }
}

}  // namespace
}  // namespace kavrel::e2e
