/*
 * Chains the create operation and the status query into one command. Run creates the task, copies
 * its id and file system into query_args_ and lets WaitForTaskEnd poll through query_. The JSON
 * output and the progress line have to be set before Run.
 */
#include "cmd/data_flow_create_wait_finish.h"

#include <ostream>

#include "cmd/finish.h"

namespace kavrel::cmd {

// query_args_ is declared before query_, so it exists when query_ is built on it. Its ids stay
// empty until Run knows them.
CreateAndWaitFinishOp::CreateAndWaitFinishOp(session::Session& session,
                                             CreateDataFlowTaskArgs& args, TaskWaitOptions wait)
    : session_(session),
      args_(args),
      create_(session, args),
      query_args_{"", "", args.region},
      query_(session, query_args_) {
  query_.SetWaitOptions(std::move(wait));
}

platform::Status CreateAndWaitFinishOp::Run() {
  auto reply = create_.CreateDataFlowTask();
  if (!reply.ok()) return CreateDataFlowTaskOp::AsShown(reply.error());
  const auto* r = reply->get();
  if (r == nullptr || !r->response || !r->response->task_id) {
    // Without a task id there is nothing to poll.
    *session_.console.out << "\nCreate and query data flow task failed!\n"
                          << "\nCreate data flow taskId or taskResponse is Empty!\n";
    session_.console.out->flush();
    return AlreadyShown();
  }
  // A missing request id only shows as the failure block; the task exists.
  // The JSON output holds the final state alone.
  if (!json_ || !r->response->request_id) create_.PrintCreatedTask(r);
  // query_ was built on query_args_ earlier, so these values must be in place before the first
  // query.
  query_args_.task_id = *r->response->task_id;
  query_args_.file_system_id = args_.file_system_id;
  return WaitForTaskEnd(query_);
}

// create_ is not given the output; json_ merely makes Run skip its success block.
void CreateAndWaitFinishOp::SetJsonOutput(std::ostream* out) {
  json_ = out != nullptr;
  query_.SetJsonOutput(out);
}

void CreateAndWaitFinishOp::SetProgressLine(progress::TerminalLine* line) {
  create_.SetProgressLine(line);
  query_.SetProgressLine(line);
}

platform::Status RunDataFlowCreateAndWaitFinish(session::Session& session,
                                                CreateDataFlowTaskArgs args, TaskWaitOptions wait,
                                                std::ostream* json_out,
                                                progress::TerminalLine* line) {
  CreateAndWaitFinishOp op(session, args, std::move(wait));
  op.SetJsonOutput(json_out);
  op.SetProgressLine(line);
  return op.Run();
}

}  // namespace kavrel::cmd
