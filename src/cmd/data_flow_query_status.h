// `data_flow taskstatus` and the polling behind `data_flow createAndWaitFinish`:
// ask the file system service for a data-flow task's state, print a summary,
// log the answer and turn the state into the command's outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "kavra/v20220519/client.h"
#include "kavra/v20220519/models.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/redact.h"
#include "platform/result.h"
#include "progress/terminal_line.h"
#include "session/session.h"

namespace kavrel::cmd {

// Arguments of `data_flow taskstatus`.
struct QueryDataFlowTaskStatusArgs {
  std::string task_id;
  std::string file_system_id;
  std::string region;
};

// How `createAndWaitFinish` and `taskstatus --wait` wait for a task to end
// (--timeout, --interval). They are not part of the logged argument records.
struct TaskWaitOptions {
  // How long to wait at most; none: as long as the task runs.
  std::optional<std::chrono::seconds> timeout;
  std::string timeout_text;  // the timeout as the user wrote it
  std::chrono::seconds interval{2};
};

// The exit status of a wait that timed out.
inline constexpr int kWaitTimedOutExitStatus = 124;

// The printed and logged text of a task state.
std::string TaskStatusText(std::int64_t status);

// A known task state as one JSON object on one line (line break included):
// "taskId", "requestId", "status" (a number), "statusText" (TaskStatusText),
// then "finishedFileNumber" and "finishedCapacity" only when the reply has
// them. Texts from the service are scrubbed of `secrets`.
std::string TaskStateJson(const kavra::v20220519::DescribeDataRepositoryTaskStatusResponseParams& r,
                          const platform::Redactor& secrets);

class QueryDataRepositoryTaskStatusOp {
 public:
  // Prints on the session's console, pauses through its sleeper and builds
  // its cloud API client from it.
  QueryDataRepositoryTaskStatusOp(session::Session& session, QueryDataFlowTaskStatusArgs& args);

  // One query (asked again while the service has no state for the task):
  // prints and logs the state once it is known. Fails when the task failed
  // or the call failed.
  platform::Status QueryOnce();
  // Polls every interval (2 seconds by default) until the task completes
  // (success) or fails (failure). A failed call fails too, except that with a
  // timeout one that failed on the network or with a 5xx reply is logged and
  // made again at the next interval. When the timeout passes first, the wait
  // fails with status 124; when the interruption hook names a signal, with
  // 128 + its number.
  platform::Status PollUntilDone();

  void SetWaitOptions(TaskWaitOptions options) { wait_ = std::move(options); }
  // Writes the state as one JSON object on one line to `out` in place of the
  // success block: "taskId", "requestId", "status", "statusText", and
  // "finishedFileNumber" and "finishedCapacity" when the reply has them
  // (nullptr: the text block).
  void SetJsonOutput(std::ostream* out) { json_out_ = out; }
  // Shows a wait (PollUntilDone) on `line` (nullptr: nothing shown).
  void SetProgressLine(progress::TerminalLine* line) { line_ = line; }
  // The context the queries run under (never done by default).
  void SetQueryContext(platform::Context context) { query_context_ = std::move(context); }
  // Tells which signal cut the wait short (0: none); asked when a query or a
  // pause failed.
  void SetInterruption(std::function<int()> signal_number) {
    interrupted_by_ = std::move(signal_number);
  }

  // Hooks for in-process tests.
  // The context the pauses between queries wait under (never done by
  // default: polling lasts until the task ends).
  void SetContext(platform::Context context) { context_ = std::move(context); }
  // Overrides the client's time limit of each query.
  void SetRequestTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  using Reply = kavra::v20220519::DescribeDataRepositoryTaskStatusResponse;

  platform::Result<std::unique_ptr<Reply>> QueryStatus();
  // Queries until a reply carries a status.
  platform::Result<std::unique_ptr<Reply>> QueryUntilStatusKnown();
  // What a wait that ended early shows: a timeout, or an interruption.
  platform::Error TimedOut(std::optional<std::int64_t> last_status) const;
  platform::Error Interrupted(int signal_number) const;
  int InterruptingSignal() const { return interrupted_by_ ? interrupted_by_() : 0; }
  void PrintReply(const Reply* reply);
  void LogReply(const Reply* reply);

  // What the transport saw of the last query, with a timeout only: whether it
  // failed on the network, broke off or got a 5xx reply.
  struct LastExchange {
    bool may_pass_later = false;
  };
  class ExchangeWatch;

  session::Session& session_;
  QueryDataFlowTaskStatusArgs& args_;
  std::shared_ptr<LastExchange> last_exchange_;
  platform::Context context_ = platform::Context::Background();
  platform::Context query_context_ = platform::Context::Background();
  TaskWaitOptions wait_;
  std::function<int()> interrupted_by_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::ostream* json_out_ = nullptr;
  progress::TerminalLine* line_ = nullptr;
  std::unique_ptr<kavra::v20220519::Client> client_;  // made by the first query
};

// Polls until the task ends (op.PollUntilDone), with SIGINT and SIGTERM
// ending the wait instead of the process while it lasts.
platform::Status WaitForTaskEnd(QueryDataRepositoryTaskStatusOp& op);

// `data_flow taskstatus`: one query, or with `wait` a wait for the task's end.
// With `json_out`, the state is written there as one JSON object on one line;
// with `line`, a wait is shown there.
platform::Status RunDataFlowTaskStatus(session::Session& session, QueryDataFlowTaskStatusArgs args,
                                       std::optional<TaskWaitOptions> wait = std::nullopt,
                                       std::ostream* json_out = nullptr,
                                       progress::TerminalLine* line = nullptr);

}  // namespace kavrel::cmd
