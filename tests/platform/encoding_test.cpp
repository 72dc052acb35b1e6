/*
 * Checks the hex, Base64 and percent codecs, mostly with tables of input and expected output. The
 * percent tests cover three things: which bytes each style leaves alone, how decoding treats a
 * plus sign and a broken escape, and that decoding undoes encoding for every byte value. Decoding
 * comes in two forms, one that appends to a string and returns a bool and one that returns a
 * Result, and both are run on the same cases.
 */
#include "platform/encoding.h"

#include <gtest/gtest.h>

namespace kavrel::platform {
namespace {

TEST(Encoding, Hex) {
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexEncodeUpper(std::string("\x00\xab\xff", 3)), "00ABFF");
}

TEST(Encoding, Base64RoundTrip) {
  struct {
    const char* raw;
    const char* b64;
  } cases[] = {{.raw = "", .b64 = ""},
               {.raw = "f", .b64 = "Zg=="},
               {.raw = "fo", .b64 = "Zm8="},
               {.raw = "foo", .b64 = "Zm9v"},
               {.raw = "foob", .b64 = "Zm9vYg=="}};
  for (auto c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.b64);
    auto back = Base64Decode(c.b64);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.raw);
  }
  // Three characters are not a whole Base64 group; the next input has the right length but a
  // character outside the alphabet.
  EXPECT_FALSE(Base64Decode("abc").ok());
  EXPECT_FALSE(Base64Decode("a!c=").ok());
}

TEST(Encoding, PercentEncodeKeepsEachStyleSafeSet) {
  struct {
    const char* name;
    // The styles differ in three places: the form style writes a space as "+" and the others as
    // %20, the two path styles keep "/", and the URI styles keep "!'()*". A literal "+" becomes
    // %2B in all of them, so it cannot be mistaken for an encoded space.
    PercentStyle style;
    const char* in;
    const char* out;
  } cases[] = {
      // Letters, digits and "-_.~" stay in every style.
      {.name = "form safe", .style = kFormComponent, .in = "AZaz09-_.~", .out = "AZaz09-_.~"},
      {.name = "strict safe", .style = kStrictComponent, .in = "AZaz09-_.~", .out = "AZaz09-_.~"},
      // Space, "+" and "/".
      {.name = "form space", .style = kFormComponent, .in = "a b+c/d", .out = "a+b%2Bc%2Fd"},
      {.name = "strict space", .style = kStrictComponent, .in = "a b+c/d", .out = "a%20b%2Bc%2Fd"},
      {.name = "strict path", .style = kStrictPath, .in = "a b+c/d", .out = "a%20b%2Bc/d"},
      {.name = "key space", .style = kUriComponent, .in = "dir/a b.txt", .out = "dir%2Fa%20b.txt"},
      {.name = "key path", .style = kUriComponentPath, .in = "a/b c+", .out = "a/b%20c%2B"},
      // "!'()*" stay only in object keys.
      {.name = "key marks", .style = kUriComponent, .in = "!'()*", .out = "!'()*"},
      {.name = "strict marks",
       .style = kStrictComponent,
       .in = "a!b'c(d)e*f",
       .out = "a%21b%27c%28d%29e%2Af"},
      {.name = "form marks", .style = kFormComponent, .in = "!*", .out = "%21%2A"},
      // UTF-8 and reserved bytes, upper-case hex.
      {.name = "key utf8",
       .style = kUriComponent,
       .in = "\xc3\xa9+&=%",
       .out = "%C3%A9%2B%26%3D%25"},
      {.name = "form utf8",
       .style = kFormComponent,
       .in = "a b&c=d/\xc3\xa9~-_.",
       .out = "a+b%26c%3Dd%2F%C3%A9~-_."},
      {.name = "strict control",
       .style = kStrictComponent,
       .in = "\x01\x7f\xff",
       .out = "%01%7F%FF"},
      {.name = "empty", .style = kUriComponent, .in = "", .out = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentEncode(c.in, c.style), c.out);
  }
  // QueryEscape gives the same result as the form style: a+b%2Fc.
  EXPECT_EQ(QueryEscape("a b/c"), PercentEncode("a b/c", kFormComponent));
}

