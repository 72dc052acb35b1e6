/*
 * Turns raw counts and times into the short texts of a status line, and measures or cuts UTF-8
 * text by terminal columns. StagingLine and WaitLine put their texts together from the number
 * formatters, while DisplayWidth and FitToWidth step through text with the same decoder and column
 * rule, so the two agree on how wide a text is. No state is kept between calls, and odd input such
 * as negative sizes or broken UTF-8 gives a printable result instead of an error.
 */
#include "progress/line_text.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace kavrel::progress {
namespace {

constexpr std::int64_t kKiB = 1024;

// One character of UTF-8 text: its code point and length in bytes; a byte
// that starts no valid sequence is a character of its own (code point -1).
struct Utf8Char {
  // The defaults are what DecodeAt returns for a broken byte. A length of 1 keeps the loops over
  // text moving forward, so they end on any input.
  std::int32_t code_point = -1;
  std::size_t length = 1;
};

// Needs at < text.size(), because the lead byte is read before any length check.
Utf8Char DecodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  std::int32_t code = 0;
  // The high bits of the lead byte give the length and its low bits start the code point. For the
  // bytes C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives 0xE9.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return {};
  }
  // Keeps the loop below from reading past the end when the text stops in the middle of a
  // character.
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length; a smaller code was written with more bytes than it needs. C0 80 decodes to
  // 0, below 0x80, and is refused, as are surrogates and codes above 0x10FFFF.
  constexpr std::array<std::int32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {};
  }
  return {code, length};
}

// East Asian wide and full-width characters, which terminals draw two
// columns wide.
bool IsWide(std::int32_t c) {
  struct Range {
    std::int32_t first, last;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
  };
  // Both ends of a range belong to it.
  for (const Range& r : kWide) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

int ColumnsOf(const Utf8Char& c) { return c.code_point >= 0 && IsWide(c.code_point) ? 2 : 1; }

bool IsControl(const Utf8Char& c) {
  // The -1 of a broken byte is below 0x20, so such bytes count as control characters too.
  return c.code_point < 0x20 || c.code_point == 0x7F ||
         (c.code_point >= 0x80 && c.code_point < 0xA0);
}

// A known zero prints as "0", which keeps it apart from an absent value.
std::string KnownOr(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("--");
}

}  // namespace

std::string FormatBytes(std::int64_t bytes) {
  if (bytes < kKiB) return fmt::format("{} B", bytes < 0 ? 0 : bytes);
  // Starts at KiB because the first division is done before the loop. The largest 64-bit count is
  // just under 8 EiB, so the list covers every input.
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / kKiB;
  std::size_t unit = 0;
  // Rounded as it will be printed, so 1023.96 KiB reads 1.0 MiB.
  while (std::round(value * 10) >= 1024 * 10 && unit + 1 < std::size(kUnits)) {
    value /= kKiB;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string FormatRate(double bytes_per_second) {
  // NaN, infinite and negative rates become 0, and the next line caps huge ones just below 2^63,
  // about 9.22e18. Without both, the cast to std::int64_t could be undefined.
  if (!std::isfinite(bytes_per_second) || bytes_per_second < 0) bytes_per_second = 0;
  if (bytes_per_second >= 9.2e18) bytes_per_second = 9.2e18;
  return FormatBytes(static_cast<std::int64_t>(bytes_per_second)) + "/s";
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  // Fractions are dropped, not rounded, so 1.9 s reads "1s".
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (total <= 0) return "0s";
  const auto hours = total / 3600;
  // 7389 s gives 2 hours, 123 % 60 = 3 minutes and 9 seconds, printed as "2h03m09s".
  const auto minutes = total / 60 % 60;
  const auto seconds = total % 60;
  if (hours > 0) return fmt::format("{}h{:02}m{:02}s", hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}m{:02}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

std::string StagingLine(const StagingNumbers& n) {
  const double seconds = std::chrono::duration<double>(n.elapsed).count();
  std::string rate = "--";
  std::string left = "--";
  // Both must be positive, which keeps the two divisions below from dividing by zero.
  if (n.sent_bytes > 0 && seconds > 0) {
    const double per_second = static_cast<double>(n.sent_bytes) / seconds;
    rate = FormatRate(per_second);
    // Stays at 0 if more was sent than the total says.
    const double remaining =
        static_cast<double>(std::max<std::int64_t>(n.total_bytes - n.sent_bytes, 0));
    // Beyond a century the estimate says nothing.
    if (remaining / per_second < 3.2e9) {
      // The limit above also keeps this cast in range: 3.2e9 s is 3.2e18 ns, which fits in 64
      // bits. With 8 of 17 MiB sent in 2 s, 9 MiB at 4 MiB/s leave 2.25 s, shown as "2s".
      left = FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(remaining / per_second)));
    }
  }
  return fmt::format("Staging file list: {} of {}, {}, {}/{} parts, {} left",
                     FormatBytes(n.sent_bytes), FormatBytes(n.total_bytes), rate, n.parts_done,
                     n.parts_total, left);
}

std::string WaitLine(const WaitNumbers& n) {
  return fmt::format("Waiting for the task: {}, finished files {}, finished capacity {}, waited {}",
                     n.status_text.empty() ? std::string("--") : n.status_text,
                     KnownOr(n.finished_files), KnownOr(n.finished_capacity),
                     FormatDuration(n.waited));
}

int DisplayWidth(std::string_view text) {
  int columns = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = DecodeAt(text, at);
    columns += ColumnsOf(c);
    at += c.length;
  }
  return columns;
}

std::string FitToWidth(std::string_view line, int columns) {
  std::string out;
  int used = 0;
  for (std::size_t at = 0; at < line.size();) {
    const Utf8Char c = DecodeAt(line, at);
    const int width = ColumnsOf(c);
    // With 10 columns 9 may be used, so a wide character at used = 8 ends the text. Stopping here,
    // not skipping, keeps the result a true start of the line; a width of 1 or less gives an empty
    // text.
    if (used + width > columns - 1) break;
    // An escape byte in the text would otherwise reach the terminal and could move the cursor. The
    // '?' takes one column, the width already counted.
    if (IsControl(c)) {
      out += '?';
    } else {
      out.append(line.substr(at, c.length));
    }
    used += width;
    at += c.length;
  }
  return out;
}

}  // namespace kavrel::progress
