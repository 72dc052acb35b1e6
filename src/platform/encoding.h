// Text encodings of bytes: hexadecimal, Base64 (standard alphabet, padded)
// and the percent-encodings used in URLs and form bodies.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace kavrel::platform {

std::string HexEncode(std::string_view bytes);       // lower case
std::string HexEncodeUpper(std::string_view bytes);  // upper case
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// application/x-www-form-urlencoded escaping: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view text);
// Percent-encoding for URL path segments and object keys: letters, digits and
// "-_.~" stay, "/" stays when keep_slash, every other byte becomes "%XX".
std::string PercentEncode(std::string_view text, bool keep_slash = false);

}  // namespace kavrel::platform
