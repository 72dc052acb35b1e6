// The include/exclude filter and the decoding of listed keys.
#include <gtest/gtest.h>

#include "ops/existence.h"
#include "ops/listing.h"
#include "ops/staging.h"
#include "ops/tree_scan.h"

namespace kavrel::ops {
namespace {

// An entry matches when the include expression is found in it and the exclude expression is not.
// An empty expression sets no condition, so with both empty even the entry "" matches.
TEST(EntryFilterTest, IncludeAndExcludeAreUnanchoredSearches) {
  struct {
    const char* include;
    const char* exclude;
    const char* entry;
    bool match;
  } cases[] = {
      {"", "", "anything", true},
      {"", "", "", true},
      {R"(\.log$)", "^tmp/", "a/b.log", true},
      {R"(\.log$)", "^tmp/", "tmp/b.log", false},
      {R"(\.log$)", "^tmp/", "logs/", false},
      {R"(\.log$)", "^tmp/", "x/tmp/b.log", true},  // ^ anchors at the start only
      {"og", "", "a/b.log", true},                  // matches in the middle
      {"", "b", "a/b.log", false},
      {"", "z", "a/b.log", true},
      {"^a/$", "", "a/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.include) + " | " + c.exclude + " | " + c.entry);
    auto filter = CompileEntryFilter(c.include, c.exclude);
    ASSERT_TRUE(filter.ok());
    EXPECT_EQ(EntryMatches(*filter, c.entry), c.match);
  }
}

// A null pointer stands for a test that is not made, which callers can tell from an expression
// that was compiled.
TEST(EntryFilterTest, EmptyExpressionsLeaveTheTestsAbsent) {
  auto filter = CompileEntryFilter("", "");
  ASSERT_TRUE(filter.ok());
  EXPECT_EQ(filter->include, nullptr);
  EXPECT_EQ(filter->exclude, nullptr);
}

TEST(EntryFilterTest, BadExpressionsNameTheFlagTheTextAndTheReason) {
  // The message quotes the expression as given, then RE2's own reason, so a change in RE2's
  // wording would show here.
  auto inc = CompileEntryFilter("a(b", "");
  ASSERT_FALSE(inc.ok());
  EXPECT_EQ(inc.error().Message(), R"(invalid --include expression "a(b": missing ): a(b)");

  // RE2 refuses back-references, which other engines accept.
  auto exc = CompileEntryFilter("ok", R"((a)\1)");
  ASSERT_FALSE(exc.ok());
  // rfind with position 0 tests for a prefix only. The reason after the colon is left open and
  // printed if the check fails.
  EXPECT_EQ(exc.error().Message().rfind(R"(invalid --exclude expression "(a)\\1": )", 0), 0u)
      << exc.error().Message();
}

}  // namespace
}  // namespace kavrel::ops
