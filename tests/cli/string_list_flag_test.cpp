// A repeatable string flag: every occurrence kept in order, in each form the
// parser takes, beside a plain string flag that keeps only its last value.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"

namespace kavrel::cli {
namespace {

using Args = std::vector<std::string>;

// Runs each table row through a freshly built root command and compares the exit status, the
// values its handler read and the start of the error text with the row. A second test checks how
// the flag appears in the usage text. Members a row leaves out stay empty or 0, so a failing row
// also expects empty captures: only the handler fills them, and it must not have run.
struct Case {
  std::string name;
  Args args{};
  int status = 0;
  Args tags{};             // --tag/-t, a string list
  std::string last_tag{};  // what GetString reads for it
  std::string label{};     // --label, a plain string
  std::string error{};     // start of the message on error
};

TEST(StringListFlag, KeepsEveryOccurrenceInOrder) {
  const std::vector<Case> cases = {
      {.name = "not given", .args = {}},
      {.name = "once", .args = {"--tag", "a"}, .tags = {"a"}, .last_tag = "a"},
      {.name = "every form, in order",
       .args = {"--tag", "a", "--tag=b", "-t", "c", "-td", "-t=e"},
       .tags = {"a", "b", "c", "d", "e"},
       .last_tag = "e"},
      {.name = "repeats and empty values kept",
       .args = {"--tag=x", "--tag=", "--tag", "x"},
       .tags = {"x", "", "x"},
       .last_tag = "x"},
      {.name = "a plain string keeps its last value beside it",
       .args = {"--label", "one", "--tag", "a", "--label", "two", "--tag", "b"},
       .tags = {"a", "b"},
       .last_tag = "b",
       .label = "two"},
      {.name = "after -- the words are positional",
       .args = {"--tag", "a", "--", "--tag", "b"},
       .status = 1,
       .error = "Error: unknown command \"--tag\""},
      {.name = "a value is needed",
       .args = {"--tag"},
       .status = 1,
       .error = "Error: flag needs an argument: --tag"},
  };
  for (const Case& c : cases) {
    // A new command per row keeps occurrences collected in one row out of the next.
    Command root("app", "App");
    root.AddFlag("tag", 't', FlagType::kStringList, "a tag; may be repeated");
    root.AddFlag("label", 0, FlagType::kString, "a label");
    // With no positional words accepted, the "--tag" after "--" ends in an error instead of
    // reaching the handler.
    root.SetArgs(NoArgs());
    Args seen;
    std::string last;
    std::string label;
    root.SetHandler([&](Command& cmd, const Args&) {
      seen = cmd.GetStringList("tag");
      // Reading the list as a plain string gives its newest element: "e" after a, b, c, d, e.
      last = cmd.GetString("tag");
      label = cmd.GetString("label");
      return 0;
    });
    std::ostringstream out, err;
    EXPECT_EQ(root.Execute(c.args, Streams{out, err}), c.status) << c.name;
    EXPECT_EQ(seen, c.tags) << c.name;
    EXPECT_EQ(last, c.last_tag) << c.name;
    EXPECT_EQ(label, c.label) << c.name;
    // Only a prefix is compared; an empty expectation matches whatever was written.
    EXPECT_EQ(err.str().substr(0, c.error.size()), c.error) << c.name << ": " << err.str();
  }
}

TEST(StringListFlag, HelpNamesItAStringWithoutDefault) {
  Command root("app", "App");
  root.AddFlag("tag", 't', FlagType::kStringList, "a tag; may be repeated");
  root.SetHandler([](Command&, const Args&) { return 0; });
  // The line break straight after the description proves that no default is appended.
  EXPECT_NE(root.UsageString().find("  -t, --tag string   a tag; may be repeated\n"),
            std::string::npos)
      << root.UsageString();
}

}  // namespace
}  // namespace kavrel::cli
