// Listing entries as newline-delimited JSON, from the facts a page decodes.
#include "ops/json_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/encoding.h"
#include "zub/list_page.h"

namespace kavrel::ops {
namespace {

struct ObjectCase {
  const char* name;
  std::string page;     // a listing reply with one Contents element
  std::string written;  // AppendObjectJson of its key and facts
};

// Wraps the members in a single Contents element of a complete listing, so a loaded page holds one
// key and, if facts are decoded, one object.
std::string OnePage(const std::string& contents) {
  return "<ListBucketResult><IsTruncated>false</IsTruncated><Contents>" + contents +
         "</Contents></ListBucketResult>";
}

TEST(JsonEntryTest, ObjectsCarryTheFactsOfTheirPage) {
  // A missing member becomes null, but an empty ETag stays an empty string. -1 and 007 are kept as
  // strings, so no size is altered; 007 would not even be a valid JSON number.
  const ObjectCase cases[] = {
      {.name = "all members",
       .page = OnePage("<Key>a%22b</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>"
                       "<ETag>&quot;0f&quot;</ETag><Size>1024</Size>"),
       .written = R"({"key":"a\"b","size":1024,"lastModified":"2024-01-01T00:00:00.000Z",)"
                  R"("etag":"\"0f\""})"},
      {.name = "members left out are null",
       .page = OnePage("<Key>k</Key>"),
       .written = R"({"key":"k","size":null,"lastModified":null,"etag":null})"},
      {.name = "a size that is no plain number stays a text",
       .page = OnePage("<Key>k</Key><Size>-1</Size><ETag></ETag>"),
       .written = R"({"key":"k","size":"-1","lastModified":null,"etag":""})"},
      {.name = "leading zero",
       .page = OnePage("<Key>k</Key><Size>007</Size>"),
       .written = R"({"key":"k","size":"007","lastModified":null,"etag":null})"},
  };
  for (const ObjectCase& c : cases) {
    SCOPED_TRACE(c.name);
    zub::ListPage page;
    // Must be set before Load, which otherwise fills only the keys, as the next test shows.
    page.decode_objects = true;
    ASSERT_TRUE(page.Load(c.page).ok());
    ASSERT_EQ(page.objects.size(), 1u);
    std::string key;
    // The page keeps the key percent-encoded: a%22b is decoded to a"b here, and AppendObjectJson
    // then escapes the quote for JSON.
    platform::AppendPercentDecoded(key, page.keys[0], platform::PlusSign::kSpace);
    std::string out;
    AppendObjectJson(out, key, page.objects[0]);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonEntryTest, TextListingDecodesNoFactsAndPrefixesCarryOnlyThemselves) {
  zub::ListPage page;
  ASSERT_TRUE(page.Load(OnePage("<Key>k</Key><Size>1</Size>")).ok());
  EXPECT_EQ(page.keys.size(), 1u);
  EXPECT_TRUE(page.objects.empty());

  std::string out;
  // The newline must come out as the two characters \n, because a raw one would split the entry
  // across two lines of the output.
  AppendPrefixJson(out, "dir\n/");
  EXPECT_EQ(out, R"({"prefix":"dir\n/"})");
}

}  // namespace
}  // namespace kavrel::ops
