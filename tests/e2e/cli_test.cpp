// What a user observes of the command tree: help, version, parser errors and
// exit statuses, run through the built binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_cli.h"

namespace kavrel::e2e {
namespace {

// gtest builds a new fixture for each test, so every test starts with its own sandbox and an
// untouched configuration. Tests of the first run use a separate empty Sandbox instead. The
// endpoint is a loopback port, not a real host.
class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    // An existing configuration, so the start-up hook does not prompt.
    box_.Write(box_.home() / ".kavrel.yaml",
               "kavrel:\n    base:\n        secretid: id\n        secretkey: key\n"
               "        sessiontoken: \"\"\n        scheme: http\n        endpoint: 127.0.0.1:1\n");
  }
  Sandbox box_;
};

TEST_F(CliTest, VersionAndHelpSkipTheStartupHook) {
  Sandbox fresh;  // no configuration file: a hook run would prompt
  // Both spellings must give the same bytes and leave stderr empty; a first run would print its
  // welcome there.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-v"}}) {
    CliResult r = fresh.Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "kavrel-cli version V0.1\n");
    EXPECT_EQ(r.err, "");
  }
  CliResult help = fresh.Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  // Only the beginning is pinned, by rfind with start 0, so a new command or flag further down
  // does not break this test.
  EXPECT_EQ(help.out.rfind("Welcome to use kavrel-cli, kavrel-cli is a very fast tool!\n\nUsage:\n"
                           "  kavrel-cli [flags]\n  kavrel-cli [command]\n\n",
                           0),
            0u)
      << help.out;
  EXPECT_NE(help.out.find("Use \"kavrel-cli [command] --help\" for more information about a "
                          "command.\n"),
            std::string::npos);
  // Checked after all three runs, so a file created by any of them is caught.
  EXPECT_FALSE(std::filesystem::exists(fresh.home() / ".kavrel.yaml"));
}

// Comparing with the output of --help keeps the help text itself pinned in one place. This needs
// the prepared box_: without a configuration file, a bare call would start the first-run dialogue,
// unlike --help.
TEST_F(CliTest, NoArgumentsPrintsRootHelp) {
  CliResult r = box_.Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, box_.Run({"--help"}).out);
}

// The message goes to stderr before and after the hint, and stdout stays empty, so a script that
// captures stdout gets nothing.
TEST_F(CliTest, UnknownCommandIsReportedTwiceWithHint) {
  CliResult r = box_.Run({"foo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"foo\" for \"kavrel-cli\"\n"
            "Run 'kavrel-cli --help' for usage.\n"
            "Error: unknown command \"foo\" for \"kavrel-cli\"\n");
}

TEST_F(CliTest, UnknownCommandSuggestsCloseNames) {
  CliResult r = box_.Run({"zbu"});
  EXPECT_EQ(r.exit_code, 1);
  // The suggestion block ends with a blank line of its own, so the hint follows directly and the
  // whole block, not just its first line, is repeated.
  const std::string msg =
      "Error: unknown command \"zbu\" for \"kavrel-cli\"\n\nDid you mean this?\n\tzub\n\n";
  EXPECT_EQ(r.err, msg + "Run 'kavrel-cli --help' for usage.\n" + msg);
  // "data" is five characters short of "data_flow", so this suggestion comes from the shared
  // beginning and not from a small typing slip such as "zbu" for "zub".
  CliResult prefix = box_.Run({"data"});
  EXPECT_NE(prefix.err.find("Did you mean this?\n\tdata_flow\n"), std::string::npos);
}

TEST_F(CliTest, GroupWithUnknownWordIsRefusedWithSuggestions) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The near misses differ in kind: "list" loses two letters to become "ls", "shwo" swaps two, and
  // "task-status" has one character too many. "foo" is close to nothing, so its message carries no
  // suggestion.
  const Case cases[] = {
      {.args = {"zub", "list"},
       .message = "unknown command \"list\" for \"kavrel-cli zub\"\n\nDid you mean this?\n\tls\n"},
      // Flags after the typo do not take the blame.
      {.args = {"zub", "list", "--bucket-name", "b", "--bucket-region", "r"},
       .message = "unknown command \"list\" for \"kavrel-cli zub\"\n\nDid you mean this?\n\tls\n"},
      {.args = {"config", "shwo"},
       .message =
           "unknown command \"shwo\" for \"kavrel-cli config\"\n\nDid you mean this?\n\tshow\n"},
      {.args = {"data_flow", "task-status", "--task-id", "t"},
       .message = "unknown command \"task-status\" for \"kavrel-cli data_flow\"\n\nDid you mean "
                  "this?\n\ttaskstatus\n"},
      {.args = {"config", "foo"}, .message = "unknown command \"foo\" for \"kavrel-cli config\""},
  };
  for (const Case& c : cases) {
    CliResult r = box_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    // The hint must point to the help of the group, for example "kavrel-cli zub --help", not to
    // that of the root.
    const std::string path = "kavrel-cli " + c.args[0];
    // A message with a suggestion already ends in a newline, so the one added here leaves a blank
    // line before the hint; for "foo" it only ends the line.
    EXPECT_EQ(r.err, "Error: " + c.message + "\nRun '" + path +
                         " --help' for usage.\nError: " + c.message + "\n");
  }
}

