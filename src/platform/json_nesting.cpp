/*
 * Scans the text once, counting open brackets outside strings, and stops at the first one beyond
 * the limit.
 */
#include "platform/json_nesting.h"

#include <string>

namespace kavrel::platform {

Status CheckJsonNesting(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With max_depth 2, "[[[" fails at offset 2.
        if (++depth > max_depth) {
          return Error("JSON nested deeper than " + std::to_string(max_depth) +
                       " levels at offset " + std::to_string(i));
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned count; whether brackets pair up is
        // not checked.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Status::Ok();
}

}  // namespace kavrel::platform
