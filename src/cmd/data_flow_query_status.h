// `data_flow taskstatus` and the polling behind `data_flow createAndWaitFinish`:
// ask the file system service for a data-flow task's state, print a summary,
// log the answer and turn the state into the process's exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "kavra/v20220519/client.h"
#include "kavra/v20220519/models.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/result.h"
#include "util/data_flow.h"

namespace kavrel::cmd {

// The printed and logged text of a task state.
std::string TaskStatusText(std::int64_t status);

class QueryDataRepositoryTaskStatusOp {
 public:
  explicit QueryDataRepositoryTaskStatusOp(util::QueryDataFlowTaskStatusArgs& args);

  // One-shot query: prints and logs the state once it is known. Returns 1
  // when the task failed or the call failed, 0 otherwise.
  int doQueryTaskStatus();
  // Polls every 2 seconds until the task completes (returns 0) or fails
  // (returns 1); a failed call also returns 1.
  int CronTask();

  // Hooks for in-process tests.
  void SetSleeper(std::shared_ptr<platform::Sleeper> sleeper) { sleeper_ = std::move(sleeper); }
  // The context the pauses between queries wait under (never done by
  // default: polling lasts until the task ends).
  void SetContext(platform::Context context) { context_ = std::move(context); }
  void SetOutput(std::ostream& out) { out_ = &out; }
  // Overrides the client's time limit of each query.
  void SetRequestTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  using Reply = kavra::v20220519::DescribeDataRepositoryTaskStatusResponse;

  platform::Result<std::unique_ptr<Reply>> queryDataRepositoryTaskStatus();
  // Queries until a reply carries a status; nullptr after a failed call,
  // whose text has been printed.
  std::unique_ptr<Reply> queryUntilStatus();
  void printConsoleLog(const Reply* reply);
  void printLogFile(const Reply* reply);

  util::QueryDataFlowTaskStatusArgs& args_;
  // Waits between two queries; false (its error printed) when cut short.
  bool pause();

  std::shared_ptr<platform::Sleeper> sleeper_;
  platform::Context context_ = platform::Context::Background();
  std::ostream* out_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::unique_ptr<kavra::v20220519::Client> client_;  // made by the first query
};

// Handler body of `data_flow taskstatus`; returns the exit status.
int RunDataFlowTaskStatus(const std::string& region, const std::string& taskId,
                          const std::string& fileSystemId);

}  // namespace kavrel::cmd
