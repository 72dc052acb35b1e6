// Durations written the way people write them on a command line: a whole
// number of hours, minutes and seconds, each with its unit, larger units
// first ("90s", "15m", "2h", "1h30m", "1h0m5s").
#pragma once

#include <chrono>
#include <string_view>

#include "platform/result.h"

namespace kavrel::platform {

// The longest duration ParseDuration accepts: 100,000 hours (over eleven
// years), far below what the clocks can add to their time points.
inline constexpr std::chrono::seconds kMaxParsedDuration = std::chrono::hours(100000);

// Parses `text` into whole seconds. Each of the units "h", "m" and "s" may
// appear at most once, in that order, after a run of decimal digits; nothing
// else is allowed (no sign, blank, fraction or other unit). Zero is a valid
// duration ("0s"); callers decide whether it makes sense for them. Fails with
// kInvalidArgument and a message quoting the text when it is not such a
// duration or is longer than kMaxParsedDuration.
Result<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace kavrel::platform
