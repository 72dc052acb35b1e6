// The manual pages: roff escaping, how flags, texts and the tree come out on
// a small tree of its own, and the program's real pages rendered by groff
// against what --help says.
#include "cli/man_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cmd/root.h"
#include "session/session.h"
#include "support/temp_dir.h"

namespace kavrel::cli {
namespace {

// The text of section `title`, up to the next section.
std::string Section(const std::string& page, const std::string& title) {
  // The line feed at the end makes the title match whole, so asking for "OPTIONS" does not land on
  // "OPTIONS INHERITED FROM PARENT COMMANDS".
  const std::string head = ".SH " + title + "\n";
  const auto begin = page.find(head);
  if (begin == std::string::npos) return "";
  // The match begins at the line feed before the next heading, and the end + 1 below keeps that
  // line feed as the end of the section's last line. With ".SH NAME\nx\n.SH ..." the head takes 9
  // characters, the match is at 10, and 10 + 1 - 0 - 9 = 2 characters come back: "x\n".
  const auto end = page.find("\n.SH ", begin + head.size());
  return page.substr(begin + head.size(),
                     end == std::string::npos ? std::string::npos : end + 1 - begin - head.size());
}

struct EscapeCase {
  const char* name;
  const char* text;
  const char* want;
};

TEST(RoffEscapeTest, GuardsWhatRoffWouldReadAsMarkup) {
  // The wanted texts are C++ literals, so "\\&" stands for the two characters \& on the page. That
  // roff escape prints nothing, but it moves the dot or quote away from the start of the line,
  // where roff would read a request. A dot further inside a line needs no guard.
  const EscapeCase cases[] = {
      {.name = "plain text", .text = "list zub objects", .want = "list zub objects"},
      {.name = "leading dot is a request", .text = ".kavrel.yaml", .want = "\\&.kavrel.yaml"},
      {.name = "leading quote is a request", .text = "'x' marks", .want = "\\&'x' marks"},
      {.name = "dot inside a line", .text = "see ./log", .want = "see ./log"},
      {.name = "dot after a line feed", .text = "one\n./two", .want = "one\n\\&./two"},
      {.name = "backslash", .text = "C:\\dir\\n", .want = "C:\\edir\\en"},
      {.name = "hyphens are minus signs", .text = "--limit -r", .want = "\\-\\-limit \\-r"},
      {.name = "double quotes", .text = "say \"hi\"", .want = "say \\(dqhi\\(dq"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(RoffEscape(c.text), c.want) << c.name;
  }
}

// tool (version 1.0; persistent --config/-c string, --verbose bool)
//   run      --recursive/-r bool, --limit int, --name string (required),
//            --count/-c int (takes the letter c from --config)
//   help     the built-in one
class ManPageTest : public testing::Test {
 protected:
  ManPageTest() {
    root_ = std::make_unique<Command>("tool", "Does tool things", "Tool long text.");
    root_->SetVersion("1.0");
    root_->SetHandler([](Command&, const std::vector<std::string>&) { return 0; });
    root_->AddPersistentFlag("config", 'c', FlagType::kString, "config file");
    root_->AddPersistentFlag("verbose", 0, FlagType::kBool, "say more");
    // This text feeds the description test: two backslashes to escape, two indented blocks of
    // which the first has a deeper second line, and a trailing blank with no line feed at the very
    // end.
    auto run = std::make_unique<Command>(
        "run", "Runs it",
        "Runs it, from \\\\server paths too.\n\nFormat:\n    ./tool run [flags]\n"
        "      --name N\n\nExample:\n    tool run -r ");
    run->AddFlag("recursive", 'r', FlagType::kBool, "walk down");
    run->AddFlag("limit", 0, FlagType::kInt, "at most N");
    // The text starts with a dot and holds a backslash, so both kinds of escaping have to work
    // inside a flag entry as well.
    run->AddFlag("name", 0, FlagType::kString, ".hidden \\ name");
    run->AddFlag("count", 'c', FlagType::kInt, "how many");
    run->MarkFlagRequired("name");
    run->SetHandler([](Command&, const std::vector<std::string>&) { return 0; });
    // The tree takes ownership of the command, and run_ only borrows it. The pointer stays good as
    // long as root_ holds this tree, which no test here replaces.
    run_ = &root_->AddCommand(std::move(run));
    root_->AddDefaultCommands();
  }

  std::unique_ptr<Command> root_;
  Command* run_ = nullptr;
  // The empty date ends up as an empty third argument of .TH, so the expected heading does not
  // depend on the day the test runs.
  const ManPageHeader header_{.date = "", .source = "tool 1.0", .manual = "Tool Manual"};
};

struct FlagCase {
  const char* name;
  const char* section;
  const char* term;  // the .TP line
  const char* text;
};

TEST_F(ManPageTest, FlagsShowTheirFormsValuesAndDefaults) {
  const std::string page = GenManPage(*run_, header_);
  const char* const kOwn = "OPTIONS";
  const char* const kInherited = "OPTIONS INHERITED FROM PARENT COMMANDS";
  const FlagCase cases[] = {
      {.name = "bool with a short name",
       .section = kOwn,
       .term = "\\fB\\-r\\fR, \\fB\\-\\-recursive\\fR",
       .text = "walk down"},
      {.name = "int without a short name shows its default",
       .section = kOwn,
       .term = "\\fB\\-\\-limit\\fR \\fIint\\fR",
       .text = "at most N (default 0)"},
      {.name = "required string, roff specials in its text",
       .section = kOwn,
       .term = "\\fB\\-\\-name\\fR \\fIstring\\fR",
       .text = "\\&.hidden \\e name (required)"},
      {.name = "built-in help",
       .section = kOwn,
       .term = "\\fB\\-h\\fR, \\fB\\-\\-help\\fR",
       .text = "help for run"},
      {.name = "inherited flag whose letter the command took",
       .section = kInherited,
       .term = "\\fB\\-\\-config\\fR \\fIstring\\fR",
       .text = "config file"},
      {.name = "inherited bool",
       .section = kInherited,
       .term = "\\fB\\-\\-verbose\\fR",
       .text = "say more"},
  };
  for (const FlagCase& c : cases) {
    // The entry is matched as one piece, from .TP to the line feed after the text. That also
    // checks what must be absent: a bool showing a default after "walk down", or --config still
    // showing -c in front, would not match.
    const std::string entry = std::string(".TP\n") + c.term + "\n" + c.text + "\n";
    EXPECT_NE(Section(page, c.section).find(entry), std::string::npos) << c.name << "\n" << page;
  }
  EXPECT_EQ(Section(page, kOwn).find("version"), std::string::npos) << "--version is the root's";
}

TEST_F(ManPageTest, DescriptionKeepsIndentedBlocksAsTheyAre) {
  const std::string page = GenManPage(*run_, header_);
  // The block's common indent of four blanks is removed and only the rest is kept, so "
  // --name N" becomes two blanks and the flag. The removal puts "./tool" at the start of its line,
  // which is why it needs \& here. The blank after "-r" is dropped.
  EXPECT_EQ(Section(page, "DESCRIPTION"),
            "Runs it, from \\e\\eserver paths too.\n"
            ".PP\nFormat:\n.RS 4\n.nf\n\\&./tool run [flags]\n  \\-\\-name N\n.fi\n.RE\n"
            ".PP\nExample:\n.RS 4\n.nf\ntool run \\-r\n.fi\n.RE\n");
  // With a start position of 0, rfind can match only at the very beginning, so this also demands
  // that nothing comes before .TH.
  EXPECT_EQ(page.rfind(".TH \"TOOL\\-RUN\" \"1\" \"\" \"tool 1.0\" \"Tool Manual\"\n", 0), 0u)
      << page;
  EXPECT_NE(page.find(".SH NAME\ntool\\-run \\- Runs it\n"), std::string::npos);
}

TEST_F(ManPageTest, TreeGivesAPagePerCommandButHelpAndLinksThem) {
  std::vector<std::string> names;
  // The comparison below fixes the order too: a parent comes before its children, and siblings are
  // sorted by name.
  for (const Command* command : ManPageCommands(*root_)) names.push_back(ManPageName(*command));
  EXPECT_EQ(names, (std::vector<std::string>{"tool", "tool-completion", "tool-completion-bash",
                                             "tool-completion-fish", "tool-completion-powershell",
                                             "tool-completion-zsh", "tool-run"}));

  const std::string root_page = GenManPage(*root_, header_);
  EXPECT_EQ(Section(root_page, "SYNOPSIS"), ".B tool\n[flags]\n.br\n.B tool\n[command]\n");
  // The help command has no page of its own, yet it is still listed among the root's commands.
  EXPECT_NE(Section(root_page, "COMMANDS").find(".TP\n\\fBhelp\\fR\nHelp about any command\n"),
            std::string::npos);
  // Only direct children are linked, so the shells below completion are missing, and so is help,
  // since there would be no page to point to.
  EXPECT_EQ(Section(root_page, "SEE ALSO"),
            "\\fBtool\\-completion\\fR(1), \\fBtool\\-run\\fR(1)\n");
  EXPECT_EQ(Section(GenManPage(*run_, header_), "SEE ALSO"), "\\fBtool\\fR(1)\n");
}

// Runs a shell command line; returns its exit status.
int RunShell(const std::string& line) { return std::system(line.c_str()); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The root adds nothing, because Execute takes the words after the program's name. The page for
// the bash script, two levels down, gives "completion", "bash".
std::vector<std::string> PathWords(const Command& command) {
  if (command.parent() == nullptr) return {};
  std::vector<std::string> words = PathWords(*command.parent());
  words.push_back(command.name());
  return words;
}

// Each page of the program renders through groff without a warning and shows
// every flag its --help lists, and its one-line summary.
TEST(ProgramManPagesTest, RenderCleanlyAndListWhatHelpLists) {
  testing_support::TempDir dir("kavrel-man");
  const std::regex flag_word("--[A-Za-z0-9_-]+");
  session::Session session;
  const auto root = cmd::NewRootCommand(session);
  const ManPageHeader header{.date = "", .source = "kavrel-cli 0.1", .manual = "kavrel-cli Manual"};
  for (const Command* command : ManPageCommands(*root)) {
    const std::string name = ManPageName(*command);
    const auto page_path = dir / (name + ".1");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before groff opens it.
    std::ofstream(page_path) << GenManPage(*command, header);
    const auto text_path = dir / (name + ".txt");
    const auto warnings_path = dir / (name + ".warnings");
    // The options after -P go to the terminal driver and turn off colour codes and overstriking,
    // so that bold flag names arrive as plain characters that find can match. If groff cannot be
    // started, the shell's status is not zero and the test stops here.
    ASSERT_EQ(RunShell("groff -man -ww -Tascii -P-cbou '" + page_path.string() + "' > '" +
                       text_path.string() + "' 2> '" + warnings_path.string() + "'"),
              0)
        << name;
    EXPECT_EQ(ReadFile(warnings_path), "") << name;
    // Words are never split: the pages turn hyphenation off.
    std::string text = ReadFile(text_path);
    // groff breaks and pads lines to fit the width. Folding each run of white space into one blank
    // lets a summary that was split over two lines still be found.
    text = std::regex_replace(text, std::regex("\\s+"), " ");

    // The help run gets its own session and tree, because a run leaves its flag values set and the
    // outer tree is still being walked for the pages that follow.
    session::Session help_session;
    const auto help_tree = cmd::NewRootCommand(help_session);
    std::ostringstream help, errors;
    std::vector<std::string> args = PathWords(*command);
    args.push_back("--help");
    ASSERT_EQ(help_tree->Execute(args, {help, errors}), 0) << name << errors.str();
    std::set<std::string> help_flags;
    // The regex iterators point into this string, so it needs a name and must outlive the loop.
    const std::string help_text = help.str();
    for (std::sregex_iterator it(help_text.begin(), help_text.end(), flag_word), end; it != end;
         ++it) {
      help_flags.insert(it->str());
    }
    // Without this check an empty help text would give an empty set, and the loop below would pass
    // without comparing anything.
    EXPECT_TRUE(help_flags.count("--help")) << name;
    for (const std::string& flag : help_flags) {
      EXPECT_NE(text.find(flag), std::string::npos) << name << " lacks " << flag;
    }
    EXPECT_NE(text.find(name + " - " + command->short_help()), std::string::npos) << name << text;
  }
}

}  // namespace
}  // namespace kavrel::cli
