// The command line of kavrel-emulator: its flags and help texts as a command
// of the program's parser (kavrel::cli), without a handler. The emulator
// parses its arguments with it, and its manual page is made from it.
#pragma once

#include <memory>
#include <span>

#include "cli/command.h"

namespace kavrel::emulator {

// One flag: its name, its type and its help text. A repeatable flag
// (cli::FlagType::kStringList) keeps every value given, in order.
struct EmulatorFlag {
  const char* name;
  cli::FlagType type;
  const char* usage;
};

// The flags in the order the parser lists them and start-up applies them.
std::span<const EmulatorFlag> EmulatorFlags();

std::unique_ptr<cli::Command> NewEmulatorCommand();

}  // namespace kavrel::emulator
