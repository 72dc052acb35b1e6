// The flags that bound a wait for a data-flow task's end (--timeout,
// --interval) and their reading.
#pragma once

#include "cli/command.h"
#include "cmd/data_flow_query_status.h"
#include "platform/result.h"

namespace kavrel::cmd {

// Adds --timeout and --interval to a command that waits for a task.
void AddTaskWaitFlags(cli::Command& cmd);

// Reads --timeout and --interval. A value that is not a duration, a zero
// timeout or an interval under one second is refused with a message for
// standard error (the command then ends with status 1, before any request).
platform::Result<TaskWaitOptions> TaskWaitOptionsFromFlags(const cli::Command& cmd);

}  // namespace kavrel::cmd