// A group called without a further word is a request for help and succeeds, unlike the same group
// followed by a word it does not know.
TEST_F(CliTest, GroupAlonePrintsItsHelp) {
  CliResult r = box_.Run({"config"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Init or edit config file\n\nUsage:\n  kavrel-cli config [flags]\n"
                        "  kavrel-cli config [command]\n\nAvailable Commands:\n"
                        "  init        Used to generate the configuration file\n",
                        0),
            0u)
      << r.out;
}

// The first command has two words where one is allowed and the second lacks its required flags, so
// both must fail in the parser. They still leave a configuration file behind, which fixes the
// order: start-up first, then these checks.
TEST(CliHookOrder, StartupRunsBeforeArgumentAndRequiredFlagChecks) {
  // No configuration yet: the first-run prompts prove that start-up ran, and
  // the parser's complaint still follows.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"zub", "ls", "a", "b", "--bucket-name", "b", "--bucket-region", "r"},
           {"data_flow", "taskstatus"}}) {
    Sandbox fresh;
    // The three lines answer the prompts for ID, key and session token, the last with an empty
    // line.
    CliResult r = fresh.Run(args, "id\nkey\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Input Your Secret ID: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Welcome to kavrel-cli!"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(fresh.home() / ".kavrel.yaml"));
  }
}

