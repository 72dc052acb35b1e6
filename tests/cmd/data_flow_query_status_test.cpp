// The task status operation in process, against the emulator, with the 2-second
// pauses recorded instead of waited.
#include "cmd/data_flow_query_status.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/finish.h"
#include "cmd/task_status_table.h"
#include "emulator/emulator.h"
#include "support/recording_sleeper.h"

namespace kavrel::cmd {
namespace {

using emulator::Fault;
using emulator::Reply;

using testing_support::RecordingSleeper;

// Gives each test its own emulator, session and recorded sleeper. The operation's output and the
// failure text from Finish both go to out_, so a test can compare everything the user would see on
// standard output.
class TaskStatusOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    const auto key = emu_.keys().front();
    session_.loaded.config.base = {key.secret_id, key.secret_key, "", "http", emu_.endpoint()};
    // The fixture and the session hold the same sleeper, so the test can read the recorded pauses
    // after the operation has ended.
    sleeper_ = std::make_shared<RecordingSleeper>();
    session_.sleeper = sleeper_;
    session_.console.out = &out_;
  }

  // Runs a new operation against the shared session and returns the exit status Finish derives
  // from its outcome. Output piles up in out_ across calls, so a test that runs twice clears it in
  // between.
  int Run(const std::string& task, bool poll,
          platform::Context context = platform::Context::Background()) {
    args_ = {task, "fs-1", "ap-test"};
    QueryDataRepositoryTaskStatusOp op(session_, args_);
    op.SetContext(std::move(context));
    return Finish(session_.console, poll ? op.PollUntilDone() : op.QueryOnce());
  }

  emulator::Emulator emu_;
  session::Session session_;
  QueryDataFlowTaskStatusArgs args_;
  std::shared_ptr<RecordingSleeper> sleeper_;
  std::ostringstream out_;
};

TEST_F(TaskStatusOpTest, OneShotStatesAndExitStatuses) {
  for (const TaskStateCase& c : kTaskStateCases) {
    const std::string task = "t-" + std::to_string(c.state);
    emu_.SetTaskSteps(task, {{c.state, 5, 6}});
    out_.str("");
    EXPECT_EQ(Run(task, false), c.exit) << c.state;
    // The request id is read back from the emulator after the run because the expected block must
    // quote the id of that very call.
    const std::string rid = emu_.Requests().back().request_id;
    EXPECT_EQ(out_.str(), TaskStatusBlock(task, rid, c.text, 5, 6));
  }
  EXPECT_TRUE(sleeper_->waits.empty());
  // This relies on the last row of kTaskStateCases being state 7: the loop leaves the request for
  // task t-7 as the newest one.
  EXPECT_EQ(emu_.Requests().back().body, R"({"TaskId":"t-7","FileSystemId":"fs-1"})");
}

TEST_F(TaskStatusOpTest, PollingPrintsOnlyTheFinalBlock) {
  // Four steps take four queries, with a pause between neighbours: 4 - 1 = 3 pauses of 2 seconds.
  // The counters differ at each step, so the expected 3 and 30 can come from the final reply
  // alone.
  emu_.SetTaskSteps("t", {{0, 0, 0}, {1, 1, 10}, {1, 2, 20}, {2, 3, 30}});
  EXPECT_EQ(Run("t", true), 0);
  EXPECT_EQ(emu_.StatusQueries("t"), 4u);
  EXPECT_EQ(out_.str(), TaskStatusBlock("t", emu_.Requests().back().request_id,
                                        "数据流通任务状态为 2, 已完成", 3, 30));
  EXPECT_EQ(sleeper_->waits, std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(2)));

  emu_.SetTaskStates("f", {1, 3});
  out_.str("");
  EXPECT_EQ(Run("f", true), 1);
  EXPECT_NE(out_.str().find("任务失败"), std::string::npos);
}

// The context is already cancelled when polling begins, yet one query goes out: cancellation takes
// effect at the pause, which is recorded and then ends the run with the context's error.
TEST_F(TaskStatusOpTest, CancelledPauseEndsPollingAsAFailure) {
  emu_.SetTaskStates("t", {1, 1, 2});
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  cancel();
  EXPECT_EQ(Run("t", true, ctx), 1);
  EXPECT_EQ(emu_.StatusQueries("t"), 1u);
  EXPECT_EQ(sleeper_->waits.size(), 1u);
  EXPECT_EQ(out_.str(), "context canceled\n");
}

TEST_F(TaskStatusOpTest, ReplyWithoutStatusIsAskedAgain) {
  emu_.SetTaskStates("t", {1});
  // Two replies without a status come ahead of the task's own state, so even a one-shot query
  // needs 2 + 1 = 3 requests, with a pause after each incomplete reply.
  emu_.Script(Reply::Success({{"TaskId", "t"}}), 2);
  EXPECT_EQ(Run("t", false), 0);
  EXPECT_EQ(emu_.RequestCount(), 3u);
  EXPECT_EQ(sleeper_->waits.size(), 2u);
  EXPECT_NE(out_.str().find("进行中"), std::string::npos);
}

TEST_F(TaskStatusOpTest, IncompleteReplies) {
  // Status present but no request id: the failure line, exit status by state.
  emu_.SetTaskStates("t", {3});
  emu_.OmitTaskMembers("t", {"RequestId"});
  EXPECT_EQ(Run("t", false), 1);
  EXPECT_EQ(out_.str(), "Query data flow task failed!\n");

  // Counters missing: shown as 0.
  emu_.SetTaskStates("c", {2});
  emu_.OmitTaskMembers("c", {"FinishedFileNumber", "FinishedCapacity"});
  out_.str("");
  EXPECT_EQ(Run("c", false), 0);
  EXPECT_NE(out_.str().find("[finishedFileNumber: 0], [finishedFileCapacity: 0]"),
            std::string::npos);
}

// No steps are set for this task, so the emulator answers with its not-found error. The dropped
// connection further down also ends polling at once, because no wait timeout is set; its text is
// compared by prefix since the rest is the transport's own wording.
TEST_F(TaskStatusOpTest, FailedCallPrintsItsTextAndFails) {
  EXPECT_EQ(Run("nope", false), 1);
  const std::string rid = emu_.Requests().back().request_id;
  EXPECT_EQ(out_.str(),
            "[NorvaleCloudSDKError] Code=ResourceNotFound.TaskNotFound, Message=The "
            "task nope does not exist., RequestId=" +
                rid + "\n");
  emu_.Script(Fault::Drop());
  out_.str("");
  EXPECT_EQ(Run("nope", true), 1);
  EXPECT_TRUE(
      out_.str().starts_with("[NorvaleCloudSDKError] Code=ClientError.NetworkError, Message=Fail "
                             "to get response because "));
}

}  // namespace
}  // namespace kavrel::cmd
