// JSON text written straight from bytes, for output that scripts read.
#pragma once

#include <string>
#include <string_view>

namespace kavrel::platform {

// Appends `bytes` to `out` as a JSON string, quotes included. The result is
// valid JSON whatever the bytes are:
// - '"' and '\' are escaped as \" and \\; \b \f \n \r \t keep their short
//   escapes; every other byte below 0x20 and 0x7F become \u00XX;
// - well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF)
//   is copied as it is;
// - every byte that is not part of well-formed UTF-8 becomes \u00XX, XX
//   being that byte in lower-case hex.
// The text can be turned back into the bytes: an escape \u0080..\u00ff in the
// written text only ever stands for one such byte, since well-formed
// characters of that range are copied as UTF-8, never escaped.
void AppendJsonString(std::string& out, std::string_view bytes);

}  // namespace kavrel::platform
