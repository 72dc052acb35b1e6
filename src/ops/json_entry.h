// Listing entries as lines of newline-delimited JSON.
#pragma once

#include <string>
#include <string_view>

#include "zub/list_page.h"

namespace kavrel::ops {

// Appends {"key":…,"size":…,"lastModified":…,"etag":…} for an object whose
// decoded key is `key` (no line break). "size" is a number when the reply's
// Size is one (decimal digits), a string otherwise; a member the reply left
// out is null. Texts are written by platform::AppendJsonString, so any bytes
// give valid JSON.
void AppendObjectJson(std::string& out, std::string_view key, const zub::ListedObject& object);

// Appends {"prefix":…} for a grouped prefix (no line break).
void AppendPrefixJson(std::string& out, std::string_view prefix);

}  // namespace kavrel::ops
