/*
 * Asks for the state of a data-flow task, once or until the task ends. QueryStatus makes a single
 * request; QueryUntilStatusKnown repeats it while the reply has no status, and PollUntilDone until
 * the task ends, the timeout passes, a signal arrives or a query fails for good. Both loops run on
 * RunWithRetries, where an attempt returning kNotFound means "go on" and any other error means
 * "stop". WaitForTaskEnd ties the polling to signals and must install its contexts before the
 * first query. PrintReply and LogReply then report the reply they are given.
 */
#include "cmd/data_flow_query_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <string_view>

#include "cmd/finish.h"
#include "cmd/progress_meters.h"
#include "log/log.h"
#include "platform/json_text.h"
#include "platform/redact.h"
#include "platform/retry.h"
#include "platform/signal_watch.h"
#include "session/clients.h"

namespace kavrel::cmd {
namespace {

// Paces QueryUntilStatusKnown only; PollUntilDone pauses for wait_.interval.
constexpr std::chrono::seconds kPollInterval{2};

// Stricter than the two loops, which settle for a status: a reply with a status but no request id
// ends a loop, yet is printed and logged as a failure.
bool Complete(const kavra::v20220519::DescribeDataRepositoryTaskStatusResponse* reply) {
  return reply != nullptr && reply->response && reply->response->status &&
         reply->response->request_id && reply->response->task_id;
}

// These two states end a wait; any other value, listed in TaskStatusText or not, keeps it polling.
constexpr std::int64_t kTaskCompleted = 2;
constexpr std::int64_t kTaskFailed = 3;

// Shows a wait on a status line while it lives; the line is hidden before
// the wait's outcome is printed.
class WaitShown {
 public:
  explicit WaitShown(progress::TerminalLine* line) : line_(line) {
    if (line_ == nullptr) return;
    meter_ = std::make_shared<WaitMeter>(SteadyClockNow());
    // The source holds its own share of the meter, so the meter stays valid for the line whatever
    // happens to this object's pointer.
    line_->SetSource([meter = meter_] { return meter->Line(); });
  }
  ~WaitShown() {
    if (line_ != nullptr) line_->SetSource(nullptr);
  }
  WaitShown(const WaitShown&) = delete;
  WaitShown& operator=(const WaitShown&) = delete;

  void Update(const kavra::v20220519::DescribeDataRepositoryTaskStatusResponseParams& r) {
    // The meter exists only when there is a line, so without one an update does nothing.
    if (meter_) {
      meter_->Update(TaskStatusText(r.status.value_or(0)), r.finished_file_number,
                     r.finished_capacity);
    }
  }

 private:
  progress::TerminalLine* line_;
  std::shared_ptr<WaitMeter> meter_;
};

// Ends the attempts of a wait (any kind but the one that goes on).
platform::Error StopWaiting() {
  // The kind is what counts, since the retry rule goes on for kNotFound alone. The real reason is
  // left in call_error or timed_out, or is the signal itself.
  return platform::Error(platform::ErrorKind::kUnknown, "the wait is over");
}

}  // namespace

// Counts that are absent are left out, whereas the text block prints them as 0. With a file count
// of 3 and no capacity, the object ends in "finishedFileNumber":3. Missing ids become empty texts
// and a missing status 0.
std::string TaskStateJson(const kavra::v20220519::DescribeDataRepositoryTaskStatusResponseParams& r,
                          const platform::Redactor& secrets) {
  std::string line = "{\"taskId\":";
  platform::AppendJsonString(line, secrets.Scrub(r.task_id.value_or("")));
  line += ",\"requestId\":";
  platform::AppendJsonString(line, secrets.Scrub(r.request_id.value_or("")));
  const std::int64_t status = r.status.value_or(0);
  line += fmt::format(",\"status\":{},\"statusText\":", status);
  platform::AppendJsonString(line, TaskStatusText(status));
  if (r.finished_file_number)
    line += fmt::format(",\"finishedFileNumber\":{}", *r.finished_file_number);
  if (r.finished_capacity) line += fmt::format(",\"finishedCapacity\":{}", *r.finished_capacity);
  line += "}\n";
  return line;
}

// Passes each exchange to the transport below and notes whether it failed in
// a way that may pass when the query is made again.
class QueryDataRepositoryTaskStatusOp::ExchangeWatch final : public platform::HttpTransport {
 public:
  // The record is shared with the operation, which clears it before each query and reads it after
  // a failed one.
  ExchangeWatch(std::shared_ptr<platform::HttpTransport> inner, std::shared_ptr<LastExchange> last)
      : inner_(std::move(inner)), last_(std::move(last)) {}

