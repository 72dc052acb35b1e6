/*
 * Decodes url-encoded text onto the end of a buffer, restoring the raw text if an escape is
 * malformed.
 */
#include "ops/list_page.h"

namespace kavrel::ops {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool AppendDecoded(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // A cut-off escape such as "%2" at the end yields -1 instead of reading past the text.
      const int h = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int l = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (h < 0 || l < 0) {
        // Drops what this call decoded but keeps the caller's earlier bytes: "a+%zz" is appended
        // unchanged, plus sign included.
        out.resize(start);
        out.append(text);
        return false;
      }
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    }
  }
  return true;
}

}  // namespace kavrel::ops
