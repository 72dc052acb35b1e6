/*
 * Parses text such as 1h30m into whole seconds in one pass over number and unit pairs; a failure
 * at any point returns an error that quotes the entire input.
 */
#include "platform/duration.h"

#include <array>
#include <cstdint>
#include <string>

#include "platform/quote.h"

namespace kavrel::platform {
namespace {

struct Unit {
  char letter;
  std::int64_t seconds;
};

// The order is part of the grammar: ParseDuration only moves forward through this table.
constexpr std::array<Unit, 3> kUnits{{{'h', 3600}, {'m', 60}, {'s', 1}}};

Error BadDuration(std::string_view text, std::string_view why) {
  std::string message = "invalid duration ";
  message += GoQuote(text);
  message += ": ";
  message += why;
  message += " (write it like 90s, 15m, 2h or 1h30m)";
  return Error(ErrorKind::kInvalidArgument, std::move(message));
}

}  // namespace

Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.empty()) return BadDuration(text, "it is empty");
  const std::int64_t max_seconds = kMaxParsedDuration.count();
  std::int64_t total = 0;
  std::size_t next_unit = 0;  // units before this one are used or skipped
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t digits_start = pos;
    std::int64_t number = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      number = number * 10 + (text[pos] - '0');
      // Checked after each digit, so a long run of digits is refused early.
      if (number > max_seconds) return BadDuration(text, "it is too long");
      ++pos;
    }
    if (pos == digits_start) return BadDuration(text, "expected a number");
    if (pos == text.size()) return BadDuration(text, "a number lacks its unit (h, m or s)");
    // The search resumes after the last unit used: in 30m1h, m sets next_unit to 2, so h is not
    // found and the order error is returned.
    std::size_t unit = next_unit;
    while (unit < kUnits.size() && kUnits[unit].letter != text[pos]) ++unit;
    if (unit == kUnits.size()) {
      bool known = false;
      for (const Unit& u : kUnits) known = known || u.letter == text[pos];
      return BadDuration(text, known ? "units must come once each, in the order h, m, s"
                                     : "the unit must be h, m or s");
    }
    // Dividing the room left avoids a product that could overflow. For 1h30m, total becomes 3600,
    // then 3600 + 30 * 60 = 5400.
    if (number > (max_seconds - total) / kUnits[unit].seconds) {
      return BadDuration(text, "it is too long");
    }
    total += number * kUnits[unit].seconds;
    next_unit = unit + 1;
    ++pos;
  }
  return std::chrono::seconds(total);
}

}  // namespace kavrel::platform
