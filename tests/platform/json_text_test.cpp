// JSON strings written from arbitrary bytes.
#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kavrel::platform {
namespace {

struct Case {
  const char* name;
  // A std::string so that a NUL can stand inside; the s suffix on such literals keeps the bytes
  // after it.
  std::string bytes;
  std::string written;  // the JSON text, quotes included
  std::string parsed;   // what a JSON reader gets back, as UTF-8
};

using namespace std::string_literals;

// A byte that is not part of valid UTF-8 is written as the escape of its own value, one escape per
// byte, so 0x80 reads back as U+0080. The mapping cannot be undone: the lone byte 0xe9 and a
// properly encoded é both parse to é. In the truncated case the x after the two stray bytes is
// kept as it is.
const Case kCases[] = {
    {.name = "plain",
     .bytes = "dir/a b.txt",
     .written = R"("dir/a b.txt")",
     .parsed = "dir/a b.txt"},
    {.name = "empty", .bytes = "", .written = R"("")", .parsed = ""},
    {.name = "quote and backslash",
     .bytes = R"(a"b\c)",
     .written = R"("a\"b\\c")",
     .parsed = R"(a"b\c)"},
    {.name = "short escapes",
     .bytes = "\b\f\n\r\t",
     .written = R"("\b\f\n\r\t")",
     .parsed = "\b\f\n\r\t"},
    {.name = "other controls, NUL and DEL",
     .bytes = "a\x01\x1f\0\x7f"s,
     .written = R"("a\u0001\u001f\u0000\u007f")",
     .parsed = "a\x01\x1f\0\x7f"s},
    {.name = "valid multi-byte is copied",
     .bytes = "é数😀",
     .written = "\"é数😀\"",
     .parsed = "é数😀"},
    {.name = "lone continuation and lead bytes",
     .bytes = "a\x80z\xc3",
     .written = R"("a\u0080z\u00c3")",
     .parsed = "a\u0080z\u00c3"},
    {.name = "invalid byte that looks like a valid character",
     .bytes = "\xe9",
     .written = R"("\u00e9")",
     .parsed = "é"},
    {.name = "overlong slash",
     .bytes = "\xc0\xaf",
     .written = R"("\u00c0\u00af")",
     .parsed = "\u00c0\u00af"},
    {.name = "surrogate half",
     .bytes = "\xed\xa0\x80",
     .written = R"("\u00ed\u00a0\u0080")",
     .parsed = "\u00ed\u00a0\u0080"},
    {.name = "past U+10FFFF",
     .bytes = "\xf4\x90\x80\x80",
     .written = R"("\u00f4\u0090\u0080\u0080")",
     .parsed = "\u00f4\u0090\u0080\u0080"},
    {.name = "truncated sequence then ASCII",
     .bytes = "\xe6\x95x",
     .written = R"("\u00e6\u0095x")",
     .parsed = "\u00e6\u0095x"},
};

TEST(AppendJsonString, WritesValidJsonForAnyBytes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "[";
    // The bracket already in out shows that the function appends and keeps what was there.
    AppendJsonString(out, c.bytes);
    EXPECT_EQ(out.substr(1), c.written);
    out += "]";
    // With exceptions off a syntax error yields a discarded value, so the assertion can print the
    // text. The parser also rejects invalid UTF-8, which checks the bytes that were copied
    // unescaped.
    const auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    EXPECT_EQ(parsed.at(0).get<std::string>(), c.parsed);
  }
}

}  // namespace
}  // namespace kavrel::platform