  platform::Result<platform::HttpResponse> RoundTrip(
      const platform::HttpRequest& request, const platform::CallOptions& options) override {
    auto reply = inner_->RoundTrip(request, options);
    // Set when no reply came, when the status is 500 or more, or when the body had an error. A 503
    // sets it; a 404 with an intact body clears it. Of several exchanges in one query, the last
    // decides.
    last_->may_pass_later =
        !reply.ok() || reply->status_code >= 500 || reply->body_error.has_value();
    return reply;
  }
  bool SupportsProxy() const override { return inner_->SupportsProxy(); }

 private:
  std::shared_ptr<platform::HttpTransport> inner_;
  std::shared_ptr<LastExchange> last_;
};

std::string TaskStatusText(std::int64_t status) {
  switch (status) {
    case 0:
      return "数据流通任务状态为 0, 初始化";
    case 1:
      return "数据流通任务状态为 1, 进行中";
    case 2:
      return "数据流通任务状态为 2, 已完成";
    case 3:
      return "数据流通任务状态为 3, 任务失败";
    // Not an error: an unlisted state gets one common text without its number, which TaskStateJson
    // still writes beside it.
    default:
      return "其他状态";
  }
}

QueryDataRepositoryTaskStatusOp::QueryDataRepositoryTaskStatusOp(session::Session& session,
                                                                 QueryDataFlowTaskStatusArgs& args)
    : session_(session), args_(args) {}

platform::Result<std::unique_ptr<QueryDataRepositoryTaskStatusOp::Reply>>
QueryDataRepositoryTaskStatusOp::QueryStatus() {
  // One client for every query of this operation: its transport keeps the
  // connection open between polls when the service allows it.
  if (!client_) {
    KAVREL_ASSIGN_OR_RETURN(client_, session::NewApiClient(session_, args_.region));
    // The request timeout and the watching of exchanges are applied only while the client is
    // built, so they have to be set before the first query.
    if (timeout_) client_->WithRequestTimeout(*timeout_);
    // Only a wait with a timeout lives through passing failures, so only then is the record
    // needed; otherwise last_exchange_ stays null.
    if (wait_.timeout) {
      last_exchange_ = std::make_shared<LastExchange>();
      client_->WithHttpTransport(std::make_shared<ExchangeWatch>(
          session_.transport ? session_.transport : platform::NewCurlTransport(), last_exchange_));
    }
  }
  // Without this, a query that fails before any exchange would inherit the mark of the one before
  // it.
  if (last_exchange_) last_exchange_->may_pass_later = false;
  auto request = kavra::v20220519::NewDescribeDataRepositoryTaskStatusRequest();
  request->task_id = args_.task_id;
  request->file_system_id = args_.file_system_id;
  auto result = client_->DescribeDataRepositoryTaskStatusWithContext(query_context_, request.get());
  if (!result.status.ok()) return result.status.error();
  return std::move(result.response);
}

platform::Result<std::unique_ptr<QueryDataRepositoryTaskStatusOp::Reply>>
QueryDataRepositoryTaskStatusOp::QueryUntilStatusKnown() {
  // The service may have no state for the task yet: ask again after the poll
  // interval for as long as that lasts. Any failure ends the queries.
  platform::RetryPolicy policy(std::numeric_limits<int>::max());
  // The attempt limit is the largest int, about 136 years of 2-second pauses, so in practice the
  // answers or the context end the loop.
  policy.WithPause(kPollInterval).RetryIf([](const platform::Error& error) {
    return error.kind() == platform::ErrorKind::kNotFound;
  });
  std::unique_ptr<Reply> answer;
  std::optional<platform::Error> call_error;
  const platform::RetryOutcome outcome =
      platform::RunWithRetries(context_, *session_.sleeper, policy, [&](int) -> platform::Status {
        auto reply = QueryStatus();
        if (!reply.ok()) {
          // Kept unchanged for the caller, because the error handed to the loop has its kind
          // replaced.
          call_error = reply.error();
          // Never taken for the task's missing state.
          return reply.error().WithKind(platform::ErrorKind::kUnknown);
        }
        if (*reply && (*reply)->response && (*reply)->response->status) {
          answer = std::move(*reply);
          return platform::Status::Ok();
        }
        return platform::Error(platform::ErrorKind::kNotFound, "the task has no status yet");
      });
  // An error from a query outranks one from a pause, which is looked at only when no query failed.
  if (outcome.ok()) return answer;
  if (call_error) return *call_error;
  if (outcome.pause_error) {
    return config::ShownOn(config::ShowOn::kOutput, outcome.pause_error->Message());
  }
  return AlreadyShown();
}

platform::Status QueryDataRepositoryTaskStatusOp::QueryOnce() {
  KAVREL_ASSIGN_OR_RETURN(auto reply, QueryUntilStatusKnown());
  PrintReply(reply.get());
  LogReply(reply.get());
  // The dereference relies on QueryUntilStatusKnown, which succeeds only with a reply that has a
  // response and a status. A failed task was already printed as a reply, yet the command must
  // still fail.
  if (*reply->response->status == kTaskFailed) return AlreadyShown();
  return platform::Status::Ok();
}

platform::Status QueryDataRepositoryTaskStatusOp::PollUntilDone() {
  // One query per attempt; an attempt that fails with kNotFound means "ask
  // again after the interval": the task runs, has no state yet or, with a
  // timeout, the query failed in a way that may pass.
  const auto started = session_.clock->Now();
  const auto timeout = wait_.timeout;
  const auto waited = [&] { return session_.clock->Now() - started; };
  // False for good when no timeout is set; the wait then ends by a final state, a failure or a
  // signal.
  const auto past_timeout = [&] { return timeout && waited() >= *timeout; };
  platform::RetryPolicy policy(std::numeric_limits<int>::max());
  policy
      .WithPauseSchedule([&](int) -> std::chrono::nanoseconds {
        if (!timeout) return wait_.interval;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout - waited());
        // Shortens the last pause so that a final query falls on the deadline. With a timeout of 5
        // s, an interval of 2 s and instant queries, the pauses are 2, 2 and 1, and the query at 5
        // s is the last. Zero covers a deadline that passed since the check; the interval must not
        // be negative, as std::clamp needs ordered bounds.
        return std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero(),
                                                    wait_.interval);
      })
      .RetryIf([](const platform::Error& error) {
        return error.kind() == platform::ErrorKind::kNotFound;
      });
  std::unique_ptr<Reply> final_reply;
  // Empty until some query brings a state, in which case TimedOut says "unknown".
  std::optional<std::int64_t> last_status;
  std::optional<platform::Error> call_error;
  bool timed_out = false;
  // Optional so that reset() can hide the line right after the loop, ahead of every message below.
  std::optional<WaitShown> shown(std::in_place, line_);
  const platform::RetryOutcome outcome =
      platform::RunWithRetries(context_, *session_.sleeper, policy, [&](int) -> platform::Status {
        auto reply = QueryStatus();
        if (!reply.ok()) {
          // An error that arrives with a signal pending is put down to the signal: it is neither
          // kept nor logged, and the check after the loop reports the interruption.
          if (InterruptingSignal() != 0) return StopWaiting();
          const bool may_pass_later =
              reply.error().kind() == platform::ErrorKind::kUnavailable ||
              reply.error().kind() == platform::ErrorKind::kDeadlineExceeded ||
              (last_exchange_ && last_exchange_->may_pass_later);
          // Without a timeout even a passing failure ends the wait, since no deadline would limit
          // the further tries. With one, such a failure is logged and falls through to the
          // deadline check.
          if (!timeout || !may_pass_later) {
            call_error = reply.error();
            return StopWaiting();
          }
          log::Warn("Query data flow task failed, trying again",
                    {log::String("TaskId", args_.task_id), log::Err(reply.error())});
        } else if (*reply && (*reply)->response && (*reply)->response->status) {
          const std::int64_t status = *(*reply)->response->status;
          shown->Update(*(*reply)->response);
          // Tested before the deadline, so a task found finished by a late query counts as
          // finished, not as timed out.
          if (status == kTaskCompleted || status == kTaskFailed) {
            final_reply = std::move(*reply);
            return platform::Status::Ok();
          }
          // Logs only states that go on; the final reply is logged once, after the loop.
          LogReply(reply->get());
          last_status = status;
        }
        // Reached after a running state, a reply without a state and a forgiven failure alike, so
        // the deadline holds for all three.
        if (past_timeout()) {
          timed_out = true;
          return StopWaiting();
        }
        return platform::Error(platform::ErrorKind::kNotFound, "the task goes on");
      });
  shown.reset();
  // A signal outranks everything else, even a final reply that came just before it: the state is
  // then not printed and the signal sets the exit status.
  if (const int signal_number = InterruptingSignal(); signal_number != 0) {
    return Interrupted(signal_number);
  }
  if (outcome.ok()) {
    PrintReply(final_reply.get());
    LogReply(final_reply.get());
    if (*final_reply->response->status == kTaskFailed) return AlreadyShown();
    return platform::Status::Ok();
  }
  if (timed_out) return TimedOut(last_status);
  if (call_error) return *call_error;
  if (outcome.pause_error) {
    return config::ShownOn(config::ShowOn::kOutput, outcome.pause_error->Message());
  }
  return AlreadyShown();
}