TEST(Encoding, PercentDecodeByPlusSign) {
  struct {
    const char* in;
    // Affects a bare "+" only; "%2B" decodes to a plus sign even under kSpace.
    PlusSign plus;
    std::string out;  // on failure: what was appended (the input unchanged)
    bool ok;
    // Names the first bad escape: the percent sign and up to two bytes after it, so fewer when the
    // input ends early.
    const char* error = "";
  } cases[] = {
      {.in = "a%2Bb", .plus = PlusSign::kSpace, .out = "a+b", .ok = true},
      {.in = "a%20b+c", .plus = PlusSign::kSpace, .out = "a b c", .ok = true},
      {.in = "a%20b+c", .plus = PlusSign::kLiteral, .out = "a b+c", .ok = true},
      {.in = "%e4%B8%ad", .plus = PlusSign::kSpace, .out = "\xe4\xb8\xad", .ok = true},
      {.in = "dir%2Fx/y", .plus = PlusSign::kLiteral, .out = "dir/x/y", .ok = true},
      {.in = "a%00b", .plus = PlusSign::kSpace, .out = std::string("a\0b", 3), .ok = true},
      {.in = "", .plus = PlusSign::kSpace, .out = "", .ok = true},
      {.in = "bad%zz",
       .plus = PlusSign::kSpace,
       .out = "bad%zz",
       .ok = false,
       .error = "invalid URL escape \"%zz\""},
      // Undecoded as a whole, "+" included.
      {.in = "a+b%",
       .plus = PlusSign::kSpace,
       .out = "a+b%",
       .ok = false,
       .error = "invalid URL escape \"%\""},
      {.in = "a%2",
       .plus = PlusSign::kLiteral,
       .out = "a%2",
       .ok = false,
       .error = "invalid URL escape \"%2\""},
      {.in = "%41%2G%zz",
       .plus = PlusSign::kLiteral,
       .out = "%41%2G%zz",
       .ok = false,
       .error = "invalid URL escape \"%2G\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Text already in the string shows that decoding appends and, on failure, leaves the earlier
    // content in place.
    std::string appended = "kept\n";
    // False does not mean that nothing was appended: the input is then added as it came. In
    // "%41%2G%zz" the first escape is valid, yet no "A" appears, because the failure at "%2G"
    // leaves the whole input undecoded.
    EXPECT_EQ(AppendPercentDecoded(appended, c.in, c.plus), c.ok);
    EXPECT_EQ(appended, "kept\n" + c.out);
    // The Result form must agree with the appending one on success, but on failure it gives a
    // message in place of the raw text.
    auto decoded = PercentDecode(c.in, c.plus);
    ASSERT_EQ(decoded.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*decoded, c.out);
    } else {
      EXPECT_EQ(decoded.error().Message(), c.error);
    }
  }
}

TEST(Encoding, PercentRoundTripsInEveryStyle) {
  const std::string all_bytes = [] {
    std::string s;
    // Covers NUL, the percent sign, "+", "/" and bytes that are not valid UTF-8 on their own.
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }();
  // Only the form style depends on its PlusSign, since it writes a space as "+" and needs kSpace
  // to get it back. The other styles emit no bare "+", so either reading restores their input;
  // kUriComponent is paired with kSpace and still round-trips.
  struct {
    PercentStyle style;
    PlusSign plus;
  } cases[] = {{.style = kFormComponent, .plus = PlusSign::kSpace},
               {.style = kStrictComponent, .plus = PlusSign::kLiteral},
               {.style = kStrictPath, .plus = PlusSign::kLiteral},
               {.style = kUriComponent, .plus = PlusSign::kSpace},
               {.style = kUriComponentPath, .plus = PlusSign::kLiteral}};
  for (const auto& c : cases) {
    auto back = PercentDecode(PercentEncode(all_bytes, c.style), c.plus);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, all_bytes);
  }
}

}  // namespace
}  // namespace kavrel::platform
