// The command line of kavrel-emulator: its flags and help texts as a command
// of the program's parser (kavrel::cli), without a handler. The emulator
// parses its arguments with it, and its manual page is made from it.
#pragma once

#include <memory>

#include "cli/command.h"

namespace kavrel::emulator {

std::unique_ptr<cli::Command> NewEmulatorCommand();

}  // namespace kavrel::emulator
