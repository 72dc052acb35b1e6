// The in-place decoder of a listing page and its bounds.
#include "zub/list_page.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::zub {
namespace {

TEST(ListPageTest, PageOfMoreMarkupThanEntriesNeedIsRefused) {
  ListPage page;
  // A page of 1000 entries with 1024-byte keys, every byte url-encoded.
  std::string big = "<ListBucketResult><IsTruncated>false</IsTruncated>";
  for (int i = 0; i < 1000; ++i) {
    big += "<Contents><Key>";
    for (int b = 0; b < 1024; ++b) big += "%C3";
    big +=
        "</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>&quot;0&quot;</ETag>"
        "<Size>1</Size><Owner><ID>1</ID><DisplayName>1</DisplayName></Owner>"
        "<StorageClass>STANDARD</StorageClass></Contents>";
  }
  big += "</ListBucketResult>";
  ASSERT_LT(big.size(), kMaxListReplyBytes);
  ASSERT_TRUE(page.Load(big).ok());
  EXPECT_EQ(page.keys.size(), 1000u);

  // Empty elements, or attributes, cost many times their bytes once parsed.
  std::string elements = "<ListBucketResult>";
  for (int i = 0; i < 300'000; ++i) elements += "<Contents/>";
  elements += "</ListBucketResult>";
  std::string attributes = "<ListBucketResult";
  for (int i = 0; i < 300'000; ++i) attributes += " a" + std::to_string(i) + "=''";
  attributes += "/>";
  for (const std::string& hostile : {elements, attributes}) {
    ASSERT_LT(hostile.size(), kMaxListReplyBytes);
    const auto st = page.Load(hostile);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Message().find("elements and attributes, more than a page can"),
              std::string::npos)
        << st.error().Message();
    EXPECT_TRUE(page.keys.empty());
  }
}

// The markup is counted eight bytes at a time, then byte by byte: every
// position of a word and the tail count, and bytes that differ from '<' or
// '=' only in their high bit or by one do not.
TEST(ListPageTest, MarkupCountFindsEveryAngleBracketAndEqualsSign) {
  struct Case {
    std::string body;
    std::size_t markup;
  };
  std::string near_misses;
  for (char c : {'\xbc', '\xbd', ';', '>', '\x3e', '\0', '\xff', '\x7f', '\x80'}) near_misses += c;
  for (const Case& c : {
           Case{.body = "", .markup = 0},
           Case{.body = "<", .markup = 1},
           Case{.body = "=======", .markup = 7},
           Case{.body = "<<<<<<<<", .markup = 8},
           Case{.body = "<=<=<=<=<", .markup = 9},
           Case{.body = "abcdefg<", .markup = 1},
           Case{.body = "abcdefgh<", .markup = 1},
           Case{.body = "<bcdefgh=bcdefgh<", .markup = 3},
           Case{.body = near_misses + near_misses + "x", .markup = 0},
           Case{.body = "<a b='1'>x</a>", .markup = 3},
       }) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
      const std::string body = std::string(shift, 'x') + c.body;
      EXPECT_EQ(CountListMarkup(body), c.markup) << shift << ": " << body;
    }
  }
}

}  // namespace
}  // namespace kavrel::zub