platform::Error QueryDataRepositoryTaskStatusOp::TimedOut(
    std::optional<std::int64_t> last_status) const {
  const std::string status_text = last_status ? TaskStatusText(*last_status) : "unknown";
  log::Warn("Wait for data flow task timed out",
            {log::String("TaskId", args_.task_id), log::String("TaskStatus", status_text)});
  // The separate exit status lets a calling script tell a timeout from a failed task.
  return WithExitStatus(
      config::ShownOn(
          config::ShowOn::kError,
          fmt::format("timed out after {} waiting for task {}; last status: {}",
                      config::ConsoleSafe(session_.console, wait_.timeout_text),
                      config::ConsoleSafe(session_.console, args_.task_id), status_text)),
      kWaitTimedOutExitStatus);
}

platform::Error QueryDataRepositoryTaskStatusOp::Interrupted(int signal_number) const {
  const char* name = platform::SignalName(signal_number);
  log::Warn("Wait for data flow task interrupted",
            {log::String("TaskId", args_.task_id), log::String("Signal", name)});
  return WithExitStatus(
      config::ShownOn(config::ShowOn::kError,
                      fmt::format("stopped waiting for task {} on {}; the task itself goes on",
                                  config::ConsoleSafe(session_.console, args_.task_id), name)),
      platform::ExitStatusForSignal(signal_number));
}

