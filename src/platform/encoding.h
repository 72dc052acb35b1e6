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

// One percent-encoding, parameterised by the bytes it leaves unchanged.
// Letters, digits and "-_.~" always stay; so do the bytes of `also_safe`; a
// space becomes "+" when space_as_plus; every other byte becomes "%XX" with
// upper-case hex digits.
struct PercentStyle {
  std::string_view also_safe;
  bool space_as_plus = false;
};
// application/x-www-form-urlencoded names and values.
inline constexpr PercentStyle kFormComponent{.also_safe = "", .space_as_plus = true};
// A path segment, and the canonical form the storage request signer hashes.
inline constexpr PercentStyle kStrictComponent{.also_safe = ""};
// A path that keeps its "/" separators.
inline constexpr PercentStyle kStrictPath{.also_safe = "/"};
// An object key in a request path: "!'()*" stay as browsers' encoders leave them.
inline constexpr PercentStyle kUriComponent{.also_safe = "!'()*"};
// An object key whose "/" separators stay.
inline constexpr PercentStyle kUriComponentPath{.also_safe = "!'()*/"};

std::string PercentEncode(std::string_view text, PercentStyle style);
// Form/query escaping: PercentEncode(text, kFormComponent).
std::string QueryEscape(std::string_view text);

// What a "+" decodes to: itself (paths) or a space (query components).
enum class PlusSign { kLiteral, kSpace };

// Appends the percent-decoding of text to out without allocating beyond the
// growth of out. A malformed escape ("%" not followed by two hex digits)
// appends text unchanged instead and returns false.
bool AppendPercentDecoded(std::string& out, std::string_view text, PlusSign plus);
// The decoding of text, or the error "invalid URL escape \"%zz\"" naming the
// first malformed escape.
Result<std::string> PercentDecode(std::string_view text, PlusSign plus);

}  // namespace kavrel::platform
