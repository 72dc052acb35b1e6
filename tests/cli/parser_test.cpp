// The generic command-line parser on a small tree of its own: flag forms,
// messages byte for byte, quoting, suggestions, the order of the start-up
// hook and the checks, and the help layout.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "platform/quote.h"

namespace kavrel::cli {
namespace {

using Args = std::vector<std::string>;

// app (version 1.2; persistent --config/-c string, --dry/-d bool)
//   grp                 prints its help
//     leaf [word]       --name/-n string (required), --count int (required),
//                       --all/-a bool, --cache/-c string (takes the letter c)
//   none                no positional words
class ParserTest : public testing::Test {
 protected:
  ParserTest() { Build(); }

  // A fresh tree: flag values stay set once given.
  void Build() {
    // The two line feeds at the end are there for the layout test, which expects a single blank
    // line between this text and the usage.
    root_ = std::make_unique<Command>("app", "App short", "App long text.\n\n");
    root_->SetVersion("1.2");
    root_->SetHandler(Record("app"));
    root_->AddPersistentFlag("config", 'c', FlagType::kString, "config file");
    root_->AddPersistentFlag("dry", 'd', FlagType::kBool, "dry run");

    auto grp = std::make_unique<Command>("grp", "Group of things");
    grp->SetHandler([this](Command& c, const Args& a) {
      // The group logs its words before it prints its help, so tests can tell that its handler ran
      // from the log as well as from the output.
      log_.push_back("grp " + Join(a));
      c.out() << c.HelpString();
      return 0;
    });
    auto leaf = std::make_unique<Command>("leaf", "Leaf short",
                                          "Leaf long.\n\nFormat:\n    app grp leaf [flags]  \n");
    leaf->AddFlag("name", 'n', FlagType::kString, "the name");
    leaf->AddFlag("count", 0, FlagType::kInt, "how many");
    leaf->AddFlag("all", 'a', FlagType::kBool, "everything");
    leaf->AddFlag("cache", 'c', FlagType::kString, "cache dir");
    // The two flags are marked in the order name, count, while the error message lists them as
    // "count", "name". The message therefore has to sort them.
    leaf->MarkFlagRequired("name");
    leaf->MarkFlagRequired("count");
    leaf->SetArgs(MaximumNArgs(1));
    leaf->SetHandler(Record("leaf"));
    grp->AddCommand(std::move(leaf));
    root_->AddCommand(std::move(grp));

    auto none = std::make_unique<Command>("none", "Takes no words");
    none->SetArgs(ExactArgs(0));
    none->SetHandler(Record("none"));
    root_->AddCommand(std::move(none));

    root_->AddDefaultCommands();
    // The hook reads hook_status_ when it runs, not when it is added, so a test may set the status
    // before or after Build. Anything but 0 ends the run with that status.
    root_->AddStartupHook([this] {
      log_.push_back("hook");
      return hook_status_;
    });
  }

  static std::string Join(const Args& a) {
    std::string s;
    // A comma goes in only once there is text before it: no words give "[]", and the words a and b
    // give "[a,b]".
    for (const auto& w : a) s += (s.empty() ? "" : ",") + w;
    return "[" + s + "]";
  }

  Command::Handler Record(const std::string& name) {
    // The name is captured by copy because the handler outlives this call. The handler also stores
    // which command it was called with, so a test can compare that with the command it expected.
    return [this, name](Command& c, const Args& a) {
      log_.push_back(name + " " + Join(a));
      seen_ = &c;
      return 0;
    };
  }

  // Runs on a fresh tree unless told otherwise: one run per tree, as one
  // process runs one command.
  int Run(const Args& args, bool fresh = true) {
    // Building again destroys the previous tree. A reference from Leaf() must therefore be fetched
    // after the run it is meant to inspect, not kept from an earlier one.
    if (fresh) Build();
    // Output and log are cleared even when the tree is kept, so they always describe the latest
    // run alone.
    out_.str("");
    err_.str("");
    log_.clear();
    return root_->Execute(args, Streams{out_, err_});
  }

