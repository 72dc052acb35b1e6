// `data_flow createAndWaitFinish`: creates a data-flow task like
// `data_flow create`, then polls its state until it completes or fails.
#pragma once

#include <ostream>

#include "cmd/data_flow_create.h"
#include "cmd/data_flow_query_status.h"
#include "platform/result.h"
#include "session/session.h"

namespace kavrel::cmd {

class CreateAndWaitFinishOp {
 public:
  CreateAndWaitFinishOp(session::Session& session, CreateDataFlowTaskArgs& args,
                        TaskWaitOptions wait = {});

  // Succeeds when the task completed; fails when it failed, when creating or
  // polling failed, when the reply named no task, or when the wait timed out
  // or was interrupted (see QueryDataRepositoryTaskStatusOp::PollUntilDone).
  platform::Status Run();

  // Writes only the task's final state, as one JSON object on one line, to
  // `out` (nullptr: the text blocks of creating and of the final state).
  void SetJsonOutput(std::ostream* out);

  // Shows the staging and the wait on `line` (nullptr: nothing shown).
  void SetProgressLine(progress::TerminalLine* line);

 private:
  session::Session& session_;
  CreateDataFlowTaskArgs& args_;
  CreateDataFlowTaskOp create_;
  QueryDataFlowTaskStatusArgs query_args_;
  QueryDataRepositoryTaskStatusOp query_;
  bool json_ = false;
};

// `data_flow createAndWaitFinish`; with `json_out`, only the final state is
// written there as one JSON object on one line; with `line`, the staging and
// the wait are shown there.
platform::Status RunDataFlowCreateAndWaitFinish(session::Session& session,
                                                CreateDataFlowTaskArgs args,
                                                TaskWaitOptions wait = {},
                                                std::ostream* json_out = nullptr,
                                                progress::TerminalLine* line = nullptr);

}  // namespace kavrel::cmd