void QueryDataRepositoryTaskStatusOp::PrintReply(const Reply* reply) {
  std::ostream& out = *session_.console.out;
  // An incomplete reply is reported as text on the console even with a JSON output set, which then
  // gets nothing.
  if (Complete(reply) && json_out_ != nullptr) {
    *json_out_ << TaskStateJson(*reply->response, *session_.console.secrets) << std::flush;
    return;
  }
  if (Complete(reply)) {
    const auto& r = *reply->response;
    const config::Console& io = session_.console;
    out << "Query data flow task successfully!\n"
        << "=======================\n"
        << fmt::format(
               "Data flow task info: [taskId: {}], [requestId: {}], [status: {}], "
               "[finishedFileNumber: {}], [finishedFileCapacity: {}]\n",
               config::ConsoleSafe(io, *r.task_id), config::ConsoleSafe(io, *r.request_id),
               TaskStatusText(*r.status), r.finished_file_number.value_or(0),
               r.finished_capacity.value_or(0));
  } else {
    out << "Query data flow task failed!\n";
  }
  out.flush();
}

// Uses the same test as PrintReply, so log and console agree on whether the query succeeded.
void QueryDataRepositoryTaskStatusOp::LogReply(const Reply* reply) {
  if (Complete(reply)) {
    const auto& r = *reply->response;
    log::Info("Query data flow task", {log::String("TaskId", *r.task_id)});
    log::Info("Query data flow task", {log::String("RequestId", *r.request_id)});
    log::Info("Query data flow task", {log::String("TaskStatus", TaskStatusText(*r.status))});
  } else {
    log::Error("Query data flow task failed!");
    log::Error("Query data flow taskId or taskRequestId or taskStatus is Empty!");
  }
}

platform::Status WaitForTaskEnd(QueryDataRepositoryTaskStatusOp& op) {
  auto watch = platform::SignalWatch::Start(platform::Context::Background());
  if (!watch.ok()) {
    // Signals then end the process as they always did.
    log::Warn("Wait for data flow task without signal handling", {log::Err(watch.error())});
    return op.PollUntilDone();
  }
  const platform::SignalWatch& w = **watch;
  // The retry loop runs on context_ and the request on query_context_; setting both lets a signal
  // cut short a pause as well as a query under way.
  op.SetContext(w.context());
  op.SetQueryContext(w.context());
  op.SetInterruption([&w] { return w.signal_number(); });
  platform::Status outcome = op.PollUntilDone();
  // The function refers to w, which ends with this call while op lives on, so op must not keep it.
  op.SetInterruption(nullptr);
  return outcome;
}

platform::Status RunDataFlowTaskStatus(session::Session& session, QueryDataFlowTaskStatusArgs args,
                                       std::optional<TaskWaitOptions> wait, std::ostream* json_out,
                                       progress::TerminalLine* line) {
  QueryDataRepositoryTaskStatusOp op(session, args);
  op.SetJsonOutput(json_out);
  op.SetProgressLine(line);
  // A single query starts no signal watch and leaves the operation's contexts as they were built.
  if (!wait) return op.QueryOnce();
  op.SetWaitOptions(std::move(*wait));
  return WaitForTaskEnd(op);
}

}  // namespace kavrel::cmd
