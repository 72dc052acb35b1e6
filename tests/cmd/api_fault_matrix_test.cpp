// The cloud API fault table (tests/kavra/api_fault_cases.h) run through the
// commands' operations over real HTTP against the emulator:
//   - each operation once (fresh client, fresh connection), which prints the
//     error's text and fails;
//   - for the status query, polling: a good poll, a 2-second pause, then the
//     fault on the poll's kept connection.
// Each run must end within a bound, after exactly the expected number of
// requests as counted by the emulator, print the error's text and a line
// break, nothing else, and must not show a secret. The same table run
// through the client alone is in tests/kavra/api_fault_matrix_test.cpp.
#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "cmd/data_flow_create.h"
#include "cmd/data_flow_query_status.h"
#include "cmd/finish.h"
#include "emulator/emulator.h"
#include "kavra/api_fault_cases.h"
#include "session/session.h"
#include "support/recording_sleeper.h"

namespace kavrel::cmd {
namespace {

using namespace std::chrono_literals;
using api_faults::FaultCase;
using api_faults::kKey;
using api_faults::Outcome;
using emulator::Reply;
using testing_support::RecordingSleeper;

class ApiFaultMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = api_faults::NewEmulator();
    ASSERT_TRUE(emu_->Start().ok());
    session_.loaded.config.base = {kKey.secret_id, kKey.secret_key, kKey.token, "http",
                                   emu_->endpoint()};
    emu_->SetTaskStates("t-1", {1});
  }

  struct Run {
    std::string output;  // what the operation printed
    int exit = -1;       // the operation's exit status
    std::size_t attempts = 0;
    std::chrono::steady_clock::duration took{};
  };

  void Queue(const FaultCase& c) {
    for (const auto& [reply, times] : c.script) emu_->Script(reply, times);
  }

  // Ends every run: scripts left over are dropped and the clock put right.
  void Reset() {
    emu_->ClearScripts();
    emu_->SetClockOffset(0s);
  }

  // What an operation printed for a failed call: the error's text and a line
  // break, nothing else.
  void ExpectPrinted(const Run& r, const Outcome& o, std::size_t extra_attempts,
                     const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_LT(r.took, api_faults::kBound);
    EXPECT_EQ(r.attempts, o.attempts + extra_attempts);
    EXPECT_EQ(r.exit, 1);
    const std::string head =
        o.code == "plain" ? o.message
                          : "[NorvaleCloudSDKError] Code=" + o.code + ", Message=" + o.message;
    EXPECT_TRUE(r.output.starts_with(head)) << r.output;
    EXPECT_TRUE(r.output.ends_with("\n")) << r.output;
    for (const auto& s : api_faults::SecretsSeen(*emu_)) {
      EXPECT_EQ(r.output.find(s), std::string::npos) << "output shows " << s << ":\n" << r.output;
    }
  }

  static std::chrono::milliseconds DeadlineOf(const FaultCase& c) {
    return c.stalls ? api_faults::kDeadline : api_faults::kGenerous;
  }

  // Runs the whole matrix through one operation; `op_run(poll, deadline)`
  // runs it once and returns its exit status and what it printed.
  template <class OpRun>
  void RunMatrix(const Reply& ok, OpRun op_run) {
    for (const FaultCase& c : api_faults::Matrix(ok)) {
      SCOPED_TRACE(c.name);
      Queue(c);
      emu_->SetClockOffset(c.clock_skew);
      const std::size_t before = emu_->RequestCount();
      Run r;
      const auto start = std::chrono::steady_clock::now();
      std::tie(r.exit, r.output) = op_run(false, DeadlineOf(c));
      r.took = std::chrono::steady_clock::now() - start;
      r.attempts = emu_->RequestCount() - before;
      Reset();
      ExpectPrinted(r, c.program, 0, "operation");
    }
  }

  std::unique_ptr<emulator::Emulator> emu_;
  session::Session session_;
};

TEST_F(ApiFaultMatrixTest, CreateDataRepositoryTask) {
  auto op_run = [this](bool, std::chrono::milliseconds deadline) {
    CreateDataFlowTaskArgs args;
    args.task_type = "FS_TO_ZUB";
    args.bucket = "b";
    args.file_system_id = "fs-1";
    args.task_name = "n";
    args.region = "ap-test";
    std::ostringstream out;
    session_.console.out = &out;
    CreateDataFlowTaskOp op(session_, args);
    op.SetRequestTimeout(deadline);
    const int exit = Finish(session_.console, op.Run());
    return std::make_pair(exit, out.str());
  };
  RunMatrix(api_faults::CreateTaskSuccess(), op_run);
}

TEST_F(ApiFaultMatrixTest, DescribeDataRepositoryTaskStatus) {
  auto sleeper = std::make_shared<RecordingSleeper>();
  auto op_run = [&](bool poll, std::chrono::milliseconds deadline) {
    QueryDataFlowTaskStatusArgs args{"t-1", "fs-1", "ap-test"};
    std::ostringstream out;
    session_.console.out = &out;
    session_.sleeper = sleeper;
    QueryDataRepositoryTaskStatusOp op(session_, args);
    op.SetRequestTimeout(deadline);
    const int exit = Finish(session_.console, poll ? op.PollUntilDone() : op.QueryOnce());
    return std::make_pair(exit, out.str());
  };
  RunMatrix(api_faults::TaskStatusSuccess(), op_run);

  // Polling: a good poll (state 1, nothing printed), the 2-second pause, then
  // the fault on the connection the first poll left open.
  for (const FaultCase& c : api_faults::Matrix(api_faults::TaskStatusSuccess())) {
    SCOPED_TRACE(c.name);
    sleeper->waits.clear();
    emu_->Script(Reply::Process());
    Queue(c);
    const std::size_t before = emu_->RequestCount();
    Run r;
    const auto start = std::chrono::steady_clock::now();
    // The skew starts with the second poll: the pause is not waited, so set
    // it up front and let the first poll through unchecked instead.
    if (c.clock_skew.count() != 0) {
      emu_->ClearScripts();
      emu_->Script(Reply::Success({{"TaskId", "t-1"}, {"Status", 1}}));
      emu_->SetClockOffset(c.clock_skew);
    }
    std::tie(r.exit, r.output) = op_run(true, DeadlineOf(c));
    r.took = std::chrono::steady_clock::now() - start;
    r.attempts = emu_->RequestCount() - before;
    Reset();
    ExpectPrinted(r, c.program, 1, "polling");
    EXPECT_EQ(sleeper->waits, std::vector<std::chrono::nanoseconds>{2s});
  }
}

}  // namespace
}  // namespace kavrel::cmd
