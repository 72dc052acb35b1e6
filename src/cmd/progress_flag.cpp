/*
 * Draws a status line on the terminal while ordinary output goes on. For its lifetime
 * ConsoleProgress puts its own streams into the session's console; they clear the line before
 * passing text on to the original buffers. The destructor undoes this, so the object has to
 * outlive every use of those streams.
 */
#include "cmd/progress_flag.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "config/console.h"
#include "platform/quote.h"

namespace kavrel::cmd {
namespace {

// The width of the terminal on `fd`; 0 when it is none or does not say.
int TerminalColumns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

void AddProgressFlag(cli::Command& cmd) {
  cmd.AddFlag("progress", 0, cli::FlagType::kString,
              "Show a status line on standard error: auto (when it is a terminal, the default), "
              "always or never")
      .choices = {"auto", "always", "never"};
}

platform::Result<ProgressMode> ProgressModeFromFlag(const cli::Command& cmd) {
  if (!cmd.Changed("progress")) return ProgressMode::kAuto;
  const std::string value = cmd.GetString("progress");
  if (value == "auto") return ProgressMode::kAuto;
  if (value == "always") return ProgressMode::kAlways;
  if (value == "never") return ProgressMode::kNever;
  return config::ShownOn(config::ShowOn::kErrorWithPrefix,
                         fmt::format("--progress must be auto, always or never, not \"{}\"",
                                     platform::EscapeControls(value)));
}

// Members are initialised in the order the class declares them: the original streams come first
// because the buffers wrap their rdbuf(), and line_ precedes the buffers that refer to it.
ConsoleProgress::ConsoleProgress(session::Session& session, std::streambuf* terminal,
                                 int terminal_fd)
    : session_(session),
      original_out_(session.console.out),
      original_err_(session.console.err),
      line_({.terminal = terminal,
             .columns = [terminal_fd] { return TerminalColumns(terminal_fd); }}),
      out_buf_(line_, original_out_->rdbuf()),
      err_buf_(line_, original_err_->rdbuf()),
      out_(&out_buf_),
      err_(&err_buf_) {
  session_.console.out = &out_;
  session_.console.err = &err_;
  // Started last, once console writes already go through the clearing buffers.
  line_.Start();
}

// The line is stopped first, while the streams and buffers that work with it still exist.
ConsoleProgress::~ConsoleProgress() {
  line_.Stop();
  // Maps by identity, not by slot, so a diversion survives: if console.out was set to &err_
  // meanwhile, it becomes original_err_, not original_out_. A stream from elsewhere is left alone.
  const auto restore = [this](std::ostream* stream) {
    if (stream == &out_) return original_out_;
    if (stream == &err_) return original_err_;
    return stream;
  };
  session_.console.out = restore(session_.console.out);
  session_.console.err = restore(session_.console.err);
}

std::unique_ptr<ConsoleProgress> StartProgress(session::Session& session, ProgressMode mode) {
  if (!DrawsProgress(mode, isatty(STDERR_FILENO) != 0)) return nullptr;
  // The buffer is taken before the constructor swaps console.err, so the line draws on the
  // terminal directly and not through its own clearing buffer.
  return std::make_unique<ConsoleProgress>(session, session.console.err->rdbuf(), STDERR_FILENO);
}

}  // namespace kavrel::cmd
