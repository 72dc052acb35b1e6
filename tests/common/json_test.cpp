/*
 * Pins the exact text the JSON helpers write and the values and errors they give when reading. The
 * writing side covers string escaping, number formatting and ObjectWriter; the reading side parses
 * text and then decodes members into optionals. Absence matters in both directions: an empty
 * optional writes no member, and a JSON null empties an optional. Errors come back as results, so
 * the tests check ok() and then the message.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace kavrel::common::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"数据", "\"数据\""},
      {"bad\xff"
       "byte",
       R"("bad\ufffdbyte")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.out) << c.in;
}

TEST(JsonDecode, MatchesExactThenCaseInsensitiveAndRejectsWrongTypes) {
  std::optional<std::string> name;
  std::optional<std::int64_t> n;
  // The lambda writes into the same name and n on each call, so values from an earlier call stay
  // until a later one replaces or clears them.
  auto decode = [&](std::string_view text) {
    auto doc = Parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    return DecodeObject(*doc, "",
                        {
                            {"Name", [&](const Json& v) { return Decode(v, "Name", name); }},
                            {"N", [&](const Json& v) { return Decode(v, "N", n); }},
                        });
  };
  // Here "name" reaches the "Name" entry by the case-insensitive match, and the unlisted "other"
  // is skipped without an error.
  EXPECT_TRUE(decode(R"({"name":"a","n":5,"other":[1]})").ok());
  EXPECT_EQ(name, "a");
  EXPECT_EQ(n, 5);
  // An explicit null clears the "a" left by the previous call.
  EXPECT_TRUE(decode(R"({"Name":null})").ok());
  EXPECT_FALSE(name.has_value());

  auto bad = decode(R"({"N":"5"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal string into field N of type int64");
  EXPECT_FALSE(decode(R"({"N":1.5})").ok());
  // An array is refused at the top level, yet a bare null is accepted.
  EXPECT_FALSE(decode(R"([1])").ok());
  EXPECT_TRUE(decode("null").ok());
}

TEST(JsonDecode, UnsignedRange) {
  std::optional<std::uint64_t> u;
  // This is 2^64 - 1, the largest 64-bit value, which would not survive a detour through a signed
  // integer.
  EXPECT_TRUE(Decode(Json(18446744073709551615ull), "U", u).ok());
  EXPECT_EQ(u, 18446744073709551615ull);
  // A negative number must fail instead of wrapping round to a huge unsigned one.
  EXPECT_FALSE(Decode(Json(-1), "U", u).ok());
}

TEST(JsonParse, ErrorTextHasNoLibraryTag) {
  auto r = Parse("<html>");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().front(), '[');
  // Text after a complete value makes the whole parse fail.
  EXPECT_FALSE(Parse("{} x").ok());
}

TEST(JsonNumber, Formats) {
  EXPECT_EQ(*FormatNumber(1.5), "1.5");
  EXPECT_EQ(*FormatNumber(100), "100");
  EXPECT_FALSE(FormatNumber(std::numeric_limits<double>::quiet_NaN()).ok());
  // The plain form never uses an exponent here, unlike the writer below, which puts 1e-7 out as it
  // stands.
  EXPECT_EQ(FormatFloatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatPlain(0.000001), "0.000001");
}

// Every member keeps its JSON type: booleans are not 1/0, fractions are not
// cut to six digits, and absent members are left out.
TEST(JsonObjectWriter, WritesEachTypeAsJson) {
  ObjectWriter w;
  w.Add("S", std::optional<std::string>("a\"<b>"));
  w.Add("Absent", std::optional<std::string>());
  w.Add("Empty", std::optional<std::string>(""));
  w.Add("I", std::optional<std::int64_t>(-42));
  w.Add("U", std::optional<std::uint64_t>(18446744073709551615ull));
  w.Add("T", std::optional<bool>(true));
  w.Add("F", std::optional<bool>(false));
  w.Add("Half", std::optional<double>(0.5));
  w.Add("Tiny", std::optional<double>(1e-7));
  // AddRaw takes finished JSON and inserts it unquoted, so the caller must pass a valid value.
  w.AddRaw("Nested", "{\"k\":1}");
  auto text = w.Finish();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            "{\"S\":\"a\\\"\\u003cb\\u003e\",\"Empty\":\"\",\"I\":-42,"
            "\"U\":18446744073709551615,\"T\":true,\"F\":false,\"Half\":0.5,\"Tiny\":1e-7,"
            "\"Nested\":{\"k\":1}}");
  EXPECT_EQ(*ObjectWriter().Finish(), "{}");

  ObjectWriter bad;
  // NaN has no JSON form; the failure shows at Finish, and asking again gives it again.
  bad.Add("N", std::optional<double>(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_FALSE(bad.Finish().ok());
  EXPECT_EQ(bad.Finish().error().Message().rfind("json: unsupported value: ", 0), 0u);
}

}  // namespace
}  // namespace kavrel::common::json
