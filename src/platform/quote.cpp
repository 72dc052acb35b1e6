#include "platform/quote.h"

#include <cstdint>

namespace kavrel::platform {
namespace {

std::string Hex(const char* prefix, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
  return out;
}

// A code point is copied as it is only when it is a letter, mark, number,
// punctuation or symbol (or the ASCII space); everything else is escaped. Exact for Latin-1; above it, the spaces, invisible
// format characters and private-use ranges a pasted word may carry (code
// points not assigned yet are printed as they are).
bool Printable(uint32_t cp) {
  if (cp <= 0xFF) return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA1 && cp != 0xAD);
  struct Range {
    uint32_t lo, hi;
  };
  static const Range kNotPrintable[] = {
      {0x061C, 0x061C}, {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F}, {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0xE0000, 0xE00FF},
      {0xE01F0, 0x10FFFF},
  };
  for (const Range& r : kNotPrintable) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Decode one UTF-8 sequence; invalid bytes are written as \x escapes.
    size_t len = 1;
    uint32_t cp = c;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
      else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
      else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
      else len = 0;
      bool valid = len != 0 && i + len <= s.size();
      for (size_t k = 1; valid && k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) valid = false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (valid) {
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
      }
      if (!valid) {
        out += Hex("\\x", c, 2);
        ++i;
        continue;
      }
      if (!Printable(cp)) {
        out += cp <= 0xFFFF ? Hex("\\u", cp, 4) : Hex("\\U", cp, 8);
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += Hex("\\x", c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

std::string GoQuoteChar(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    case '\'': return "'\\''";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return "'" + Hex("\\x", c, 2) + "'";
  // A byte above 0x7F is the code point of the same value.
  if (c >= 0x80 && !Printable(c)) return "'" + Hex("\\u", c, 4) + "'";
  if (c >= 0x80) {
    std::string utf8;
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
    return "'" + utf8 + "'";
  }
  return std::string("'") + ch + "'";
}

}  // namespace kavrel::platform
