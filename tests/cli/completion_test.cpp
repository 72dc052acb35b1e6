// The completion scripts, driven through the real shells: each script is
// generated in-process (the binary's `completion` command would run the
// start-up hook), written to a scratch directory, and loaded by bash, zsh or
// fish with HOME pointing into that directory.
#include "cli/completion.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cmd/root.h"
#include "support/temp_dir.h"

namespace kavrel::cli {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Fills COMP_WORDS the way bash does for a line typed up to its end: words
// split at blanks, and "=" (one of COMP_WORDBREAKS) standing as a word of its own.
constexpr const char* kBashDriver = R"(
source "$1" || exit 3
IFS= read -r line < line.txt
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
COMP_LINE=$line
COMP_POINT=${#line}
COMP_WORDS=()
read -ra parts <<< "$line"
for p in "${parts[@]}"; do
    while [[ $p == *=* ]]; do
        [[ -n ${p%%=*} ]] && COMP_WORDS+=("${p%%=*}")
        COMP_WORDS+=("=")
        p=${p#*=}
    done
    [[ -n $p ]] && COMP_WORDS+=("$p")
done
[[ $line == *' ' ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_TYPE=$3
"$2"
for r in "${COMPREPLY[@]}"; do printf '%s\n' "$r"; done
)";

// Stand-ins for the completion system's functions print what they are given,
// keeping, as compadd would, the candidates that begin with the current word.
constexpr const char* kZshStubs = R"(
compdef() { print -r -- "compdef $*" >> compdef.txt; }
compadd() {
    while [[ $1 != -- ]]; do shift; done
    shift
    local c
    for c in "$@"; do [[ $c == ${words[CURRENT]}* ]] && print -r -- "$c"; done
}
_describe() {
    local -a stub_items
    stub_items=("${(@P)${@[-1]}}")
    local c
    for c in "${stub_items[@]}"; do [[ ${c%%:*} == ${words[CURRENT]}* ]] && print -r -- "$c"; done
}
_files() { print -r -- '<files>'; }
compset() { :; }
)";

constexpr const char* kZshComplete = R"(
IFS= read -r line < line.txt
words=(${(z)line})
[[ $line == *' ' ]] && words+=('')
CURRENT=$#words
)";

// Completion as a user gets it: an interactive zsh on a pseudo-terminal, with
// the real completion system, types each line of lines.txt and a Tab. compadd
// is wrapped to write down what the real one accepted (after its own
// matching), each line's results behind a line "@@".
constexpr const char* kZshLiveDriver = R"ZSH(
zmodload zsh/zpty || exit 3
zpty z zsh -f -i || exit 3
# Each step waits for the prompt after its output: keys typed before the line
# editor has set up the terminal would be lost.
integer n=0
run() {
    zpty -w z "$1; print -r -- RE''ADY$((++n))"
    zpty -r z out "*READY$n*PR""OMPT>*" || exit 4
}
zpty -w z 'PS1="PR""OMPT>" PS2="" RPS1="" LISTMAX=100000; bindkey -e; stty columns 200 rows 100'
zpty -r z out "*PROMPT>*" || exit 4
run 'fpath=(${(M)fpath:#*/Completion(|/Base|/Unix|/Zsh)}); autoload -U compinit && compinit -u -D'
run "source ${(q)1}"
run 'compadd() { if [[ ${argv[1,(i)(-|--)]} == *-[OAD]* ]]; then builtin compadd "$@"; return; fi; local -a m; builtin compadd -O m "$@"; print -rl -- $m >> matches.txt; builtin compadd "$@"; }'
: > matches.txt
while IFS= read -r line; do
    run "print -r -- @@ >> matches.txt"
    zpty -w -n z "$line"$'\t'
    run $'\C-u'
done < lines.txt
cat matches.txt
)ZSH";

class CompletionTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work" / "confdir");
    Write(dir_ / "work" / "alpha.yaml", "");
    root_ = cmd::NewRootCommand(session_);
  }

  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Runs `command` in the scratch working directory and returns its output lines.
  Lines Shell(const std::string& line, const std::string& command) {
    Write(dir_ / "work" / "line.txt", line);
    const std::string full = "cd '" + (dir_ / "work").string() + "' && env -u XDG_CONFIG_HOME " +
                             "-u XDG_DATA_HOME -u XDG_CACHE_HOME -u BASH_ENV -u ENV HOME='" +
                             (dir_ / "home").string() + "' " + command +
                             " > ../out.txt 2> ../err.txt";
    int status = std::system(full.c_str());
    EXPECT_EQ(status, 0) << command << "\n" << Read(dir_ / "err.txt");
    Lines lines;
    std::istringstream in(Read(dir_ / "out.txt"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::string Save(const std::string& name, const std::string& script) {
    fs::path p = dir_ / name;
    Write(p, script);
    return p.string();
  }

  Lines Bash(const std::string& line, bool descriptions = true, int comp_type = 9,
             const Command* root = nullptr) {
    const Command& r = root ? *root : *root_;
    std::string script = Save("script.bash", GenBashCompletion(r, descriptions));
    std::string fn = "_" + r.name();
    std::replace(fn.begin(), fn.end(), '-', '_');
    Save("driver.bash", kBashDriver);
    return Shell(line, "bash --norc --noprofile ../driver.bash " + script + " " + fn + " " +
                           std::to_string(comp_type));
  }

  Lines Zsh(const std::string& line, bool descriptions = true, const Command* root = nullptr) {
    const Command& r = root ? *root : *root_;
    std::string script = Save("script.zsh", GenZshCompletion(r, descriptions));
    Save("driver.zsh", std::string(kZshStubs) + "source " + script + " || exit 3\n" + kZshComplete +
                           "_" + r.name() + " || true\n");
    return Shell(line, "zsh -f ../driver.zsh");
  }

  // One live zsh session for all the lines; the matches of each, in order.
  std::vector<Lines> ZshLive(const Lines& lines) {
    std::string script = Save("script.zsh", GenZshCompletion(*root_, true));
    Save("live.zsh", kZshLiveDriver);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    Write(dir_ / "work" / "lines.txt", text);
    std::vector<Lines> out;
    for (const std::string& l : Shell("", "timeout 60 zsh -f ../live.zsh " + script)) {
      if (l == "@@") {
        out.emplace_back();
      } else if (!l.empty() && !out.empty()) {
        out.back().push_back(l);
      }
    }
    EXPECT_EQ(out.size(), lines.size());
    out.resize(lines.size());
    return out;
  }

  Lines Fish(const std::string& line, bool descriptions = true, const Command* root = nullptr) {
    const Command& r = root ? *root : *root_;
    std::string script = Save("script.fish", GenFishCompletion(r, descriptions));
    return Shell(line, "fish --no-config -c 'source " + script + "; complete -C (cat line.txt)'");
  }

  testing_support::TempDir tmp_{"kavrel-compl"};
  const fs::path dir_ = tmp_.path();
  session::Session session_;
  std::unique_ptr<Command> root_;
};

// The candidate words without the descriptions each shell shows beside them.
Lines Names(const Lines& lines) {
  Lines out;
  for (const std::string& l : lines) out.push_back(l.substr(0, l.find_first_of(" \t:")));
  std::sort(out.begin(), out.end());
  return out;
}

bool Has(const Lines& lines, const std::string& word) {
  return std::find(lines.begin(), lines.end(), word) != lines.end();
}

struct Case {
  const char* line;
  Lines want;  // sorted
};

const Case kCases[] = {
    {.line = "kavrel-cli ", .want = {"completion", "config", "data_flow", "help", "zub"}},
    {.line = "kavrel-cli config s", .want = {"set", "show"}},
    {.line = "kavrel-cli data_flow c", .want = {"create", "createAndWaitFinish"}},
    {.line = "kavrel-cli data_flow t", .want = {"taskstatus"}},
    {.line = "kavrel-cli completion ", .want = {"bash", "fish", "powershell", "zsh"}},
    {.line = "kavrel-cli data_flow taskstatus --",
     .want = {"--config-path", "--filesystem-id", "--help", "--interval", "--output", "--progress",
              "--region", "--secret-id", "--secret-key", "--task-id", "--timeout", "--token",
              "--wait"}},
    {.line = "kavrel-cli data_flow createAndWaitFinish --p", .want = {"--progress"}},
    // The value of a flag is skipped while the command is found, in every form.
    {.line = "kavrel-cli -c x.yaml con", .want = {"config"}},
    {.line = "kavrel-cli --config-path x.yaml config --token t s", .want = {"set", "show"}},
    {.line = "kavrel-cli --secret-id=abc data_flow --config-path=x.yaml cr",
     .want = {"create", "createAndWaitFinish"}},
    // A word that names no sub-command ends the search, as in the parser.
    {.line = "kavrel-cli config nope ", .want = {}},
    {.line = "kavrel-cli nope con", .want = {}},
    // A flag's value is not a place for sub-commands; "--" ends the flags.
    {.line = "kavrel-cli --token ", .want = {}},
    {.line = "kavrel-cli zub ls --bucket-name ", .want = {}},
    {.line = "kavrel-cli -- con", .want = {}},
    {.line = "kavrel-cli zub -- --", .want = {}},
    // Leaves offer their own flags; only the root has --version.
    {.line = "kavrel-cli zub ls --b", .want = {"--bucket-name", "--bucket-region"}},
    {.line = "kavrel-cli zub ls --v", .want = {}},
    {.line = "kavrel-cli --v", .want = {"--version"}},
    // `help` takes the path of a command.
    {.line = "kavrel-cli help ", .want = {"completion", "config", "data_flow", "zub"}},
    {.line = "kavrel-cli help config s", .want = {"set", "show"}},
    {.line = "kavrel-cli help zub ls ", .want = {}},
};

TEST_F(CompletionTest, BashCompletesCommandsAndFlags) {
  for (const Case& c : kCases) {
    EXPECT_EQ(Names(Bash(c.line)), c.want) << c.line;
  }
}

TEST_F(CompletionTest, ZshCompletesCommandsAndFlags) {
  Lines lines;
  for (const Case& c : kCases) lines.push_back(c.line);
  auto got = ZshLive(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(Names(got[i]), kCases[i].want) << lines[i];
  }
}

TEST_F(CompletionTest, FishCompletesCommandsAndFlags) {
  for (const Case& c : kCases) {
    EXPECT_EQ(Names(Fish(c.line)), c.want) << c.line;
  }
}

// `config set` has its own -i and -k; the root's --secret-id and --secret-key
// reach it under their long names only.
TEST_F(CompletionTest, ConfigSetOffersItsOwnShortFlagsAndTheInheritedLongOnes) {
  const Lines want{"--config-path",
                   "--help",
                   "--secret-id",
                   "--secret-key",
                   "--secret_id",
                   "--secret_key",
                   "--session_token",
                   "--token",
                   "-c",
                   "-h",
                   "-i",
                   "-k",
                   "-t"};
  Lines bash = Names(Bash("kavrel-cli config set -"));
  EXPECT_EQ(bash, want);
  EXPECT_EQ(Names(ZshLive({"kavrel-cli config set -"})[0]), want);
  EXPECT_EQ(Names(Fish("kavrel-cli config set -")), want);
  // fish lists the letter with the flag it belongs to.
  EXPECT_TRUE(Has(Fish("kavrel-cli config set -"), "-i\tSet secret id"));
}

TEST_F(CompletionTest, ConfigPathValueCompletesFileNames) {
  for (const char* line : {"kavrel-cli -c al", "kavrel-cli config show --config-path al"}) {
    EXPECT_EQ(Bash(line), Lines{"alpha.yaml"}) << line;
    EXPECT_EQ(Fish(line), Lines{"alpha.yaml"}) << line;
  }
  EXPECT_EQ(ZshLive({"kavrel-cli -c al", "kavrel-cli config show --config-path al",
                     "kavrel-cli --config-path=al", "kavrel-cli --token al"}),
            (std::vector<Lines>{{"alpha.yaml"}, {"alpha.yaml"}, {"alpha.yaml"}, {}}));
  // bash split the word at "=", so it completes the part after it.
  EXPECT_EQ(Bash("kavrel-cli --config-path=al"), Lines{"alpha.yaml"});
  EXPECT_EQ(Fish("kavrel-cli --config-path=al"), Lines{"--config-path=alpha.yaml"});
  Lines all = Bash("kavrel-cli -c ");
  EXPECT_TRUE(Has(all, "alpha.yaml") && Has(all, "confdir")) << testing::PrintToString(all);
  // Other flag values get nothing, not file names.
  for (const char* line : {"kavrel-cli --token al", "kavrel-cli --secret-id=al"}) {
    EXPECT_EQ(Bash(line), Lines{}) << line;
    EXPECT_EQ(Zsh(line), Lines{}) << line;
    EXPECT_EQ(Fish(line), Lines{}) << line;
  }
}

// Flags whose value is one of a fixed set offer those values, typed after a
// blank or after "=", and nothing that does not begin with what is typed.
TEST_F(CompletionTest, FixedValuesAreOfferedForTheirFlags) {
  struct Case {
    const char* line;
    Lines want;  // sorted
  };
  const Case cases[] = {
      {.line = "kavrel-cli data_flow create --progress ", .want = {"always", "auto", "never"}},
      {.line = "kavrel-cli data_flow taskstatus --progress a", .want = {"always", "auto"}},
      {.line = "kavrel-cli data_flow taskstatus --progress x", .want = {}},
      {.line = "kavrel-cli data_flow createAndWaitFinish --output ", .want = {"json", "text"}},
      {.line = "kavrel-cli zub ls --output n", .want = {"ndjson"}},
      // bash split the word at "=", so it completes the part after it.
      {.line = "kavrel-cli zub ls --output=", .want = {"ndjson", "text"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(Bash(c.line)), c.want) << c.line;
    // Twice Tab lists them without descriptions, as they have none.
    EXPECT_EQ(Names(Bash(c.line, true, 63)), c.want) << c.line;
    if (std::string_view(c.line).find('=') == std::string_view::npos) {
      EXPECT_EQ(Names(Zsh(c.line)), c.want) << c.line;
      EXPECT_EQ(Names(Fish(c.line)), c.want) << c.line;
    }
  }
  EXPECT_EQ(Names(Fish("kavrel-cli zub ls --output=t")), Lines{"--output=text"});
  EXPECT_EQ(ZshLive({"kavrel-cli data_flow create --progress=n", "kavrel-cli zub ls --output j",
                     "kavrel-cli data_flow taskstatus --output j"}),
            (std::vector<Lines>{{"never"}, {}, {"json"}}));
  // Flags of other commands and free values still offer nothing.
  EXPECT_EQ(Bash("kavrel-cli zub ls --progress "), Lines{});
  EXPECT_EQ(Bash("kavrel-cli data_flow create --task-name a"), Lines{});
}

TEST_F(CompletionTest, DescriptionsFollowTheSetting) {
  // bash shows descriptions only when it lists the choices (a second Tab).
  EXPECT_EQ(Bash("kavrel-cli config s", true, 63),
            (Lines{"set   (Used to modify configuration items in the [base] group of the "
                   "configuration file)",
                   "show  (Used to show configuration file)"}));
  EXPECT_EQ(Bash("kavrel-cli config s", true, 9), (Lines{"set", "show"}));
  EXPECT_EQ(Bash("kavrel-cli config s", false, 63), (Lines{"set", "show"}));
  // A single choice is inserted as it is.
  EXPECT_EQ(Bash("kavrel-cli config sh", true, 63), Lines{"show"});

  EXPECT_EQ(Zsh("kavrel-cli -c"), Lines{"-c:config file path(default is $HOME/.kavrel.yaml)"});
  EXPECT_EQ(Zsh("kavrel-cli -c", false), Lines{"-c"});
  EXPECT_EQ(Fish("kavrel-cli zub "), Lines{"ls\tUsed to list zub objects"});
  EXPECT_EQ(Fish("kavrel-cli zub ", false), Lines{"ls"});
}

// Texts that mean something to a shell come out as written.
TEST_F(CompletionTest, DescriptionsAreQuotedForEachShell) {
  const std::string tricky = "it's $HOME `id` \\ \"x\" $(id) %s";
  Command root("tool", "Tool");
  root.AddCommand(std::make_unique<Command>("alpha", tricky));
  root.AddCommand(std::make_unique<Command>("alps", "second"));
  root.AddFlag("name", 'n', FlagType::kString, tricky);

  Lines bash = Bash("tool al", true, 63, &root);
  ASSERT_EQ(bash.size(), 2u);
  EXPECT_EQ(bash[0], "alpha  (" + tricky + ")");
  EXPECT_EQ(Zsh("tool --n", true, &root), Lines{"--name:" + tricky});
  EXPECT_EQ(Fish("tool alph", true, &root), Lines{"alpha\t" + tricky});
}

TEST_F(CompletionTest, ZshScriptLoadsFromFpathAndWhenSourcedAfterCompinit) {
  const std::string script = Save("_kavrel-cli", GenZshCompletion(*root_, true));
  // From a directory of $fpath: compinit reads the #compdef line, and the
  // first completion loads the file and completes at once.
  // Only the completion system's own directories: compinit scans every one.
  const std::string fpath = "fpath=(" + dir_.string() + " ${(M)fpath:#*/Completion(|/Base)})\n";
  Save("fpath.zsh", fpath +
                        "autoload -U compinit && compinit -u -D\n"
                        "print -r -- \"registered: $_comps[kavrel-cli]\"\n" +
                        std::string(kZshStubs) + kZshComplete + "_kavrel-cli\n");
  EXPECT_EQ(Shell("kavrel-cli config s", "zsh -f ../fpath.zsh"),
            (Lines{"registered: _kavrel-cli",
                   "set:Used to modify configuration items in the [base] group of the "
                   "configuration file",
                   "show:Used to show configuration file"}));
  // Sourced into a shell that ran compinit: it registers itself.
  Save("sourced.zsh", fpath + "autoload -U compinit && compinit -u -D\nsource " + script +
                          "\nprint -r -- \"registered: $_comps[kavrel-cli]\"\n");
  EXPECT_EQ(Shell("", "zsh -f ../sourced.zsh"), Lines{"registered: _kavrel-cli"});
}

// Each section of the PowerShell script, checked by its text: braces and
// brackets balance outside strings and comments, and every command has a row
// in each table.
TEST_F(CompletionTest, PowerShellScriptIsWellFormed) {
  const std::string ps = GenPowerShellCompletion(*root_, true);
  EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName 'kavrel-cli' -ScriptBlock {"),
            std::string::npos);
  EXPECT_NE(ps.find("$descriptions = $true"), std::string::npos);
  EXPECT_NE(GenPowerShellCompletion(*root_, false).find("$descriptions = $false"),
            std::string::npos);

  std::string stack;
  bool in_single = false, in_double = false, in_comment = false;
  for (size_t i = 0; i < ps.size(); ++i) {
    char c = ps[i];
    if (in_comment) {
      in_comment = c != '\n';
    } else if (in_single) {
      if (c == '\'' && i + 1 < ps.size() && ps[i + 1] == '\'') {
        ++i;
      } else if (c == '\'') {
        in_single = false;
      }
    } else if (in_double) {
      if (c == '`') {
        ++i;
      } else if (c == '"') {
        in_double = false;
      }
    } else if (c == '#') {
      in_comment = true;
    } else if (c == '\'') {
      in_single = true;
    } else if (c == '"') {
      in_double = true;
    } else if (c == '{' || c == '(' || c == '[') {
      stack += c;
    } else if (c == '}' || c == ')' || c == ']') {
      const char open = c == '}' ? '{' : c == ')' ? '(' : '[';
      ASSERT_FALSE(stack.empty()) << "unbalanced " << c << " at " << i;
      ASSERT_EQ(stack.back(), open) << "mismatched " << c << " at " << i;
      stack.pop_back();
    }
  }
  EXPECT_TRUE(stack.empty()) << stack;
  EXPECT_FALSE(in_single || in_double);

  for (const char* path :
       {"kavrel-cli", "kavrel-cli config set", "kavrel-cli zub ls",
        "kavrel-cli data_flow createAndWaitFinish", "kavrel-cli completion powershell"}) {
    const std::string key = std::string("        '") + path + "' = @(";
    size_t count = 0;
    for (size_t at = ps.find(key); at != std::string::npos; at = ps.find(key, at + 1)) ++count;
    EXPECT_EQ(count, 5u) << path;
  }
  EXPECT_NE(ps.find("'kavrel-cli config' = @('init', 'Used to generate the configuration file', "
                    "'set', "),
            std::string::npos);
  EXPECT_NE(ps.find("'kavrel-cli zub ls' = @('--recursive', '-r')"), std::string::npos);
  EXPECT_NE(ps.find("'kavrel-cli config set' = @('--config-path', '-c')"), std::string::npos);
  EXPECT_NE(ps.find("'kavrel-cli zub ls' = @('--output', 'text ndjson')"), std::string::npos);
  EXPECT_NE(ps.find("'kavrel-cli data_flow taskstatus' = @('--output', 'text json', "
                    "'--progress', 'auto always never')"),
            std::string::npos);

  Command root("tool", "Tool");
  root.AddCommand(std::make_unique<Command>("alpha", "it's"));
  EXPECT_NE(GenPowerShellCompletion(root, true).find("@('alpha', 'it''s')"), std::string::npos);
}

// The scripts' flag tables come from AcceptedFlags; for every command of the
// program it names what a run of that command accepts.
TEST_F(CompletionTest, AcceptedFlagsMatchWhatARunAccepts) {
  std::vector<std::vector<std::string>> paths;
  std::vector<std::pair<const Command*, std::vector<std::string>>> todo{{root_.get(), {}}};
  while (!todo.empty()) {
    auto [node, path] = todo.back();
    todo.pop_back();
    paths.push_back(path);
    for (const auto& c : node->children()) {
      auto sub = path;
      sub.push_back(c->name());
      todo.push_back({c.get(), sub});
    }
  }
  EXPECT_EQ(paths.size(), 17u);
  for (const auto& path : paths) {
    session::Session session;
    auto root = cmd::NewRootCommand(session);
    Command* node = root.get();
    for (const auto& w : path) node = node->FindChild(w);
    std::string accepted;
    for (const AcceptedFlag& a : node->AcceptedFlags()) {
      accepted += a.flag.name + ":" + std::to_string(static_cast<int>(a.flag.type)) + " ";
    }
    auto args = path;
    args.push_back("--help");
    std::ostringstream out, err;
    ASSERT_EQ(root->Execute(args, Streams{out, err}), 0);
    std::string parsed;
    for (const Flag* f : node->AllFlags()) {
      parsed += f->name + ":" + std::to_string(static_cast<int>(f->type)) + " ";
    }
    // AllFlags lists own flags before inherited ones; both sets sorted.
    auto sorted = [](const std::string& s) {
      std::istringstream in(s);
      std::vector<std::string> v{std::istream_iterator<std::string>(in), {}};
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(accepted), sorted(parsed)) << testing::PrintToString(path);
    // Letters as the help shows them: an inherited flag whose letter the
    // command took is listed by its long name only.
    for (const AcceptedFlag& a : node->AcceptedFlags()) {
      const std::string form = a.flag.shorthand
                                   ? fmt::format("  -{}, --{}", a.flag.shorthand, a.flag.name)
                                   : "      --" + a.flag.name;
      EXPECT_NE(out.str().find("\n" + form + " "), std::string::npos) << form << "\n" << out.str();
    }
  }
}

// The `completion` commands print the generator's text, without descriptions
// when asked.
TEST_F(CompletionTest, CompletionCommandsPrintTheScripts) {
  Command root("tool", "Tool");
  root.AddPersistentFlag("file", 'f', FlagType::kString, "a file");
  root.AddDefaultCommands();
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {.args = {"completion", "bash"}, .want = GenBashCompletion(root, true)},
      {.args = {"completion", "zsh", "--no-descriptions"}, .want = GenZshCompletion(root, false)},
      {.args = {"completion", "fish"}, .want = GenFishCompletion(root, true)},
      {.args = {"completion", "powershell", "--no-descriptions"},
       .want = GenPowerShellCompletion(root, false)},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(root.Execute(c.args, Streams{out, err}), 0);
    EXPECT_EQ(out.str(), c.want);
    EXPECT_EQ(err.str(), "");
  }
  // Running the tree did not change what the scripts say.
  EXPECT_EQ(GenBashCompletion(root, true), cases[0].want);
}

}  // namespace
}  // namespace kavrel::cli
