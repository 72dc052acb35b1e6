// The texts of the status line: sizes, rates and durations for people, the
// line of a staging upload and of a wait for a task, and the cut that keeps
// a line within the terminal's width. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::progress {

// A byte count in binary units with one decimal above 1 KiB: "512 B",
// "1.5 KiB", "17.0 MiB", "2.0 GiB", "1.0 TiB". Negative counts show as 0.
std::string FormatBytes(std::int64_t bytes);

// Bytes per second as FormatBytes with "/s": "4.2 MiB/s".
std::string FormatRate(double bytes_per_second);

// Whole seconds as "7s", "1m05s" or "2h03m09s"; anything under a second is
// "0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

// Where a staging upload stands.
struct StagingNumbers {
  std::int64_t sent_bytes = 0;
  std::int64_t total_bytes = 0;
  int parts_done = 0;
  int parts_total = 0;
  std::chrono::nanoseconds elapsed{0};  // since the current try started
};

// "Staging file list: 8.0 MiB of 17.0 MiB, 4.2 MiB/s, 1/2 parts, 2s left";
// rate and time left show "--" until something was sent.
std::string StagingLine(const StagingNumbers& numbers);

// Where a wait for a task stands; the status text is empty before the first
// answer, and the counters are absent when the service left them out.
struct WaitNumbers {
  std::string status_text = "";
  std::optional<std::uint64_t> finished_files = std::nullopt;
  std::optional<std::uint64_t> finished_capacity = std::nullopt;
  std::chrono::nanoseconds waited{0};
};

// "Waiting for the task: <status text>, finished files 3, finished capacity
// 1048576, waited 1m05s"; "--" for what is not known yet.
std::string WaitLine(const WaitNumbers& numbers);

// Display columns of UTF-8 text: East Asian wide characters take two, other
// characters one, bytes of broken sequences one each.
int DisplayWidth(std::string_view text);

// The longest start of `line` that takes fewer than `columns` columns, cut
// between whole characters, with control characters replaced by '?'. The
// last column stays free so that no terminal wraps the line.
std::string FitToWidth(std::string_view line, int columns);

}  // namespace kavrel::progress
