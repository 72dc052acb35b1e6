// The terminal form of listed keys and the console form of service texts.
#include "platform/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::platform {
namespace {

// One input with its two forms: the terminal form wraps the whole text for a shell when it must,
// the console form escapes in place and adds no quotes.
struct Case {
  const char* name;
  std::string text;
  std::string terminal;  // ShellQuoteForTerminal
  std::string console;   // EscapeControls
};

const Case kCases[] = {
    {.name = "plain", .text = "dir/a b.txt", .terminal = "dir/a b.txt", .console = "dir/a b.txt"},
    {.name = "quotes and backslashes alone need nothing",
     .text = "it's a \\ \"key\"",
     .terminal = "it's a \\ \"key\"",
     .console = "it's a \\ \"key\""},
    {.name = "multi-byte UTF-8",
     .text = "日本/é.txt",
     .terminal = "日本/é.txt",
     .console = "日本/é.txt"},
    {.name = "escape sequence",
     .text = "a\x1b[2Jb",
     .terminal = "$'a\\033[2Jb'",
     .console = "a\\x1b[2Jb"},
    {.name = "title sequence ended by BEL",
     .text = "\x1b]0;t\x07",
     .terminal = "$'\\033]0;t\\a'",
     .console = "\\x1b]0;t\\a"},
    {.name = "CR and LF",
     .text = "ok\rfake\nline",
     .terminal = "$'ok\\rfake\\nline'",
     .console = "ok\\rfake\\nline"},
    {.name = "quote and backslash inside the quoted form",
     .text = "it's\\\t",
     .terminal = "$'it\\'s\\\\\\t'",
     .console = "it's\\\\t"},
    {.name = "NUL and DEL",
     .text = std::string("a\0b\x7f", 4),
     .terminal = "$'a\\000b\\177'",
     .console = "a\\x00b\\x7f"},
    {.name = "C1 CSI as UTF-8",
     .text = "c\xc2\x9b"
             "31m",
     .terminal = "$'c\\302\\23331m'",
     .console = "c\\u009b31m"},
    {.name = "invalid UTF-8",
     .text = "bad\xff\xc3",
     .terminal = "$'bad\\377\\303'",
     .console = "bad\\xff\\xc3"},
    {.name = "overlong and surrogate forms",
     .text = "\xc0\xaf\xed\xa0\x80",
     .terminal = "$'\\300\\257\\355\\240\\200'",
     .console = "\\xc0\\xaf\\xed\\xa0\\x80"},
    {.name = "printable next to controls stays",
     .text = "é\n",
     .terminal = "$'é\\n'",
     .console = "é\\n"},
};

TEST(QuoteTest, TerminalAndConsoleForms) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShellQuoteForTerminal(c.text), c.terminal);
    EXPECT_EQ(EscapeControls(c.text), c.console);
    // The predicate has to agree with the quoting: quotes and backslashes alone leave the text as
    // it is and give false, while a single tab beside them gives true.
    EXPECT_EQ(HasControlOrInvalidUtf8(c.text), c.terminal != c.text);
  }
}

// The quoted forms of Go's strconv, which the parser's messages use.
TEST(QuoteTest, QuotingFollowsGoQuotedStrings) {
  struct TextCase {
    std::string text;
    std::string quoted;
  };
  // The escape depends on what was decoded: an invalid byte gives \xff, a character up to U+FFFF
  // four digits, a higher one eight. E2 80 A8 decodes to 0x2028, and F3 B0 80 80 to 0xf0000. The
  // literal "a\xc2\xa0" is split before "b" because b is a hex digit and would join the escape.
  const TextCase texts[] = {
      {.text = "", .quoted = "\"\""},
      {.text = "plain text", .quoted = "\"plain text\""},
      {.text = "a\"b\\c'", .quoted = "\"a\\\"b\\\\c'\""},
      {.text = "\n\t\r\a\b\f\v", .quoted = "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {.text = "\x01\x1f\x7f", .quoted = "\"\\x01\\x1f\\x7f\""},
      {.text = "caf\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80",
       .quoted = "\"caf\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80\""},
      {.text = "\xff", .quoted = "\"\\xff\""},
      // An encoded surrogate is not UTF-8, nor is an overlong form.
      {.text = "\xed\xa0\x80", .quoted = "\"\\xed\\xa0\\x80\""},
      {.text = "\xc0\xaf", .quoted = "\"\\xc0\\xaf\""},
      {.text = "\xc2\x85", .quoted = "\"\\u0085\""},
      {.text = "\xe2\x80\xa8", .quoted = "\"\\u2028\""},
      {.text = "\xef\xbb\xbf", .quoted = "\"\\ufeff\""},
      // Spaces other than the blank and invisible characters are shown, not
      // printed: a word pasted with them reads differently than it looks.
      {.text = "a\xc2\xa0"
               "b",
       .quoted = "\"a\\u00a0b\""},
      {.text = "\xc2\xa1\xc3\xbf", .quoted = "\"\xc2\xa1\xc3\xbf\""},
      {.text = "\xe2\x80\x8b\xe3\x80\x80", .quoted = "\"\\u200b\\u3000\""},
      {.text = "\xf3\xb0\x80\x80", .quoted = "\"\\U000f0000\""},
      // A variation selector is a mark.
      {.text = "\xf3\xa0\x84\x80", .quoted = "\"\xf3\xa0\x84\x80\""},
  };
  for (const TextCase& c : texts) EXPECT_EQ(GoQuote(c.text), c.quoted) << c.quoted;

  struct CharCase {
    char c;
    std::string quoted;
  };
  const CharCase chars[] = {
      {.c = 'x', .quoted = "'x'"},           {.c = '"', .quoted = "'\"'"},
      {.c = '\'', .quoted = "'\\''"},        {.c = '\\', .quoted = "'\\\\'"},
      {.c = '\n', .quoted = "'\\n'"},        {.c = '\x01', .quoted = "'\\x01'"},
      {.c = '\x7f', .quoted = "'\\x7f'"},    {.c = '\x85', .quoted = "'\\u0085'"},
      {.c = '\xa0', .quoted = "'\\u00a0'"},  {.c = '\xad', .quoted = "'\\u00ad'"},
      {.c = '\xe9', .quoted = "'\xc3\xa9'"},
  };
  for (const CharCase& c : chars) EXPECT_EQ(GoQuoteChar(c.c), c.quoted) << c.quoted;
}

TEST(QuoteTest, GoQuoteStillEscapesAsBefore) {
  // 0xff is escaped alone as an invalid byte, but the C2 9B after it still decodes as one
  // character, so a bad byte does not spoil what follows.
  EXPECT_EQ(GoQuote("a\x1b\xff\xc2\x9b\"é"), "\"a\\x1b\\xff\\u009b\\\"é\"");
  // E2 80 AE is U+202E, which reverses the direction of the text after it and has no shape of its
  // own, so it is escaped while the emoji is printed.
  EXPECT_EQ(GoQuote("\xf0\x9f\x98\x80\xe2\x80\xae"), "\"\xf0\x9f\x98\x80\\u202e\"");
}

}  // namespace
}  // namespace kavrel::platform
