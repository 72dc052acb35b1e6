// The one place where a command's outcome becomes what the console shows and
// the process's exit status.
#pragma once

#include "config/console.h"
#include "platform/result.h"

namespace kavrel::cmd {

// 0 for success. A failure is shown as it says (config::ConsoleFailure); any
// other failure's text goes to standard output, made console-safe, on a line
// of its own. Every failure ends with status 1.
int Finish(config::Console& console, const platform::Status& outcome);

// A failure whose lines the command has written already.
platform::Error AlreadyShown();

}  // namespace kavrel::cmd
