#include "cmd/data_flow_create_wait_finish.h"

#include <iostream>

#include "util/console.h"

namespace kavrel::cmd {

CreateAndWaitFinishOp::CreateAndWaitFinishOp(util::CreateDataFlowTaskArgs& a)
    : args(a),
      createDrTask(a),
      queryArgs{"", "", a.Region},
      queryDrTaskStatus(queryArgs),
      out_(&std::cout) {}

void CreateAndWaitFinishOp::SetOutput(std::ostream& out) {
  out_ = &out;
  createDrTask.SetOutput(out);
  queryDrTaskStatus.SetOutput(out);
}

void CreateAndWaitFinishOp::SetSleeper(std::shared_ptr<platform::Sleeper> sleeper) {
  queryDrTaskStatus.SetSleeper(std::move(sleeper));
}

void CreateAndWaitFinishOp::SetClock(std::shared_ptr<platform::Clock> clock) {
  createDrTask.SetClock(std::move(clock));
}

int CreateAndWaitFinishOp::Run() {
  auto reply = createDrTask.CreateDataFlowTask();
  if (!reply.ok()) return createDrTask.ReportFailure(reply.error());
  const auto* r = reply->get();
  if (r == nullptr || !r->response || !r->response->task_id) {
    // Without a task id there is nothing to poll.
    *out_ << "\nCreate and query data flow task failed!\n"
          << "\nCreate data flow taskId or taskResponse is Empty!\n";
    out_->flush();
    return 1;
  }
  // A missing request id only shows as the failure block; the task exists.
  createDrTask.printCreateDataRepositoryTaskLog(r);
  queryArgs.TaskId = *r->response->task_id;
  queryArgs.FileSystemId = args.FileSystemId;
  return queryDrTaskStatus.CronTask();
}

int RunDataFlowCreateAndWaitFinish(util::CreateDataFlowTaskArgs args) {
  CreateAndWaitFinishOp op(args);
  return op.Run();
}

}  // namespace kavrel::cmd
