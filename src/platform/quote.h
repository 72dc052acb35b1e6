// The quoted form of a value in the program's fixed messages ("unknown
// command %q", "Unsupported Config Type %q", ...): a double-quoted text with
// backslash escapes, or a single-quoted character.
#pragma once

#include <string>
#include <string_view>

namespace kavrel::platform {

// Double quotes with backslash escapes; printable UTF-8 is copied, invalid
// bytes become \x escapes, non-printable code points \u or \U escapes.
std::string GoQuote(std::string_view s);
// A single byte as a quoted character: 'x', '\n', '\x00', 'é' (as U+00E9).
std::string GoQuoteChar(char c);

}  // namespace kavrel::platform
