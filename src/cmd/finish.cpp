/*
 * Turns a command's outcome into console text and an exit status of 0 or 1. A fatal failure
 * travels up as an ordinary error whose payload holds the error to show, the log record, the cause
 * and the place it was made. Finish recognises that payload, shows the inner error and hands the
 * rest to log::Fatal; other failures are shown directly and give 1.
 */
#include "cmd/finish.h"

#include <ostream>

#include "log/log.h"

namespace kavrel::cmd {
namespace {

class FatalFailure final : public platform::ErrorPayload {
 public:
  FatalFailure(platform::Error shown, std::string record, platform::Error cause,
               platform::SourceLocation loc)
      : shown_(std::move(shown)), record_(std::move(record)), cause_(std::move(cause)), loc_(loc) {}
  std::string Message() const override { return shown_.Message(); }
  const platform::Error& shown() const { return shown_; }
  const std::string& record() const { return record_; }
  const platform::Error& cause() const { return cause_; }
  const platform::SourceLocation& loc() const { return loc_; }

 private:
  platform::Error shown_;
  std::string record_;
  platform::Error cause_;
  platform::SourceLocation loc_;
};

void Show(config::Console& console, const platform::Error& error) {
  const auto* shown = error.As<config::ConsoleFailure>();
  // Without a ConsoleFailure payload the text may hold anything, so it passes through ConsoleSafe;
  // ConsoleFailure text is written as it stands.
  if (shown == nullptr) {
    *console.out << config::ConsoleSafe(console, error.Message()) << '\n' << std::flush;
    return;
  }
  switch (shown->where()) {
    case config::ShowOn::kOutput:
      *console.out << shown->Message() << '\n' << std::flush;
      break;
    case config::ShowOn::kError:
      *console.err << shown->Message() << '\n' << std::flush;
      break;
    case config::ShowOn::kErrorWithPrefix:
      *console.err << "Error: " << shown->Message() << '\n' << std::flush;
      break;
    case config::ShowOn::kAlreadyShown:
      break;
  }
}

}  // namespace

int Finish(config::Console& console, const platform::Status& outcome) {
  if (outcome.ok()) return 0;
  const platform::Error& error = outcome.error();
  if (const auto* fatal = error.As<FatalFailure>()) {
    Show(console, fatal->shown());
    // This call ends the process, so the lines below serve the failures that are not fatal. The
    // location passed is where the failure was made, not this line.
    log::Fatal(fatal->record(), {log::Err(fatal->cause())}, fatal->loc());
  }
  Show(console, error);
  return 1;
}

// Show writes nothing for this kind, yet the outcome is still a failure, so Finish returns 1.
platform::Error AlreadyShown() { return config::ShownOn(config::ShowOn::kAlreadyShown, ""); }

platform::Error FatalAfterShown(platform::Error shown, std::string record, platform::Error cause,
                                platform::SourceLocation loc) {
  return platform::Error::Make<FatalFailure>(std::move(shown), std::move(record), std::move(cause),
                                             loc);
}

}  // namespace kavrel::cmd
