// `data_flow createAndWaitFinish`: creates a data-flow task like
// `data_flow create`, then polls its state until it completes or fails.
#pragma once

#include <iosfwd>
#include <memory>

#include "cmd/data_flow_create.h"
#include "cmd/data_flow_query_status.h"
#include "platform/clock.h"
#include "util/data_flow.h"

namespace kavrel::cmd {

class CreateAndWaitFinishOp {
 public:
  explicit CreateAndWaitFinishOp(util::CreateDataFlowTaskArgs& args);

  // Returns the exit status: 0 when the task completed, 1 when it failed,
  // when creating or polling failed, or when the reply named no task.
  int Run();

  // Hooks for in-process tests.
  void SetOutput(std::ostream& out);
  void SetSleeper(std::shared_ptr<platform::Sleeper> sleeper);
  void SetClock(std::shared_ptr<platform::Clock> clock);

 private:
  util::CreateDataFlowTaskArgs& args;
  CreateDataFlowTaskOp createDrTask;
  util::QueryDataFlowTaskStatusArgs queryArgs;
  QueryDataRepositoryTaskStatusOp queryDrTaskStatus;
  std::ostream* out_;
};

// Handler body of `data_flow createAndWaitFinish`; returns the exit status.
int RunDataFlowCreateAndWaitFinish(util::CreateDataFlowTaskArgs args);

}  // namespace kavrel::cmd
