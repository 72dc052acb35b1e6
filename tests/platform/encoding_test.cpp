#include "platform/encoding.h"

#include <gtest/gtest.h>

namespace kavrel::platform {
namespace {

TEST(Encoding, Hex) {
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
  EXPECT_FALSE(Base64Decode("abc").ok());
  EXPECT_FALSE(Base64Decode("a!c=").ok());
}

TEST(Encoding, Percent) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(PercentEncode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(PercentEncode("a b/c", true), "a%20b/c");
}

}  // namespace
}  // namespace kavrel::platform
