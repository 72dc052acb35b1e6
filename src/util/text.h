// Small text helpers shared by the configuration code and its commands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel::util {

// A Go-style quoted string (double quotes, backslash escapes), as printed by
// the messages that name a path or a file type.
std::string QuoteGo(std::string_view text);

// Number of characters (UTF-8 code points; a stray byte counts as one).
std::size_t CharCount(std::string_view text);

// Every character but the last four becomes "*"; four or fewer are all "*".
std::string MaskSecret(std::string_view text);

}  // namespace kavrel::util
