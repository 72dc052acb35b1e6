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

struct Utf8Char {
  uint32_t cp = 0;
  size_t len = 0;  // 0: the byte at the position starts no well-formed sequence
};

// Decodes the UTF-8 sequence that starts at s[i] (a byte of 0x80 or above):
// shortest forms only, no surrogates, nothing above U+10FFFF.
Utf8Char DecodeUtf8(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    return {};
  }
  if (i + len > s.size()) return {};
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

bool IsC0OrDel(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsC1(uint32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

// The escape letter of the controls that have one, or 0.
char NamedEscape(unsigned char c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

void AppendOctal(std::string& out, unsigned char c) {
  out += '\\';
  out += static_cast<char>('0' + (c >> 6));
  out += static_cast<char>('0' + ((c >> 3) & 7));
  out += static_cast<char>('0' + (c & 7));
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Invalid bytes are written as \x escapes.
      const Utf8Char ch = DecodeUtf8(s, i);
      if (ch.len == 0) {
        out += Hex("\\x", c, 2);
        ++i;
        continue;
      }
      if (!Printable(ch.cp)) {
        out += ch.cp <= 0xFFFF ? Hex("\\u", ch.cp, 4) : Hex("\\U", ch.cp, 8);
      } else {
        out.append(s.substr(i, ch.len));
      }
      i += ch.len;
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

bool HasControlOrInvalidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (IsC0OrDel(c)) return true;
      ++i;
      continue;
    }
    const Utf8Char ch = DecodeUtf8(s, i);
    if (ch.len == 0 || IsC1(ch.cp)) return true;
    i += ch.len;
  }
  return false;
}

std::string ShellQuoteForTerminal(std::string_view s) {
  if (!HasControlOrInvalidUtf8(s)) return std::string(s);
  std::string out = "$'";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Utf8Char ch = DecodeUtf8(s, i);
      if (ch.len == 0 || IsC1(ch.cp)) {
        // Every byte of it: a C1 character is two bytes, a malformed one.
        const size_t n = ch.len == 0 ? 1 : ch.len;
        for (size_t k = 0; k < n; ++k) AppendOctal(out, static_cast<unsigned char>(s[i + k]));
        i += n;
      } else {
        out.append(s.substr(i, ch.len));
        i += ch.len;
      }
      continue;
    }
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (const char name = NamedEscape(c); name != 0) {
      out += '\\';
      out += name;
    } else if (IsC0OrDel(c)) {
      AppendOctal(out, c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '\'';
  return out;
}

std::string EscapeControls(std::string_view s) {
  if (!HasControlOrInvalidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Utf8Char ch = DecodeUtf8(s, i);
      if (ch.len == 0) {
        out += Hex("\\x", c, 2);
        ++i;
      } else {
        if (IsC1(ch.cp)) {
          out += Hex("\\u", ch.cp, 4);
        } else {
          out.append(s.substr(i, ch.len));
        }
        i += ch.len;
      }
      continue;
    }
    if (const char name = NamedEscape(c); name != 0) {
      out += '\\';
      out += name;
    } else if (IsC0OrDel(c)) {
      out += Hex("\\x", c, 2);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

}  // namespace kavrel::platform
