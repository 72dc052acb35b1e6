// Waiting for a task's end in process, against the emulator, on a clock that
// moves only when the wait pauses: --timeout, --interval, queries tried again
// within a timeout, and a wait cut short by a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "cmd/data_flow_query_status.h"
#include "cmd/finish.h"
#include "emulator/emulator.h"
#include "log/config.h"
#include "log/log.h"
#include "log/test_util.h"

namespace kavrel::cmd {
namespace {

using emulator::Fault;
using emulator::Reply;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Wall time that moves only when the sleeper pauses.
class SteppedClock final : public platform::Clock {
 public:
  // The lock lets the time be read on one thread while a pause moves it on another.
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Advance(nanoseconds by) {
    std::lock_guard<std::mutex> lock(mu_);
    // The cast is needed because the system clock's own unit may be coarser than a nanosecond, and
    // such a narrowing is not done implicitly.
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }

 private:
  mutable std::mutex mu_;
  // The starting point is arbitrary; the cases depend on how far the clock moves, not on the date.
  std::chrono::system_clock::time_point now_{std::chrono::hours(500000)};
};

// Records each pause and moves the clock by it; when told, a signal "arrives"
// during pause number `signal_at` (counted from 1): the pause ends early with
// the cancelled context's error and the interruption hook names the signal.
class SteppingSleeper final : public platform::Sleeper {
 public:
  explicit SteppingSleeper(std::shared_ptr<SteppedClock> clock) : clock_(std::move(clock)) {}

  // A completed pause moves the clock by its full length, while an interrupted one leaves it where
  // it was. Both are recorded, so the waits list also shows the pause that was cut short. The
  // result is the context's error, which is success as long as nothing has cancelled it.
  platform::Status Sleep(const platform::Context& context, nanoseconds duration) override {
    waits.push_back(duration);
    // The pause has been added to the list already, so its size is the number of the current
    // pause, starting at 1. Zero therefore never matches and means no signal.
    if (signal_at != 0 && waits.size() == signal_at) {
      // The number is stored before cancelling, so it is in place for the interruption hook by the
      // time the wait sees the cancelled context.
      signal_number = SIGTERM;
      cancel();
      return context.Err();
    }
    clock_->Advance(duration);
    return context.Err();
  }

  std::vector<nanoseconds> waits;
  std::size_t signal_at = 0;
  int signal_number = 0;
  // Must be set before a pause is interrupted, since calling an empty std::function throws.
  std::function<void()> cancel;

