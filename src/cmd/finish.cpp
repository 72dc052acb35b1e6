#include "cmd/finish.h"

#include <ostream>

namespace kavrel::cmd {

int Finish(config::Console& console, const platform::Status& outcome) {
  if (outcome.ok()) return 0;
  const platform::Error& error = outcome.error();
  const auto* shown = error.As<config::ConsoleFailure>();
  if (shown == nullptr) {
    *console.out << config::ConsoleSafe(console, error.Message()) << '\n' << std::flush;
    return 1;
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
  return 1;
}

platform::Error AlreadyShown() { return config::ShownOn(config::ShowOn::kAlreadyShown, ""); }

}  // namespace kavrel::cmd
