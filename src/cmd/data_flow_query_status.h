// `data_flow taskstatus` and the polling behind `data_flow createAndWaitFinish`:
// ask the file system service for a data-flow task's state, print a summary,
// log the answer and turn the state into the command's outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kavra/v20220519/client.h"
#include "kavra/v20220519/models.h"
#include "platform/context.h"
#include "platform/result.h"
#include "session/session.h"

namespace kavrel::cmd {

// Arguments of `data_flow taskstatus`.
struct QueryDataFlowTaskStatusArgs {
  std::string task_id;
  std::string file_system_id;
  std::string region;
};

// The printed and logged text of a task state.
std::string TaskStatusText(std::int64_t status);

class QueryDataRepositoryTaskStatusOp {
 public:
  // Prints on the session's console, pauses through its sleeper and builds
  // its cloud API client from it.
  QueryDataRepositoryTaskStatusOp(session::Session& session, QueryDataFlowTaskStatusArgs& args);

  // One query (asked again while the service has no state for the task):
  // prints and logs the state once it is known. Fails when the task failed
  // or the call failed.
  platform::Status QueryOnce();
  // Polls every 2 seconds until the task completes (success) or fails
  // (failure); a failed call fails too.
  platform::Status PollUntilDone();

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
  // Waits between two polls; fails when cut short.
  platform::Status PauseBetweenPolls();
  void PrintReply(const Reply* reply);
  void LogReply(const Reply* reply);

  session::Session& session_;
  QueryDataFlowTaskStatusArgs& args_;
  platform::Context context_ = platform::Context::Background();
  std::optional<std::chrono::milliseconds> timeout_;
  std::unique_ptr<kavra::v20220519::Client> client_;  // made by the first query
};

// `data_flow taskstatus`.
platform::Status RunDataFlowTaskStatus(session::Session& session, QueryDataFlowTaskStatusArgs args);

}  // namespace kavrel::cmd