 private:
  std::shared_ptr<SteppedClock> clock_;
};

constexpr const char* kRunning = "数据流通任务状态为 1, 进行中";

// One wait scenario. The defaults describe a task that keeps running, with a 2-second interval and
// no timeout, so a row names what differs from that. Its fields must follow the declaration order,
// as designated initializers require.
struct WaitCase {
  const char* name;
  std::vector<Reply> before = {};  // scripted replies ahead of the task's states
  std::vector<std::int64_t> states = {1};
  std::optional<seconds> timeout = std::nullopt;
  // The timeout as the user typed it. The message on standard error repeats this text, which is
  // why it is kept beside the parsed value.
  const char* timeout_text = "";
  seconds interval = seconds(2);
  std::size_t signal_at = 0;
  int want_exit = 0;
  std::vector<nanoseconds> want_waits = {};
  std::string want_err = "";      // standard error, exactly
  std::string want_out_has = "";  // a part of standard output ("" : empty)
  int want_retry_warns = 0;       // "Query data flow task failed, trying again"
  bool want_timeout_warn = false;
};

std::vector<WaitCase> WaitCases() {
  // Timeouts traced: with 5 s and a 2 s interval, queries fall at 0, 2, 4 and 5 s, so the pauses
  // are 2, 2 and 1. With 4 s the third query falls exactly on the deadline and still counts, so
  // its failed state decides the exit status. With 3 s of bad gateways, queries at 0, 2 and 3 s
  // give three retry warnings and then one timeout warning.
  return {
      {.name = "interval is the pause between queries",
       .states = {0, 1, 1, 2},
       .interval = seconds(7),
       .want_waits = {seconds(7), seconds(7), seconds(7)},
       .want_out_has = "数据流通任务状态为 2, 已完成"},
      {.name = "timeout before the end: the last pause is cut to the time left",
       .timeout = seconds(5),
       .timeout_text = "5s",
       .want_exit = kWaitTimedOutExitStatus,
       .want_waits = {seconds(2), seconds(2), seconds(1)},
       .want_err =
           std::string("timed out after 5s waiting for task t; last status: ") + kRunning + "\n",
       .want_timeout_warn = true},
      {.name = "a task that ends at the last query is not timed out",
       .states = {1, 1, 3},
       .timeout = seconds(4),
       .timeout_text = "4s",
       .want_exit = 1,
       .want_waits = {seconds(2), seconds(2)},
       .want_out_has = "任务失败"},
      {.name = "5xx replies are asked again within the timeout",
       .before = {Reply::BadGatewayHtml(),
                  Reply::ServiceError("InternalError", "x").WithStatus(503)},
       .states = {2},
       .timeout = seconds(60),
       .timeout_text = "1m",
       .interval = seconds(3),
       .want_waits = {seconds(3), seconds(3)},
       .want_out_has = "已完成",
       .want_retry_warns = 2},
      {.name = "a dropped connection is asked again within the timeout",
       .before = {Fault::Drop()},
       .states = {2},
       .timeout = seconds(60),
       .timeout_text = "60s",
       .want_waits = {seconds(2)},
       .want_out_has = "已完成",
       .want_retry_warns = 1},
      {.name = "failing until the timeout: the last status is unknown",
       .before = {Reply::BadGatewayHtml(), Reply::BadGatewayHtml(), Reply::BadGatewayHtml()},
       .timeout = seconds(3),
       .timeout_text = "3s",
       .want_exit = kWaitTimedOutExitStatus,
       .want_waits = {seconds(2), seconds(1)},
       .want_err = "timed out after 3s waiting for task t; last status: unknown\n",
       .want_retry_warns = 3,
       .want_timeout_warn = true},
      {.name = "without a timeout a 5xx ends the wait as a failure",
       .before = {Reply::BadGatewayHtml()},
       .want_exit = 1,
       .want_out_has = "502 Bad Gateway"},
      {.name = "a service error is not asked again even within a timeout",
       .before = {Reply::ServiceError("ResourceNotFound.TaskNotFound", "no such task")},
       .timeout = seconds(60),
       .timeout_text = "60s",
       .want_exit = 1,
       .want_out_has = "ResourceNotFound.TaskNotFound"},
      {.name = "a 4xx is not asked again even within a timeout",
       .before = {Reply::Empty(404)},
       .timeout = seconds(60),
       .timeout_text = "60s",
       .want_exit = 1,
       .want_out_has = "ClientError.ParseJsonError"},
      {.name = "a signal during a pause ends the wait with 128 + its number",
       .timeout = seconds(60),
       .timeout_text = "60s",
       .signal_at = 2,
       .want_exit = 128 + SIGTERM,
       .want_waits = {seconds(2), seconds(2)},
       .want_err = "stopped waiting for task t on SIGTERM; the task itself goes on\n"},
  };
}

// Holds what the rows share: the emulator, the session and both output streams. The clock, sleeper
// and log sink are made anew for each row in the test body.
class TaskWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    const auto key = emu_.keys().front();
    session_.loaded.config.base = {key.secret_id, key.secret_key, "", "http", emu_.endpoint()};
    session_.console.out = &out_;
    session_.console.err = &err_;
    // The test replaces the process-wide logger, so the current one is kept here and put back in
    // TearDown, which runs even when an assertion has stopped the test body early.
    saved_logger_ = log::GlobalLogger();
    saved_props_ = log::GlobalProperties();
  }
  void TearDown() override { log::ReplaceGlobals(saved_logger_, saved_props_); }

