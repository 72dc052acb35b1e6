// The one place where a command's outcome becomes what the console shows and
// the process's exit status.
#pragma once

#include <string>

#include "config/console.h"
#include "platform/result.h"
#include "platform/source_location.h"

namespace kavrel::cmd {

// 0 for success. A failure is shown as it says (config::ConsoleFailure); any
// other failure's text goes to standard output, made console-safe, on a line
// of its own. Every failure ends with status 1; one made by FatalAfterShown
// ends the process right after it is shown.
int Finish(config::Console& console, const platform::Status& outcome);

// A failure whose lines the command has written already.
platform::Error AlreadyShown();

// A failure after which the program cannot go on: `shown` is shown as
// Finish shows any failure, then the fatal record `record` with the field
// "error" (`cause`) is written and the process ends with status 1
// (log::Fatal), its standard output flushed. The record names the code that
// made the failure as its caller.
platform::Error FatalAfterShown(platform::Error shown, std::string record, platform::Error cause,
                                platform::SourceLocation loc = platform::SourceLocation::current());

}  // namespace kavrel::cmd
