/*
 * Appends listing entries to a caller's buffer as JSON objects, building the punctuation by hand
 * and leaving the escaping of texts to AppendJsonString.
 */
#include "ops/json_entry.h"

#include <algorithm>

#include "platform/json_text.h"

namespace kavrel::ops {
namespace {

// Digits of an unsigned number that fits in 64 bits without a leading zero
// (or a lone "0").
bool IsPlainNumber(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, below the unsigned 64-bit maximum, so no
  // overflow check is needed; 20 digits are refused even when they would fit.
  if (text.empty() || text.size() > 19) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void AppendText(std::string& out, const std::optional<std::string_view>& text) {
  if (text) {
    platform::AppendJsonString(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

void AppendObjectJson(std::string& out, std::string_view key, const zub::ListedObject& object) {
  out += "{\"key\":";
  platform::AppendJsonString(out, key);
  out += ",\"size\":";
  // "120" is written bare as 120, while "007" or an empty size becomes a quoted string and an
  // absent one null.
  if (object.size && IsPlainNumber(*object.size)) {
    out += *object.size;
  } else {
    AppendText(out, object.size);
  }
  out += ",\"lastModified\":";
  AppendText(out, object.last_modified);
  out += ",\"etag\":";
  AppendText(out, object.etag);
  out += '}';
}

void AppendPrefixJson(std::string& out, std::string_view prefix) {
  out += "{\"prefix\":";
  platform::AppendJsonString(out, prefix);
  out += '}';
}

}  // namespace kavrel::ops
