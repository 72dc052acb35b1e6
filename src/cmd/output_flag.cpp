/*
 * Reads the choice between text and one machine format, and redirects the session's text so that
 * standard output can carry machine output alone.
 */
#include "cmd/output_flag.h"

#include <fmt/format.h>

#include <string>

#include "config/console.h"
#include "platform/quote.h"

namespace kavrel::cmd {

void AddOutputFlag(cli::Command& cmd, const char* help, const char* machine_format) {
  cmd.AddFlag("output", 0, cli::FlagType::kString, help).choices = {"text", machine_format};
}

platform::Result<bool> MachineOutputFromFlag(const cli::Command& cmd, const char* machine_format) {
  if (!cmd.Changed("output")) return false;
  const std::string value = cmd.GetString("output");
  if (value == "text") return false;
  if (value == machine_format) return true;
  return config::ShownOn(config::ShowOn::kErrorWithPrefix,
                         fmt::format("--output must be text or {}, not \"{}\"", machine_format,
                                     platform::EscapeControls(value)));
}

std::ostream* DivertTextToStandardError(session::Session& session) {
  // Call this once per session: a second call would find `out` already pointing at standard error
  // and return that as the machine stream.
  std::ostream* machine = session.console.out;
  session.console.out = session.console.err;
  return machine;
}

}  // namespace kavrel::cmd
