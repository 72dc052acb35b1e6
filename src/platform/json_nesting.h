// A bound on how deeply a JSON text nests, checked before it is parsed: a
// parser builds one container per bracket, so a reply of nothing but
// brackets would cost many times its size.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/result.h"

namespace kavrel::platform {

// Deepest nesting of the JSON replies this program reads (theirs is a
// handful of levels).
inline constexpr std::size_t kMaxJsonDepth = 64;

// Fails when arrays and objects in `text` nest deeper than `max_depth`
// (brackets inside strings do not count). Says nothing else about whether
// the text is JSON; the parser does that.
Status CheckJsonNesting(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace kavrel::platform
