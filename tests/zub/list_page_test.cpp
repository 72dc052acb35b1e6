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

}  // namespace
}  // namespace kavrel::zub
