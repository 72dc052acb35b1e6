// The --output flag of the commands whose result a script may read.
#pragma once

#include <ostream>

#include "cli/command.h"
#include "platform/result.h"
#include "session/session.h"

namespace kavrel::cmd {

// Adds --output with its help text; completion offers "text" and
// `machine_format`.
void AddOutputFlag(cli::Command& cmd, const char* help, const char* machine_format);

// Reads --output: false when it is absent or "text", true when it is
// `machine_format` ("json", "ndjson"). Any other value is refused with a
// message for standard error (the command ends with status 1 before any
// request).
platform::Result<bool> MachineOutputFromFlag(const cli::Command& cmd, const char* machine_format);

// Turns the session's console to machine output: from here on every text
// line the command writes, failures included, goes to standard error, and
// the returned stream (standard output as it was) carries only the machine
// output.
std::ostream* DivertTextToStandardError(session::Session& session);

}  // namespace kavrel::cmd