  Command& Leaf() { return *root_->FindChild("grp")->FindChild("leaf"); }

  std::unique_ptr<Command> root_;
  std::vector<std::string> log_;
  // Set only by the handlers that Record makes. Neither Run nor Build resets it, so it means
  // something only after a run that reached such a handler.
  Command* seen_ = nullptr;
  int hook_status_ = 0;
  std::ostringstream out_, err_;
};

// Flags are sorted by long name, and each block sets its own column from its longest entry. A flag
// without a letter is indented so that the long names line up. --config appears without -c because
// leaf uses that letter itself. The closing hint about "[command] --help" is missing, since leaf
// has no sub-commands.
const char kLeafUsage[] =
    "Usage:\n"
    "  app grp leaf [flags]\n"
    "\n"
    "Flags:\n"
    "  -a, --all            everything\n"
    "  -c, --cache string   cache dir\n"
    "      --count int      how many\n"
    "  -h, --help           help for leaf\n"
    "  -n, --name string    the name\n"
    "\n"
    "Global Flags:\n"
    "      --config string   config file\n"
    "  -d, --dry             dry run\n";

TEST_F(ParserTest, FlagFormsAllSetTheirValues) {
  struct Case {
    Args args;
    std::string name, count, all, positional;
  };
  // Only the first "=" splits a flag from its value, so "--name=x=y" gives "x=y". Counts come back
  // in decimal whatever base they were written in: 0x1F is 16 + 15 = 31, 0o17 and 017 are both 8 +
  // 7 = 15, and 0b101 is 4 + 1 = 5.
  const Case cases[] = {
      {.args = {"grp", "leaf", "--name", "x", "--count", "1"},
       .name = "x",
       .count = "1",
       .all = "false",
       .positional = "[]"},
      {.args = {"grp", "leaf", "--name=x=y", "--count=-5"},
       .name = "x=y",
       .count = "-5",
       .all = "false",
       .positional = "[]"},
      {.args = {"grp", "leaf", "-n", "x", "--count", "0x1F"},
       .name = "x",
       .count = "31",
       .all = "false",
       .positional = "[]"},
      {.args = {"grp", "leaf", "-nx", "--count", "0o17"},
       .name = "x",
       .count = "15",
       .all = "false",
       .positional = "[]"},
      {.args = {"grp", "leaf", "-n=x", "--count", "017"},
       .name = "x",
       .count = "15",
       .all = "false",
       .positional = "[]"},
      {.args = {"grp", "leaf", "-n", "", "--count", "0b101"},
       .name = "",
       .count = "5",
       .all = "false",
       .positional = "[]"},
      // Booleans: alone, with an explicit value, grouped, and grouped before
      // a letter that takes the next word.
      {.args = {"grp", "leaf", "-a", "-n", "x", "--count", "0"},
       .name = "x",
       .count = "0",
       .all = "true",
       .positional = "[]"},
      {.args = {"grp", "leaf", "--all=false", "-n", "x", "--count", "0"},
       .name = "x",
       .count = "0",
       .all = "false",
       .positional = "[]"},
      {.args = {"grp", "leaf", "-da", "-n", "x", "--count", "0"},
       .name = "x",
       .count = "0",
       .all = "true",
       .positional = "[]"},
      {.args = {"grp", "leaf", "-an", "x", "--count", "0"},
       .name = "x",
       .count = "0",
       .all = "true",
       .positional = "[]"},
      {.args = {"grp", "leaf", "-a=F", "-n", "x", "--count", "0"},
       .name = "x",
       .count = "0",
       .all = "false",
       .positional = "[]"},
      // Flags and words mix in any order, also before the command's name.
      {.args = {"-n", "x", "grp", "--count", "2", "leaf", "word"},
       .name = "x",
       .count = "2",
       .all = "false",
       .positional = "[word]"},
      // A value may begin with a dash.
      {.args = {"grp", "leaf", "--name", "--count", "--count", "3"},
       .name = "--count",
       .count = "3",
       .all = "false",
       .positional = "[]"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run(c.args), 0) << Join(c.args) << "\n" << err_.str();
    // Run has just built a new tree, so equal addresses show that it was this tree's leaf that ran
    // and not some other command.
    ASSERT_EQ(seen_, &Leaf());
    EXPECT_EQ(Leaf().GetString("name"), c.name) << Join(c.args);
    EXPECT_EQ(Leaf().GetString("count"), c.count) << Join(c.args);
    EXPECT_EQ(Leaf().GetString("all"), c.all) << Join(c.args);
    // The hook logs first, so the handler's entry with its positional words is the last one.
    EXPECT_EQ(log_.back(), "leaf " + c.positional) << Join(c.args);
  }
}

TEST_F(ParserTest, IntegersReadLikeGoLiterals) {
  struct Case {
    const char* text;
    const char* value;  // nullptr: rejected with this error tail
    const char* error;
  };
  // A leading 0 means octal, so "08" fails on its 8 while "0_7" is 7. An underscore may stand
  // between digits or right after a base prefix, but not first, last or doubled. The range is that
  // of a signed 64-bit number: the lowest value is accepted, and 9223372036854775808 is one more
  // than the highest.
  const Case cases[] = {
      {.text = "42", .value = "42", .error = nullptr},
      {.text = "+7", .value = "7", .error = nullptr},
      {.text = "-0x10", .value = "-16", .error = nullptr},
      {.text = "0", .value = "0", .error = nullptr},
      {.text = "0_7", .value = "7", .error = nullptr},
      {.text = "1_000", .value = "1000", .error = nullptr},
      {.text = "0x_1F", .value = "31", .error = nullptr},
      {.text = "-9223372036854775808", .value = "-9223372036854775808", .error = nullptr},
      {.text = "9223372036854775808", .value = nullptr, .error = "value out of range"},
      {.text = "08", .value = nullptr, .error = "invalid syntax"},
      {.text = "0x", .value = nullptr, .error = "invalid syntax"},
      {.text = "_1", .value = nullptr, .error = "invalid syntax"},
      {.text = "1_", .value = nullptr, .error = "invalid syntax"},
      {.text = "1__0", .value = nullptr, .error = "invalid syntax"},
      {.text = "1.5", .value = nullptr, .error = "invalid syntax"},
      {.text = "", .value = nullptr, .error = "invalid syntax"},
  };
  for (const Case& c : cases) {
    int status = Run({"grp", "leaf", "-n", "x", "--count", c.text});
    if (c.value != nullptr) {
      EXPECT_EQ(status, 0) << c.text << "\n" << err_.str();
      EXPECT_EQ(Leaf().GetString("count"), c.value) << c.text;
    } else {
      EXPECT_EQ(status, 1) << c.text;
      // The rejected text appears twice, quoted both times: once as the argument and once in the
      // parsing error. Only the start of the output is compared, because the usage and the
      // repeated message follow.
      const std::string msg = "Error: invalid argument " + platform::GoQuote(c.text) +
                              " for \"--count\" flag: strconv.ParseInt: parsing " + platform::GoQuote(c.text) +
                              ": " + c.error + "\n";
      EXPECT_EQ(err_.str().rfind(msg, 0), 0u) << err_.str();
    }
  }
}

TEST_F(ParserTest, ErrorsPrintMessageUsageAndMessageAgain) {
  struct Case {
    Args args;
    std::string message;
  };
  // In a group of letters, those already read are dropped from the message: "-az" first sets a,
  // then complains about 'z' in -z. -v is unknown here because the version flag belongs to the
  // root. The case with two words gives both required flags, so that only the number of words can
  // be wrong.
  const Case cases[] = {
      {.args = {"--nope"}, .message = "unknown flag: --nope"},
      {.args = {"-z"}, .message = "unknown shorthand flag: 'z' in -z"},
      {.args = {"-az"}, .message = "unknown shorthand flag: 'z' in -z"},
      {.args = {"-v"}, .message = "unknown shorthand flag: 'v' in -v"},
      {.args = {"-n"}, .message = "flag needs an argument: 'n' in -n"},
      {.args = {"-an"}, .message = "flag needs an argument: 'n' in -n"},
      {.args = {"--name"}, .message = "flag needs an argument: --name"},
      {.args = {"--all=maybe"},
       .message = "invalid argument \"maybe\" for \"-a, --all\" flag: strconv.ParseBool: parsing "
                  "\"maybe\": invalid syntax"},
      {.args = {"--dry=2"},
       .message =
           "invalid argument \"2\" for \"-d, --dry\" flag: strconv.ParseBool: parsing \"2\": "
           "invalid syntax"},
      {.args = {"---x"}, .message = "bad flag syntax: ---x"},
      {.args = {"--=x"}, .message = "bad flag syntax: --=x"},
      {.args = {"a", "b", "-n", "x", "--count", "1"},
       .message = "accepts at most 1 arg(s), received 2"},
      {.args = {}, .message = "required flag(s) \"count\", \"name\" not set"},
      // Given, even empty, is given.
      {.args = {"--name="}, .message = "required flag(s) \"count\" not set"},
  };
  for (const Case& c : cases) {
    // Each case holds only what follows "grp leaf", so all of them end in leaf's own usage.
    Args args{"grp", "leaf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Run(args), 1) << Join(args);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(),
              "Error: " + c.message + "\n" + kLeafUsage + "\nError: " + c.message + "\n")
        << Join(args);
  }

  // A command with an exact number of words has its own wording for the error. The comparison
  // stops after the usage line, since the flags and the repeated message come next.
  EXPECT_EQ(Run({"none", "x"}), 1);
  EXPECT_EQ(
      err_.str().rfind("Error: accepts 0 arg(s), received 1\nUsage:\n  app none [flags]\n", 0), 0u)
      << err_.str();
}

TEST_F(ParserTest, UnknownCommandPointsToHelpAndSuggestsCloseNames) {
  // An unknown command gets a pointer to --help in place of the full usage, and the log stays
  // empty because the run ends before the hook.
  EXPECT_EQ(Run({"foo"}), 1);
  EXPECT_EQ(err_.str(),
            "Error: unknown command \"foo\" for \"app\"\n"
            "Run 'app --help' for usage.\n"
            "Error: unknown command \"foo\" for \"app\"\n");
  EXPECT_EQ(log_, std::vector<std::string>{});

  struct Case {
    std::string word;
    std::string suggestions;  // the lines after "Did you mean this?", or "" for none
  };
  // A name is suggested if the word is a prefix of it or is at most two edits away. "compl" is
  // five letters short of "completion", so only the prefix rule finds it. "nnoe" differs from
  // "none" in its second and third letters, and such a swap counts as two edits.
  const Case cases[] = {
      {.word = "gr", .suggestions = "\tgrp\n"},      // a prefix
      {.word = "GRP", .suggestions = "\tgrp\n"},     // case does not count
      {.word = "nonee", .suggestions = "\tnone\n"},  // one edit
      {.word = "nnoe", .suggestions = "\tnone\n"},   // two edits
      {.word = "compl", .suggestions = "\tcompletion\n"},
      {.word = "g", .suggestions = "\tgrp\n"},
      {.word = "xyzzy", .suggestions = ""},
      {.word = "hel", .suggestions = ""},  // the help command is never suggested
  };
  for (const Case& c : cases) {
    Run({c.word});
    std::string message = "unknown command " + platform::GoQuote(c.word) + " for \"app\"";
    // When nothing is close enough, the heading is left out along with the list.
    if (!c.suggestions.empty()) message += "\n\nDid you mean this?\n" + c.suggestions;
    EXPECT_EQ(err_.str(),
              "Error: " + message + "\nRun 'app --help' for usage.\nError: " + message + "\n")
        << c.word;
  }
  // %q of the word.
  Run({"a\tb\"c"});
  // The word holds a real tab and a double quote, and both must come out as escapes inside the
  // quoted name.
  EXPECT_EQ(err_.str().rfind("Error: unknown command \"a\\tb\\\"c\" for \"app\"\n", 0), 0u)
      << err_.str();
}

TEST_F(ParserTest, UnknownWordAfterAGroupIsRefusedLikeAfterTheRoot) {
  struct Case {
    Args args;
    std::string word, path, suggestions;  // suggestions: the lines after "Did you mean this?"
  };
  // The message names the full path of the group where the search stopped, and suggestions come
  // from that group's children only. In the case with "--config f", the f is taken as the flag's
  // value, so "nope" is the first word that fails.
  const Case cases[] = {
      {.args = {"grp", "lef"}, .word = "lef", .path = "app grp", .suggestions = "\tleaf\n"},
      {.args = {"grp", "LEAF"}, .word = "LEAF", .path = "app grp", .suggestions = "\tleaf\n"},
      {.args = {"grp", "xyzzy"}, .word = "xyzzy", .path = "app grp", .suggestions = ""},
      // The typo is blamed, not the leaf's flags that follow it.
      {.args = {"grp", "lefa", "--name", "x", "-a"},
       .word = "lefa",
       .path = "app grp",
       .suggestions = "\tleaf\n"},
      {.args = {"-d", "grp", "--config", "f", "nope"},
       .word = "nope",
       .path = "app grp",
       .suggestions = ""},
      {.args = {"completion", "fishh"},
       .word = "fishh",
       .path = "app completion",
       .suggestions = "\tfish\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), 1) << Join(c.args);
    std::string message = "unknown command \"" + c.word + "\" for \"" + c.path + "\"";
    if (!c.suggestions.empty()) message += "\n\nDid you mean this?\n" + c.suggestions;
    EXPECT_EQ(err_.str(), "Error: " + message + "\nRun '" + c.path +
                              " --help' for usage.\nError: " + message + "\n")
        << Join(c.args);
    EXPECT_EQ(out_.str(), "") << Join(c.args);
    EXPECT_EQ(log_, std::vector<std::string>{}) << Join(c.args);  // neither hook nor handler
  }

  // Alone, or with words only after "--", a group still prints its help.
  for (const Args& args : {Args{"grp"}, Args{"grp", "-d"}, Args{"grp", "--", "x"}}) {
    EXPECT_EQ(Run(args), 0) << Join(args);
    EXPECT_EQ(err_.str(), "") << Join(args);
    EXPECT_EQ(out_.str().rfind("Group of things\n\nUsage:\n", 0), 0u) << out_.str();
  }

  // `help` with such a path knows no topic either.
  ASSERT_EQ(Run({"help", "grp", "nope"}), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Unknown help topic [`grp` `nope`]\n" + root_->UsageString());
}

TEST_F(ParserTest, HookRunsBeforeTheChecksButNotForHelpOrVersion) {
  using Log = std::vector<std::string>;
  // The checks fail after the hook ran.
  EXPECT_EQ(Run({"none", "x"}), 1);
  // The hook's entry without a handler's entry shows where the run ended: after the hook, at the
  // check of words here and at the check of required flags just below.
  EXPECT_EQ(log_, Log{"hook"});
  EXPECT_EQ(Run({"grp", "leaf"}), 1);
  EXPECT_EQ(log_, Log{"hook"});
  // Parse errors come before it.
  EXPECT_EQ(Run({"grp", "leaf", "--nope"}), 1);
  EXPECT_EQ(log_, Log{});

  // Help also wins over the required flags: neither --name nor --count is given, yet the status is
  // 0.
  EXPECT_EQ(Run({"grp", "leaf", "--help"}), 0);
  EXPECT_EQ(log_, Log{});
  EXPECT_EQ(Run({"-h"}), 0);
  EXPECT_EQ(log_, Log{});
  // The version flag works under its letter, grouped behind another letter and with an explicit
  // value, and each form prints the same line.
  for (const Args& args : {Args{"--version"}, Args{"-v"}, Args{"-dv"}, Args{"--version=true"}}) {
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(out_.str(), "app version 1.2\n");
    EXPECT_EQ(log_, Log{});
  }

  // Groups, the root, `help` and `completion` have handlers, so the hook runs.
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(log_, (Log{"hook", "app []"}));
  EXPECT_EQ(Run({"grp"}), 0);
  EXPECT_EQ(log_, (Log{"hook", "grp []"}));
  EXPECT_EQ(Run({"help", "grp"}), 0);
  // The built-in commands do not write to the log, so the hook's entry stands alone even though
  // their handlers ran.
  EXPECT_EQ(log_, Log{"hook"});
  EXPECT_EQ(Run({"completion", "fish"}), 0);
  EXPECT_EQ(log_, Log{"hook"});

  // Hooks run in order; one that fails ends the run with its status.
  auto second = [this] {
    log_.push_back("second");
    return 0;
  };
  Build();
  root_->AddStartupHook(second);
  // The second hook was added to the tree built just above. Run has to keep that tree, because a
  // fresh one would have only the first hook.
  EXPECT_EQ(Run({"grp", "leaf", "-n", "x", "--count", "1"}, false), 0);
  EXPECT_EQ(log_, (Log{"hook", "second", "leaf []"}));
  // The first hook now returns 7, so the second hook and leaf's handler are skipped and 7 becomes
  // the status of the run. Nothing is printed about it.
  hook_status_ = 7;
  Build();
  root_->AddStartupHook(second);
  EXPECT_EQ(Run({"grp", "leaf", "-n", "x", "--count", "1"}, false), 7);
  EXPECT_EQ(log_, Log{"hook"});
  EXPECT_EQ(err_.str(), "");
}

// leaf's own --cache takes the letter c; the root's --config reaches leaf
// under its long name only, and keeps the letter elsewhere.
TEST_F(ParserTest, OwnFlagKeepsTheLetterOfAnInheritedOne) {
  ASSERT_EQ(Run({"grp", "leaf", "-c", "v", "-n", "x", "--count", "1"}), 0);
  EXPECT_EQ(Leaf().GetString("cache"), "v");
  EXPECT_EQ(Leaf().GetString("config"), "");
  // An empty value alone could also mean that --config was given as empty. Changed tells the two
  // apart.
  EXPECT_FALSE(Leaf().Changed("config"));
  ASSERT_EQ(Run({"grp", "leaf", "--config", "v", "-n", "x", "--count", "1"}), 0);
  EXPECT_EQ(Leaf().GetString("config"), "v");
  // Leaf and root read the same persistent flag, so a value given after leaf's name is visible
  // from the root as well.
  EXPECT_EQ(root_->GetString("config"), "v");
  EXPECT_EQ(Leaf().GetString("cache"), "");
  // grp has no flag with the letter c, so here the letter still reaches the root's --config.
  ASSERT_EQ(Run({"grp", "-c", "v"}), 0);
  EXPECT_EQ(root_->GetString("config"), "v");

  // The same view, from the tree alone.
  std::string view;
  // Own, inherited and built-in flags come in one list sorted by name. Here config has nothing
  // after its slash, because leaf's cache took the letter.
  for (const AcceptedFlag& a : Leaf().AcceptedFlags()) {
    view += a.flag.name + "/" + (a.flag.shorthand ? std::string(1, a.flag.shorthand) : "") +
            (a.inherited ? " inherited" : "") + (a.builtin ? " builtin" : "") + "; ";
  }
  EXPECT_EQ(view,
            "all/a; cache/c; config/ inherited; count/; dry/d inherited; help/h builtin; "
            "name/n; ");
  auto root_flags = root_->AcceptedFlags();
  // The four are config, dry, help and version in that order. The size is asserted first because
  // the lines below read index 3.
  ASSERT_EQ(root_flags.size(), 4u);
  EXPECT_EQ(root_flags[3].flag.name, "version");
  EXPECT_EQ(root_flags[3].flag.shorthand, 'v');
  // A run adds --help and --version to the found command; the view is unchanged.
  Run({"--help"}, false);
  EXPECT_EQ(root_->AcceptedFlags().size(), 4u);
}

TEST_F(ParserTest, DoubleDashEndsFlagsAndTheSearch) {
  // Before "--" the word -a would set the bool flag. After it, -a is an ordinary word, and it
  // counts toward leaf's limit of one.
  ASSERT_EQ(Run({"grp", "leaf", "-n", "x", "--count", "1", "--", "-a"}), 0);
  EXPECT_EQ(log_.back(), "leaf [-a]");
  EXPECT_FALSE(Leaf().GetBool("all"));
  // Words after it are never sub-commands, nor unknown ones.
  ASSERT_EQ(Run({"--", "grp"}), 0);
  EXPECT_EQ(log_.back(), "app [grp]");
  ASSERT_EQ(Run({"grp", "--", "leaf"}), 0);
  EXPECT_EQ(log_.back(), "grp [leaf]");
}

TEST_F(ParserTest, HelpLayout) {
  ASSERT_EQ(Run({"grp", "leaf", "--help"}), 0);
  // The long help without its trailing blanks, a blank line, the usage.
  EXPECT_EQ(out_.str(),
            std::string("Leaf long.\n\nFormat:\n    app grp leaf [flags]\n\n") + kLeafUsage);
  EXPECT_EQ(err_.str(), "");

  ASSERT_EQ(Run({"--help"}), 0);
  // Persistent flags are listed under "Flags" on the command that defines them. The command names
  // share a column set by "completion", ten letters and two blanks.
  EXPECT_EQ(out_.str(),
            "App long text.\n"
            "\n"
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  grp         Group of things\n"
            "  help        Help about any command\n"
            "  none        Takes no words\n"
            "\n"
            "Flags:\n"
            "  -c, --config string   config file\n"
            "  -d, --dry             dry run\n"
            "  -h, --help            help for app\n"
            "  -v, --version         version for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");

  // A group without a long help shows its short one.
  ASSERT_EQ(Run({"grp", "-h"}), 0);
  // Seen from the group, the root's flags move to "Global Flags", and --config keeps its letter
  // because grp does not use it. leaf is padded to the same twelve columns as in the root's list,
  // although it is the only name here.
  EXPECT_EQ(out_.str(),
            "Group of things\n"
            "\n"
            "Usage:\n"
            "  app grp [flags]\n"
            "  app grp [command]\n"
            "\n"
            "Available Commands:\n"
            "  leaf        Leaf short\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for grp\n"
            "\n"
            "Global Flags:\n"
            "  -c, --config string   config file\n"
            "  -d, --dry             dry run\n"
            "\n"
            "Use \"app grp [command] --help\" for more information about a command.\n");

  // `help <path>` prints the same as --help; an unknown topic gets the root's usage.
  const std::string leaf_help = (Run({"grp", "leaf", "--help"}), out_.str());
  ASSERT_EQ(Run({"help", "grp", "leaf"}), 0);
  EXPECT_EQ(out_.str(), leaf_help);
  ASSERT_EQ(Run({"help", "nope"}), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Unknown help topic [`nope`]\n" + root_->UsageString());
}

}  // namespace
}  // namespace kavrel::cli
