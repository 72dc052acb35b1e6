// `data_flow createAndWaitFinish`: creates a data-flow task like
// `data_flow create`, then polls its state until it completes or fails.
#pragma once

#include "cmd/data_flow_create.h"
#include "cmd/data_flow_query_status.h"
#include "platform/result.h"
#include "session/session.h"

namespace kavrel::cmd {

class CreateAndWaitFinishOp {
 public:
  CreateAndWaitFinishOp(session::Session& session, CreateDataFlowTaskArgs& args);

  // Succeeds when the task completed; fails when it failed, when creating or
  // polling failed, or when the reply named no task.
  platform::Status Run();

 private:
  session::Session& session_;
  CreateDataFlowTaskArgs& args_;
  CreateDataFlowTaskOp create_;
  QueryDataFlowTaskStatusArgs query_args_;
  QueryDataRepositoryTaskStatusOp query_;
};

// `data_flow createAndWaitFinish`.
platform::Status RunDataFlowCreateAndWaitFinish(session::Session& session,
                                                CreateDataFlowTaskArgs args);

}  // namespace kavrel::cmd