  emulator::Emulator emu_;
  session::Session session_;
  std::ostringstream out_;
  std::ostringstream err_;
  log::Logger saved_logger_;
  log::LoggerProperties saved_props_;
};

// Counts occurrences of a text. The search resumes one character after each hit, so overlapping
// matches count too: "aa" occurs twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(TaskWaitTest, WaitCases) {
  for (const WaitCase& c : WaitCases()) {
    SCOPED_TRACE(c.name);
    // A new in-memory sink for each row makes the warning counts below cover that row's messages
    // alone.
    auto sink = std::make_shared<log::testing::MemorySink>();
    auto built = log::InitLoggerWithWriteSyncer(log::Config{}, sink);
    ASSERT_TRUE(built.ok());
    log::ReplaceGlobals(built->logger, built->props);
    auto clock = std::make_shared<SteppedClock>();
    // The sleeper moves the same clock that the session reads. Pauses are thus the one source of
    // passing time, and the deadline is met to the second without real waiting.
    auto sleeper = std::make_shared<SteppingSleeper>(clock);
    session_.clock = clock;
    session_.sleeper = sleeper;
    out_.str("");
    err_.str("");
    // Leftovers of the previous row are dropped first: unused scripted replies would be served to
    // this one, and old requests would spoil its request count.
    emu_.ClearScripts();
    for (const Reply& r : c.before) emu_.Script(r);
    emu_.SetTaskStates("t", c.states);
    emu_.ClearRequests();

    QueryDataFlowTaskStatusArgs args{"t", "fs-1", "ap-test"};
    QueryDataRepositoryTaskStatusOp op(session_, args);
    op.SetWaitOptions(
        {.timeout = c.timeout, .timeout_text = c.timeout_text, .interval = c.interval});
    auto [context, cancel] = platform::Context::WithCancel(platform::Context::Background());
    op.SetContext(context);
    // Queries and pauses get the same context here, although the operation takes them separately.
    op.SetQueryContext(context);
    sleeper->signal_at = c.signal_at;
    sleeper->cancel = cancel;
    // The hook captures a plain pointer, which stays valid because the shared pointer in this
    // scope outlives the operation. It yields 0 until a pause has been interrupted.
    op.SetInterruption([s = sleeper.get()] { return s->signal_number; });

    EXPECT_EQ(Finish(session_.console, op.PollUntilDone()), c.want_exit);
    EXPECT_EQ(sleeper->waits, c.want_waits);
    EXPECT_EQ(err_.str(), c.want_err);
    // An empty expectation means nothing at all may be printed, as in the timeout and signal rows,
    // whose text belongs on standard error.
    if (c.want_out_has.empty()) {
      EXPECT_EQ(out_.str(), "");
    } else {
      EXPECT_NE(out_.str().find(c.want_out_has), std::string::npos) << out_.str();
    }
    const std::string log_text = sink->text();
    // Retries, the timeout and the signal each account for their own warnings. In the row that
    // fails until its timeout that makes 3 + 1 + 0 = 4.
    EXPECT_EQ(Count(log_text, "[WARN] [data_flow_query_status.cpp"),
              c.want_retry_warns + (c.want_timeout_warn ? 1 : 0) + (c.signal_at != 0 ? 1 : 0))
        << log_text;
    EXPECT_EQ(Count(log_text, "\"Query data flow task failed, trying again\"] [TaskId=t]"),
              static_cast<std::size_t>(c.want_retry_warns))
        << log_text;
    if (c.want_timeout_warn) {
      EXPECT_NE(log_text.find("[WARN]"), std::string::npos);
      EXPECT_NE(log_text.find(std::string("\"Wait for data flow task timed out\"] [TaskId=t] "
                                          "[TaskStatus=")),
                std::string::npos)
          << log_text;
    }
    // Every query but the last was followed by one pause.
    EXPECT_EQ(emu_.RequestCount(), sleeper->waits.size() + (c.signal_at != 0 ? 0 : 1));
  }
}

}  // namespace
}  // namespace kavrel::cmd
