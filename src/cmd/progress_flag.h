// The --progress flag of the commands that stage a file list or wait for a
// task, and the status line it puts on standard error for one run.
#pragma once

#include <memory>
#include <optional>
#include <ostream>

#include "cli/command.h"
#include "platform/result.h"
#include "progress/terminal_line.h"
#include "session/session.h"

namespace kavrel::cmd {

// When the status line is drawn: auto (standard error is a terminal),
// always or never.
enum class ProgressMode { kAuto, kAlways, kNever };

// Adds --progress with its help text.
void AddProgressFlag(cli::Command& cmd);

// Reads --progress (auto when absent). Any other value than auto, always or
// never is refused with a message for standard error (the command ends with
// status 1 before any request).
platform::Result<ProgressMode> ProgressModeFromFlag(const cli::Command& cmd);

// Whether `mode` draws the line, given whether standard error is a terminal.
constexpr bool DrawsProgress(ProgressMode mode, bool error_is_terminal) {
  return mode == ProgressMode::kAlways || (mode == ProgressMode::kAuto && error_is_terminal);
}

// The status line of one run, drawn on `terminal` (standard error). While it
// lives, the session's console writes through it (every write clears the
// line first); when it ends the line is cleared, the ticker joined and the
// console's streams are back, diversions made meanwhile
// (DivertTextToStandardError) kept.
class ConsoleProgress {
 public:
  ConsoleProgress(session::Session& session, std::streambuf* terminal, int terminal_fd);
  ~ConsoleProgress();
  ConsoleProgress(const ConsoleProgress&) = delete;
  ConsoleProgress& operator=(const ConsoleProgress&) = delete;

  progress::TerminalLine& line() { return line_; }

 private:
  session::Session& session_;
  std::ostream* original_out_;
  std::ostream* original_err_;
  progress::TerminalLine line_;
  progress::LineClearingBuf out_buf_;
  progress::LineClearingBuf err_buf_;
  std::ostream out_;
  std::ostream err_;
};

// The status line `mode` asks for, drawn through the session's standard
// error when descriptor 2 is a terminal or the mode is always; else none.
std::unique_ptr<ConsoleProgress> StartProgress(session::Session& session, ProgressMode mode);

}  // namespace kavrel::cmd
