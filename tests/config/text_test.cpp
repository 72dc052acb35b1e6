/*
 * Tests masking and counting of text by whole UTF-8 characters, not by bytes.
 */
#include "config/text.h"

#include <gtest/gtest.h>

namespace kavrel::config {
namespace {

// Four characters or fewer are masked completely, so "abcd" shows nothing while "abcde" shows its
// last four.
TEST(MaskSecret, KeepsOnlyTheLastFourCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a", "*"},
      {"abc", "***"},
      {"abcd", "****"},
      {"abcde", "*bcde"},
      {std::string(36, 'x') + "WXYZ", std::string(36, '*') + "WXYZ"},
      // Multi-byte characters are masked and kept whole, never cut in half.
      {"\xC3\xA9t\xC3\xA9s!", "*t\xC3\xA9s!"},
      {"\xE2\x82\xAC\xE2\x82\xAC", "**"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.in), c.want) << c.in;
}

TEST(CharCount, CountsCodePointsAndStrayBytes) {
  EXPECT_EQ(CharCount(""), 0u);
  EXPECT_EQ(CharCount("no"), 2u);
  EXPECT_EQ(CharCount("\xC3\xA9\xC3\xA9"), 2u);
  // 0xFF never occurs in UTF-8 and 0xC3 lacks its second byte; each counts as one.
  EXPECT_EQ(CharCount("\xFF\xC3"), 2u);
}

}  // namespace
}  // namespace kavrel::config
