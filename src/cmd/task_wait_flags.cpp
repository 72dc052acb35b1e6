/*
 * Declares the two wait flags as strings and turns them into options through one shared reader,
 * which parses a duration and enforces a one-second minimum; a flag that was not given leaves its
 * default in TaskWaitOptions.
 */
#include "cmd/task_wait_flags.h"

#include <fmt/format.h>

#include "config/console.h"
#include "platform/duration.h"

namespace kavrel::cmd {
namespace {

constexpr std::chrono::seconds kShortestInterval{1};

platform::Result<std::chrono::seconds> ReadDuration(const cli::Command& cmd, const char* flag) {
  auto parsed = platform::ParseDuration(cmd.GetString(flag));
  if (!parsed.ok()) {
    return config::ShownOn(config::ShowOn::kErrorWithPrefix,
                           fmt::format("--{}: {}", flag, parsed.error().Message()));
  }
  // The minimum holds for both flags: 0s is refused here, 1s passes.
  if (*parsed < kShortestInterval) {
    return config::ShownOn(config::ShowOn::kErrorWithPrefix,
                           fmt::format("--{} must be at least 1s", flag));
  }
  return *parsed;
}

}  // namespace

void AddTaskWaitFlags(cli::Command& cmd) {
  cmd.AddFlag("timeout", 0, cli::FlagType::kString,
              "Stop waiting for the task after this long, like 90s, 15m, 2h or 1h30m, with exit "
              "status 124 (default: no limit)");
  cmd.AddFlag("interval", 0, cli::FlagType::kString,
              "Time between two status queries while waiting, at least 1s (default 2s)");
}

platform::Result<TaskWaitOptions> TaskWaitOptionsFromFlags(const cli::Command& cmd) {
  TaskWaitOptions options;
  // Tested first so that a flag left out is not parsed and does not fail as a bad duration.
  if (cmd.Changed("timeout")) {
    KAVREL_ASSIGN_OR_RETURN(options.timeout, ReadDuration(cmd, "timeout"));
    // The user's own spelling is kept beside the parsed value, which no longer tells 90s from
    // 1m30s.
    options.timeout_text = cmd.GetString("timeout");
  }
  if (cmd.Changed("interval")) {
    KAVREL_ASSIGN_OR_RETURN(options.interval, ReadDuration(cmd, "interval"));
  }
  return options;
}

}  // namespace kavrel::cmd
