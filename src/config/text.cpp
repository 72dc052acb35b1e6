#include "config/text.h"

#include <fmt/format.h>

#include <vector>

namespace kavrel::config {
namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a
// well-formed one (the byte is then treated as a character of its own).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = 0;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0 && b >= 0xC2) {
    n = 2;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
  } else if ((b & 0xF8) == 0xF0 && b <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::vector<std::string_view> SplitChars(std::string_view text) {
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = Utf8SequenceLength(text, i);
    if (n == 0) n = 1;
    chars.push_back(text.substr(i, n));
    i += n;
  }
  return chars;
}

}  // namespace

std::size_t CharCount(std::string_view text) { return SplitChars(text).size(); }

std::string MaskSecret(std::string_view text) {
  const auto chars = SplitChars(text);
  if (chars.size() <= 4) return std::string(chars.size(), '*');
  std::string out(chars.size() - 4, '*');
  for (std::size_t i = chars.size() - 4; i < chars.size(); ++i) out.append(chars[i]);
  return out;
}

}  // namespace kavrel::config
