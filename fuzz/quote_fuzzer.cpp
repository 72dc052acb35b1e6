// GoQuote and GoQuoteChar over arbitrary bytes: the quoted text is one
// double-quoted, printable, well-formed UTF-8 token that unquotes to exactly
// the input bytes. ShellQuoteForTerminal leaves a text without controls or
// malformed UTF-8 alone and otherwise gives a $'...' form free of raw
// controls that the shell turns back into the input; EscapeControls gives
// a text free of raw controls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "platform/quote.h"

namespace {

// Gives 10 to 15 for 'a' to 'f'. The -1 makes Unquote reject the whole text, so an upper-case
// digit, as in \x1B, fails the property instead of passing unnoticed.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the quoter writes lower-case hex only
}

// Writes the shortest form for cp: 0xE9 takes the two-byte branch and gives C3 A9. Nothing here
// rejects surrogates or values above U+10FFFF, so callers must do it first; Unquote does, and the
// other caller passes a single byte.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The inverse of GoQuote's escapes; nullopt for anything it never writes.
std::optional<std::string> Unquote(std::string_view q, char quote) {
  // The size test comes first: a lone quote character is both front and back and would otherwise
  // pass as a complete empty text.
  if (q.size() < 2 || q.front() != quote || q.back() != quote) return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == quote) return std::nullopt;  // a bare quote inside
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash with nothing after it means the closing quote was itself escaped, as in "abc\".
    if (++i >= q.size()) return std::nullopt;
    const char e = q[i];
    int digits = 0;
    // Each continue here goes on with the outer loop, so single-letter escapes skip the digit
    // reading below. Only x, u and U break out of the switch, with digits set.
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case '\'': out += '\''; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    // i stands on the letter, so size - i - 1 characters are left. For \x4 at the end that is 1,
    // fewer than the 2 needed.
    if (q.size() - i - 1 < static_cast<std::size_t>(digits)) return std::nullopt;
    unsigned v = 0;
    for (int k = 1; k <= digits; ++k) {
      const int h = Hex(q[i + static_cast<std::size_t>(k)]);
      if (h < 0) return std::nullopt;
      // Eight hex digits fill exactly 32 bits, so v cannot overflow; the range is tested
      // afterwards.
      v = v * 16 + static_cast<unsigned>(h);
    }
    // Stops on the last digit, because the loop's own ++i steps past it.
    i += static_cast<std::size_t>(digits);
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      AppendUtf8(out, v);
    }
  }
  return out;
}

// The shell's reading of a $'...' text as ShellQuoteForTerminal writes it;
// nullopt for anything it never writes.
std::optional<std::string> ShellUnquote(std::string_view q) {
  // Three characters are the minimum, for the empty text $''. In a bare $' the same quote would
  // count as opening and closing, and size() - 3 would wrap around.
  if (q.size() < 3 || q.substr(0, 2) != "$'" || q.back() != '\'') return std::nullopt;
  q = q.substr(2, q.size() - 3);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '\'') return std::nullopt;  // a bare quote inside
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    switch (q[i]) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '\'':
        out += '\'';
        continue;
      default:
        break;
    }
    // Here i stands on the first digit itself, not on a letter as in Unquote. Exactly three digits
    // are required because the shell reads up to three: a shortened \1 before a literal 7 would be
    // taken as \17.
    if (q.size() - i < 3) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const char d = q[i + k];
      if (d < '0' || d > '7') return std::nullopt;
      v = v * 8 + static_cast<unsigned>(d - '0');
    }
    // Three octal digits reach 511, but a byte ends at 255: \377 passes and \400 does not.
    if (v > 0xFF) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

// Looks at single bytes only, so bytes from 0x80 up pass. Without the cast they would be negative
// where char is signed, and would count as controls.
bool NoRawControls(std::string_view q) {
  for (char ch : q) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kavrel::fuzz::AsText(data, size);
  const std::string quoted = kavrel::platform::GoQuote(input);
  KAVREL_FUZZ_CHECK(NoRawControls(quoted), "GoQuote output has a raw control character");
  KAVREL_FUZZ_CHECK(kavrel::fuzz::ValidUtf8(quoted), "GoQuote output is not UTF-8");
  // A failed check aborts, so the dereference two lines below is reached only with a value.
  const std::optional<std::string> back = Unquote(quoted, '"');
  KAVREL_FUZZ_CHECK(back.has_value(), "GoQuote output is not a well-formed quoted text");
  KAVREL_FUZZ_CHECK(*back == input, "GoQuote output does not unquote to the input");

  const std::string shown = kavrel::platform::ShellQuoteForTerminal(input);
  // This predicate alone decides which form is due: a text with spaces or quotes but no control or
  // malformed byte must come back byte for byte.
  if (!kavrel::platform::HasControlOrInvalidUtf8(input)) {
    KAVREL_FUZZ_CHECK(shown == input, "ShellQuoteForTerminal changed a harmless text");
  } else {
    KAVREL_FUZZ_CHECK(NoRawControls(shown), "ShellQuoteForTerminal output has a raw control");
    KAVREL_FUZZ_CHECK(!kavrel::platform::HasControlOrInvalidUtf8(shown),
                      "ShellQuoteForTerminal output holds a control or malformed UTF-8");
    const std::optional<std::string> typed = ShellUnquote(shown);
    KAVREL_FUZZ_CHECK(typed.has_value(), "ShellQuoteForTerminal output is not a $'...' text");
    KAVREL_FUZZ_CHECK(*typed == input, "ShellQuoteForTerminal output does not give the input back");
  }
  // Only the form of this output is checked, not that the input can be recovered from it.
  const std::string escaped = kavrel::platform::EscapeControls(input);
  KAVREL_FUZZ_CHECK(NoRawControls(escaped), "EscapeControls output has a raw control character");
  KAVREL_FUZZ_CHECK(kavrel::fuzz::ValidUtf8(escaped), "EscapeControls output is not UTF-8");
  KAVREL_FUZZ_CHECK(!kavrel::platform::HasControlOrInvalidUtf8(escaped),
                    "EscapeControls output still holds a control character");

  if (size > 0) {
    const std::string ch = kavrel::platform::GoQuoteChar(static_cast<char>(data[0]));
    KAVREL_FUZZ_CHECK(NoRawControls(ch), "GoQuoteChar output has a raw control character");
    KAVREL_FUZZ_CHECK(kavrel::fuzz::ValidUtf8(ch), "GoQuoteChar output is not UTF-8");
    const std::optional<std::string> one = Unquote(ch, '\'');
    KAVREL_FUZZ_CHECK(one.has_value(), "GoQuoteChar output is not a well-formed quoted character");
    // A byte above 0x7F stands for the code point of the same value.
    std::string expected;
    // The expected text is the character's UTF-8 form, so an escape like \xe9, which Unquote turns
    // into the single byte E9, would fail the comparison.
    AppendUtf8(expected, data[0]);
    KAVREL_FUZZ_CHECK(*one == expected, "GoQuoteChar output does not unquote to the byte");
  }
  return 0;
}