TEST_F(CliTest, PersistentFlagAfterSubcommandWords) {
  // -c after the sub-command words names the configuration file.
  box_.Write(box_.work() / "cfg.yaml",
             "kavrel:\n    base:\n        secretid: other-id\n        secretkey: k\n");
  // The file in home holds "id" and this one "other-id", so the output shows which of the two was
  // read.
  CliResult r = box_.Run({"config", "show", "-c", (box_.work() / "cfg.yaml").string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("  Secret ID: other-id\n"), std::string::npos) << r.out;
}

// A parser error prints the message, the command's usage and, after a blank
// line, the message once more.
TEST_F(CliTest, ParserErrorsPrintTheCommandsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string command = "zub ls";  // whose usage follows
  };
  // Shorthands in one word are read one by one: in "-rx" the r is accepted as --recursive and the
  // message then quotes only the rest, "-x". Missing required flags are listed alphabetically, not
  // in the order of the command line.
  const Case cases[] = {
      {.args = {"zub", "ls", "--nope"}, .message = "unknown flag: --nope"},
      {.args = {"zub", "ls", "-x"}, .message = "unknown shorthand flag: 'x' in -x"},
      {.args = {"zub", "ls", "-rx"}, .message = "unknown shorthand flag: 'x' in -x"},
      {.args = {"zub", "ls", "--bucket-name"}, .message = "flag needs an argument: --bucket-name"},
      {.args = {"zub", "ls", "-c"}, .message = "flag needs an argument: 'c' in -c"},
      {.args = {"zub", "ls", "--limit", "ten"},
       .message = "invalid argument \"ten\" for \"--limit\" flag: strconv.ParseInt: parsing "
                  "\"ten\": invalid "
                  "syntax"},
      {.args = {"zub", "ls", "--recursive=maybe"},
       .message =
           "invalid argument \"maybe\" for \"-r, --recursive\" flag: strconv.ParseBool: parsing "
           "\"maybe\": invalid syntax"},
      {.args = {"zub", "ls", "---x"}, .message = "bad flag syntax: ---x"},
      // The version flag belongs to the root only.
      {.args = {"config", "show", "-v"},
       .message = "unknown shorthand flag: 'v' in -v",
       .command = "config show"},
      {.args = {"zub", "ls", "a", "b", "--bucket-name", "b", "--bucket-region", "r"},
       .message = "accepts at most 1 arg(s), received 2"},
      // Missing required flags are named in order.
      {.args = {"data_flow", "taskstatus"},
       .message = "required flag(s) \"filesystem-id\", \"region\", \"task-id\" not set",
       .command = "data_flow taskstatus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CliResult r = box_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // This pins the beginning and the check below pins the end. The list of flags between them is
    // left open, so adding a flag needs no change here.
    EXPECT_EQ(r.err.rfind(
                  "Error: " + c.message + "\nUsage:\n  kavrel-cli " + c.command + " [flags]\n", 0),
              0u)
        << r.err;
    // The usage ends with the last global flag, then a blank line.
    const std::string tail = "config sessionToken\n\nError: " + c.message + "\n";
    // Output shorter than the tail would make the unsigned subtraction below wrap around and
    // substr throw, so the test stops here first.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  }
}

TEST_F(CliTest, ExtraWordsOfDataFlowCreateAreIgnored) {
  // All three required flags are given, which leaves the extra words as the only thing the parser
  // could object to. The exit status is not checked because it depends on the handler.
  CliResult r = box_.Run({"data_flow", "taskstatus", "--region", "r", "--task-id", "t",
                          "--filesystem-id", "f", "extra", "words"});
  // The parser accepted the words: whatever the handler did, it was not a parser error.
  EXPECT_EQ(r.err.find("Error: accepts"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
}

TEST_F(CliTest, HelpCommandShowsTheNamedCommandsHelp) {
  CliResult r = box_.Run({"help", "zub", "ls"});
  EXPECT_EQ(r.exit_code, 0);
  // Both ways of asking must give identical text; the next check makes sure that it is the help of
  // "zub ls" and not that of the root.
  EXPECT_EQ(r.out, box_.Run({"zub", "ls", "--help"}).out);
  EXPECT_EQ(r.out.rfind("Used to list zub objects.\n\nFormat:\n", 0), 0u);
}

// A shell evaluates this output, so a prompt or path line mixed into it would be run as code. The
// sandbox has no configuration file and no answers are piped in, so a first-run dialogue would
// also show up as a failure.
TEST(CliCompletion, ScriptsNeverCarryFirstRunPrompts) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    Sandbox box;
    CliResult r = box.Run({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << shell << r.err;
    EXPECT_EQ(r.err, "") << shell;
    EXPECT_EQ(r.out.find("Input Your"), std::string::npos) << shell;
    EXPECT_EQ(r.out.find("The path of the configuration file: "), std::string::npos) << shell;
    // Without this check, a command that printed nothing at all would pass.
    EXPECT_NE(r.out.find("kavrel-cli"), std::string::npos) << shell;
    // Start-up has to skip creating the file, not just keep quiet about it.
    EXPECT_TRUE(std::filesystem::is_empty(box.home())) << shell;
  }
}

TEST(CliCompletion, OtherCommandsStillCreateTheFileOnFirstRun) {
  // The group itself is no script: it keeps the first-run creation.
  Sandbox box;
  CliResult r = box.Run({"completion"}, "id\nkey\n\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Input Your Secret ID: "), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(box.home() / ".kavrel.yaml"));
}

// Completion tolerates a missing file, as the test above shows, but not a broken one: the bracket
// never closes, so start-up fails before a script is printed.
TEST(CliCompletion, AnExistingFileIsStillLoaded) {
  Sandbox box;
  box.Write(box.home() / ".kavrel.yaml", "kavrel: [unclosed\n");
  CliResult r = box.Run({"completion", "bash"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("While parsing config: ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace kavrel::e2e
