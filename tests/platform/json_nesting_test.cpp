#include "platform/json_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::platform {
namespace {

std::string Nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonNestingTest, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {.text = Nested(kMaxJsonDepth), .ok = true},
      {.text = Nested(kMaxJsonDepth + 1), .ok = false},
      {.text = Nested(kMaxJsonDepth + 1, '{', '}'), .ok = false},
      // Siblings do not add up; only depth counts.
      {.text = "[" + Nested(kMaxJsonDepth - 1) + "," + Nested(kMaxJsonDepth - 1) + "]", .ok = true},
      // Brackets in strings, also after an escaped quote, are text.
      {.text = "[\"" + Nested(100) + "\\\"" + Nested(100) + "\"]", .ok = true},
      {.text = "[\"\\\\\"" + Nested(kMaxJsonDepth) + "]", .ok = false},
      // Unbalanced closers never make room for more openers.
      {.text = std::string(100, ']') + Nested(kMaxJsonDepth + 1), .ok = false},
      {.text = "", .ok = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(CheckJsonNesting(c.text).ok(), c.ok);
  }
  const Status deep = CheckJsonNesting("{\"a\":[[[", 2);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "JSON nested deeper than 2 levels at offset 6");
}

}  // namespace
}  // namespace kavrel::platform
