// The configuration file as a user meets it: first-run creation, config
// init/set/show, and how start-up finds and reads the file, run through the
// built binary with a scratch HOME and piped answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "support/run_cli.h"

namespace kavrel::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kInitDone =
    "\nThe configuration file is initialized successfully! \nYou can use \" ./kavrel-cli config "
    "show [-c <Config File Path>]\" show the contents of the specified configuration file\n";
// The answers come through a pipe and are not echoed, so the newline after each prompt is printed
// by the program itself.
const std::string kPrompts =
    "Input Your Secret ID: \nInput Your Secret Key: \nInput Your Session Token: \n";
const std::string kFatal = "[fatal]Enter at least one configuration item to be modified!\n";

// Gives the layout the program writes: lower-case keys, four blanks per level, fixed order. Values
// are pasted in as YAML, so the caller adds any quotes. For example, "\"\"" is an empty string,
// while "" leaves the key without a value, which reads as null.
std::string BaseFile(const std::string& id, const std::string& key, const std::string& token,
                     const std::string& scheme, const std::string& endpoint) {
  return "kavrel:\n    base:\n        secretid: " + id + "\n        secretkey: " + key +
         "\n        sessiontoken: " + token + "\n        scheme: " + scheme +
         "\n        endpoint: " + endpoint + "\n";
}

// The scheme and endpoint that a file gets when it is created by the dialogue, which asks for
// neither.
std::string InternalFile(const std::string& id, const std::string& key, const std::string& token) {
  return BaseFile(id, key, token, "https", "kavra.internal.api.norvale.example");
}

// The mask drops the file type and keeps the permission bits. stat follows a symbolic link, so the
// result is the mode of its target. If stat fails, the expectation is recorded and the zeroed
// struct makes the result 0.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Builds the full output of config show. The caller passes the key and token already masked, so
// each test states the masking it expects.
std::string Show(const std::string& path, const std::string& id, const std::string& key,
                 const std::string& token) {
  return "Configuration file path:\n " + path +
         "\n=======================\n"
         "Basic Configuration Information:\n  Secret ID: " +
         id + "\n  Secret Key: " + key + "\n  Session Token: " + token + "\n";
}

TEST(ConfigFirstRun, CreatesTheDefaultFileThenRunsTheCommand) {
  Sandbox box;
  const fs::path file = box.home() / ".kavrel.yaml";
  CliResult r =
      box.Run({"config", "show"}, "AKIDfirst\n  0123456789abcdefghij0123456789abcdefWXYZ  \ntok\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // regex_match must cover all of stderr, so nothing besides the time-stamped welcome may appear
  // there.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Welcome to kavrel-cli!\n"
                        "When you use kavrel-cli for the first time, you need to input some "
                        "necessary information to generate the default configuration file of "
                        "kavrel-cli\\.\n")))
      << r.err;
  // The command's own output follows the dialogue in the same run, so the user does not have to
  // repeat the command.
  EXPECT_EQ(r.out, "The path of the configuration file: " + file.string() + "\n" + kPrompts +
                       kInitDone +
                       Show(file.string(), "AKIDfirst", std::string(36, '*') + "WXYZ", "***"));
  EXPECT_EQ(Sandbox::Read(file),
            InternalFile("AKIDfirst", "\"0123456789abcdefghij0123456789abcdefWXYZ\"", "tok"));
  EXPECT_EQ(Mode(file), 0600u);

  // The file exists now: no welcome, no prompts.
  CliResult again = box.Run({"config", "show"});
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, Show(file.string(), "AKIDfirst", std::string(36, '*') + "WXYZ", "***"));
}

TEST(ConfigFirstRun, ConfigInitAsksOnlyOnceAndEmptyAnswersStillCreate) {
  Sandbox box;
  // Only two lines are piped in. Once the first answer has been read, the end of input counts as
  // an empty answer, so the token is stored as "". Start-up has already held the dialogue, so
  // config init must not ask for a path and begin again.
  CliResult r = box.Run({"config", "init"}, "id\nkey\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find("Specify the path"), std::string::npos) << r.out;
  EXPECT_EQ(r.out, "The path of the configuration file: " + (box.home() / ".kavrel.yaml").string() +
                       "\n" + kPrompts + kInitDone);
  EXPECT_EQ(Sandbox::Read(box.home() / ".kavrel.yaml"), InternalFile("id", "key", "\"\""));

  // Empty answers given as lines are answers.
  Sandbox empty;
  // A single empty line is enough to count as a first answer. The key and the token then meet the
  // end of input and become empty too.
  CliResult e = empty.Run({"config", "show"}, "\n");
  EXPECT_EQ(e.exit_code, 0);
  EXPECT_EQ(Sandbox::Read(empty.home() / ".kavrel.yaml"), InternalFile("\"\"", "\"\"", "\"\""));
}

const std::string kNoAnswers =
    "Error: standard input ended before the first answer, so no configuration file was written; "
    "run \"kavrel-cli config init\" and answer its prompts to create one\n";

// With nobody to answer, the first run must not leave a file without
// credentials behind (every later call would fail with a bare 403).
TEST(ConfigFirstRun, EndOfInputBeforeTheFirstAnswerWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    bool stdin_closed;  // else an empty pipe
  };
  // "help" as a word goes through start-up like other commands, whereas the flag --help skips it.
  // The root without arguments and config init are covered too, and a closed stdin must behave
  // like an empty pipe.
  const Case cases[] = {
      {.args = {"help"}, .stdin_closed = false},
      {.args = {}, .stdin_closed = true},
      {.args = {"config", "show"}, .stdin_closed = true},
      {.args = {"config", "init"}, .stdin_closed = false},
      {.args = {"zub", "ls", "--bucket-name", "b", "--bucket-region", "r"}, .stdin_closed = false},
  };
  for (const Case& c : cases) {
    Sandbox box;
    CliResult r = c.stdin_closed ? box.RunWithStdinClosed(c.args) : box.Run(c.args);
    const std::string label = c.args.empty() ? "(root)" : c.args[0];
    EXPECT_EQ(r.exit_code, 1) << label;
    // The run has to stop at the first prompt; a second one would mean that the end of input was
    // taken for an answer.
    EXPECT_EQ(r.out, "The path of the configuration file: " +
                         (box.home() / ".kavrel.yaml").string() + "\nInput Your Secret ID: \n")
        << label;
    EXPECT_NE(r.err.find("Welcome to kavrel-cli!"), std::string::npos) << label << r.err;
    // The error must be the last thing on stderr, after the welcome, as the user needs its advice
    // on what to run next.
    EXPECT_TRUE(r.err.ends_with("\n" + kNoAnswers)) << label << r.err;
    // An empty home also rules out a half-written or temporary file.
    EXPECT_TRUE(fs::is_empty(box.home())) << label;
  }
}

TEST(ConfigFirstRun, AnyCommandCreatesTheFileFirst) {
  Sandbox box;
  CliResult r = box.Run({}, "id\nkey\n\n");
  EXPECT_EQ(r.exit_code, 0);
  // The bare call still does its own work after the dialogue, which here is printing the root
  // help; only the first line of that help is pinned.
  const std::string head =
      "The path of the configuration file: " + (box.home() / ".kavrel.yaml").string() + "\n" +
      kPrompts + kInitDone + "Welcome to use kavrel-cli, kavrel-cli is a very fast tool!\n";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  EXPECT_EQ(Sandbox::Read(box.home() / ".kavrel.yaml"), InternalFile("id", "key", "\"\""));
}

TEST(ConfigFirstRun, GivenPathSkipsCreation) {
  Sandbox box;
  const fs::path cfg = box.Write(box.work() / "cfg.yaml", BaseFile("id", "key", "", "", "e"));
  // With -c there is no need for a default file, so start-up neither prompts nor creates one,
  // although home is empty. The token has no value in the file and is shown as empty text.
  CliResult r = box.Run({"config", "show", "-c", cfg.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Show(cfg.string(), "id", "***", ""));
  EXPECT_FALSE(fs::exists(box.home() / ".kavrel.yaml"));
}

// New configuration files hold secrets: owner-only whatever the umask, also
// when `config set` or `config init` writes them on a fresh HOME. An existing
// file keeps its bits.
TEST(ConfigFilePermissions, NewFilesAreOwnerOnlyWhateverTheUmask) {
  // The program inherits this mask. With 0 the system removes no permission bits, so a mode of
  // 0600 can only come from the program; a strict mask such as 077 would hide a file created too
  // openly.
  const mode_t old_umask = umask(0);
  Sandbox box;
  const fs::path file = box.home() / ".kavrel.yaml";
  // On a fresh home this writes twice: start-up creates the file from the three answers, then set
  // replaces the key. The mode is checked after the second write.
  CliResult set = box.Run({"config", "set", "-k", "changed-secret"}, "id\nkey\ntok\n");
  EXPECT_EQ(set.exit_code, 0) << set.out << set.err;
  EXPECT_NE(Sandbox::Read(file).find("changed-secret"), std::string::npos);
  EXPECT_EQ(Mode(file), 0600u);

  const fs::path second = box.home() / "second.yaml";
  // The default file exists by now, so init asks for a path first and the input has four lines
  // instead of three.
  CliResult init = box.Run({"config", "init"}, second.string() + "\nid\nkey\ntok\n");
  EXPECT_EQ(init.exit_code, 0) << init.out << init.err;
  EXPECT_EQ(Mode(second), 0600u);

  // The owner has opened the file to the group, and a rewrite must neither tighten nor widen that.
  fs::permissions(second, fs::perms(0640));
  CliResult again = box.Run({"config", "set", "-c", second.string(), "-t", "tok2"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(Mode(second), 0640u);
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  umask(old_umask);
}

// Starts each test with a complete default file, so start-up never prompts and commands act on
// known values.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // The extra group belongs to nobody and is written in mixed case and flow style. Later tests
    // expect it back as "other:" with "keep: 1" below it, which shows that a rewrite keeps foreign
    // content but normalises its form.
    box_.Write(file_, "Other: {Keep: 1}\n" + BaseFile("id0", "key0", "tok0", "https", "host"));
  }
  Sandbox box_;
  // Must stay below box_: members are initialised in order of declaration, and this one calls
  // box_.home().
  const fs::path file_ = box_.home() / ".kavrel.yaml";
};

TEST_F(ConfigTest, InitAsksForThePath) {
  const std::string home = box_.home().string();
  // An empty answer means the default path, and only the first word of an answer counts. A tilde
  // is replaced by the home path as plain text: with home /tmp/h, "~y.yml" becomes /tmp/hy.yml, a
  // file beside the home directory and not inside it.
  struct Case {
    std::string answer;
    fs::path written;
  } cases[] = {
      {.answer = "", .written = box_.home() / ".kavrel.yaml"},
      {.answer = "~/x.yaml", .written = box_.home() / "x.yaml"},
      {.answer = "~y.yml", .written = fs::path(home + "y.yml")},
      {.answer = (box_.work() / "z.yaml").string() + " ignored words",
       .written = box_.work() / "z.yaml"},
  };
  // The cases share one sandbox, and the first rewrites the file that start-up reads in the later
  // ones. This works because the foreign group survives each rewrite.
  for (const auto& c : cases) {
    CliResult r = box_.Run({"config", "init"}, c.answer + "\nnewid\nnewkey\nnewtok\n");
    EXPECT_EQ(r.exit_code, 0) << c.answer << r.out;
    // The program shows the expanded path, so the expected text is built the same way: home
    // followed by whatever came after the tilde.
    std::string shown = c.answer.empty()     ? home + "/.kavrel.yaml"
                        : c.answer[0] == '~' ? home + c.answer.substr(1)
                                             : c.written.string();
    EXPECT_EQ(r.out, "Specify the path of the configuration file: (default:" + home +
                         "/.kavrel.yaml)\nThe path of the configuration file: " + shown + "\n" +
                         kPrompts + kInitDone)
        << c.answer;
    // What start-up read comes along; the kavrel group is new.
    EXPECT_EQ(Sandbox::Read(c.written),
              "other:\n    keep: 1\n" + InternalFile("newid", "newkey", "newtok"))
        << c.answer;
  }
  EXPECT_EQ(Mode(box_.home() / "x.yaml"), 0600u);
}

TEST_F(ConfigTest, InitWithoutAnswersKeepsTheFile) {
  const std::string before = Sandbox::Read(file_);
  // The file exists, so start-up passes and it is the path prompt that meets the end of input.
  // Taking that for an empty answer would overwrite working credentials in the default file with
  // empty ones.
  CliResult r = box_.Run({"config", "init"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kNoAnswers);
  EXPECT_EQ(Sandbox::Read(file_), before);
  // A path given as a line starts the dialogue; the end of input then
  // answers the rest with nothing, as before.
  const fs::path other = box_.work() / "other.yaml";
  CliResult partial = box_.Run({"config", "init"}, other.string() + "\n");
  EXPECT_EQ(partial.exit_code, 0) << partial.err;
  EXPECT_EQ(Sandbox::Read(other), "other:\n    keep: 1\n" + InternalFile("\"\"", "\"\"", "\"\""));
}

// A token shorter than three characters counts as none, so answers such as "n" or "no" to the
// prompt are not stored. "abc" is just long enough, and so is "yes", which must be quoted or a
// YAML 1.1 reader would take it for a boolean.
TEST_F(ConfigTest, SessionTokenNeedsThreeCharacters) {
  struct Case {
    std::string answer, stored;
  } cases[] = {{.answer = "", .stored = "\"\""},
               {.answer = "n", .stored = "\"\""},
               {.answer = "no", .stored = "\"\""},
               {.answer = "abc", .stored = "abc"},
               {.answer = "yes", .stored = "\"yes\""}};
  for (const auto& c : cases) {
    // The leading empty line accepts the default path; the answers for ID, key and token follow.
    CliResult r = box_.Run({"config", "init"}, "\nid\nkey\n" + c.answer + "\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Sandbox::Read(file_), "other:\n    keep: 1\n" + InternalFile("id", "key", c.stored))
        << c.answer;
  }
}

TEST_F(ConfigTest, InitRefusesAnUnknownFileType) {
  const fs::path target = box_.work() / "x.conf";
  CliResult r = box_.Run({"config", "init"}, target.string() + "\nid\nkey\ntok\n");
  EXPECT_EQ(r.exit_code, 1);
  // The extension is refused only after the last prompt, so the error is looked for at the end of
  // the output.
  const std::string tail = "Input Your Session Token: \nUnsupported Config Type \"conf\"\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ConfigTest, GivenPathMustExist) {
  const fs::path missing = box_.work() / "missing.yaml";
  // A path given with -c has to exist even for init: start-up fails to open it, so none of the
  // piped answers is asked for.
  CliResult r = box_.Run({"config", "init", "-c", missing.string()}, "x\ny\nz\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "open " + missing.string() + ": No such file or directory\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ConfigTest, TildeInGivenPath) {
  box_.Write(box_.home() / "sub" / "c.yaml", BaseFile("tid", "tkey1", "", "http", "h"));
  CliResult r = box_.Run({"config", "show", "-c", "~/sub//c.yaml"});
  EXPECT_EQ(r.exit_code, 0);
  // The path is shown expanded and with the double slash reduced to one. "tkey1" has five
  // characters, so a single star hides the first and the last four stay visible.
  EXPECT_EQ(r.out, Show((box_.home() / "sub" / "c.yaml").string(), "tid", "*key1", ""));

  // Here a tilde followed by a name is an error, unlike in the path prompt of init, which simply
  // puts the home path in front.
  CliResult other = box_.Run({"config", "show", "-c", "~other/x.yaml"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "Error: cannot expand user-specific home dir\n");
}

TEST_F(ConfigTest, SetChangesTheGivenItemsAndKeepsTheRest) {
  struct Case {
    std::vector<std::string> args;
    std::string id, key, token;
  } cases[] = {
      {.args = {"-i", "AKIDnew"}, .id = "AKIDnew", .key = "key0", .token = "tok0"},
      {.args = {"--secret_key=00123", "-t", "@"},
       .id = "AKIDnew",
       .key = "\"00123\"",
       .token = "\"\""},
      {.args = {"-t", "x", "-k", "@", "-i", "@"}, .id = "\"\"", .key = "\"\"", .token = "x"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"config", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = box_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Modify successfully!\n");
    EXPECT_EQ(Sandbox::Read(file_),
              "other:\n    keep: 1\n" + BaseFile(c.id, c.key, c.token, "https", "host"));
  }
}

TEST_F(ConfigTest, SetWithoutItemsPrintsUsage) {
  const std::string before = Sandbox::Read(file_);
  // An empty value for -i counts as no item. The hyphenated --secret-id, --secret-key and --token
  // get past the parser but are not what set stores; its own flags are spelled with an underscore,
  // as in --secret_id.
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {}, {"-i", ""}, {"--secret-id", "X"}, {"--secret-key", "Y", "--token", "Z"}}) {
    std::vector<std::string> args{"config", "set"};
    args.insert(args.end(), extra.begin(), extra.end());
    CliResult r = box_.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind(kFatal + "Usage:\n  kavrel-cli config set [flags]\n\nFlags:\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("-i, --secret_id string"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    // A refused call must leave the file byte for byte as it was, without even normalising its
    // layout.
    EXPECT_EQ(Sandbox::Read(file_), before);
  }
}

// Values arrive exactly as written, whatever a YAML reader would make of them,
// and leave quoted so the next reader sees the same text.
TEST_F(ConfigTest, SecretsSurviveARewriteUnchanged) {
  box_.Write(file_,
             "KAVREL:\n  Base:\n    SecretID: 0x1F\n    SECRETKEY: 1e3\n    sessiontoken: yes\n"
             "    scheme:\n    endpoint: kavra.region.example\n  Extra: kept\n");
  CliResult show = box_.Run({"config", "show"});
  // The ID must appear as 0x1F and not as 31. The key 1e3 and the token yes have three characters
  // each as written, so both show as three stars.
  EXPECT_EQ(show.out, Show(file_.string(), "0x1F", "***", "***"));
  // Only the token is given, but the whole file is rewritten, so the untouched ID and key have to
  // gain quotes on the way.
  CliResult r = box_.Run({"config", "set", "-t", "tok"});
  EXPECT_EQ(r.exit_code, 0);
  // An empty scheme reads as http and is written back so.
  EXPECT_EQ(Sandbox::Read(file_),
            "kavrel:\n    base:\n        secretid: \"0x1F\"\n        secretkey: \"1e3\"\n"
            "        sessiontoken: tok\n        scheme: http\n"
            "        endpoint: kavra.region.example\n    extra: kept\n");
}

TEST_F(ConfigTest, ShowMasksSecrets) {
  const std::string key = "abcdefghijklmnopqrstuvwxyz0123456789WXYZ";
  box_.Write(file_, BaseFile("AKIDshown", key, "t3k", "https", "h"));
  CliResult r = box_.Run({"config", "show"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Show(file_.string(), "AKIDshown", std::string(36, '*') + "WXYZ", "***"));
  // The exact comparison above already implies this, but the check states the real rule: the full
  // key must not appear anywhere in the output.
  EXPECT_EQ(r.out.find(key), std::string::npos);
}

// A file without the kavrel group, or with no content at all, is valid and gives empty settings.
// It also counts as present, so the first-run dialogue does not start.
TEST_F(ConfigTest, FileWithoutKavrelLoadsEmpty) {
  box_.Write(file_, "something: else\n");
  CliResult r = box_.Run({"config", "show"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Show(file_.string(), "", "", ""));
  box_.Write(file_, "");
  EXPECT_EQ(box_.Run({"config", "show"}).exit_code, 0);
}

TEST_F(ConfigTest, BrokenFilesFailAtStartup) {
  // The first content is broken YAML, while the others parse but have the wrong shape: a scalar
  // where the kavrel group should be, or a top level that is a sequence or a scalar. Each has to
  // be refused before anything is looked up in it.
  struct Case {
    std::string content, out_prefix;
  } cases[] = {
      {.content = "kavrel: [unclosed\n", .out_prefix = "While parsing config: error at line "},
      {.content = "kavrel: text\n", .out_prefix = "'kavrel' expected a map, got a scalar\n"},
      {.content = "- a\n- b\n",
       .out_prefix = "While parsing config: the top level is not a mapping\n"},
      {.content = "just text\n",
       .out_prefix = "While parsing config: the top level is not a mapping\n"},
  };
  for (const auto& c : cases) {
    box_.Write(file_, c.content);
    CliResult r = box_.Run({"config", "show"});
    EXPECT_EQ(r.exit_code, 1) << c.content;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
    // The heading of show must be missing, which proves that the command did not run after the
    // failed start-up.
    EXPECT_EQ(r.out.find("Configuration file path"), std::string::npos);
  }
}

TEST_F(ConfigTest, DefaultSearchOrderAndOtherFormats) {
  // .json comes before .yaml in the search and is read as YAML, but is not
  // rewritten in a format its name does not promise.
  const fs::path json =
      box_.Write(box_.home() / ".kavrel.json", BaseFile("jid", "jkey", "", "h", "e"));
  CliResult show = box_.Run({"config", "show"});
  // The file from SetUp is still there, so seeing "jid" shows that .json wins. A key of exactly
  // four characters is hidden completely; the last four become visible only in longer ones.
  EXPECT_EQ(show.out, Show(json.string(), "jid", "****", ""));
  CliResult set = box_.Run({"config", "set", "-i", "x"});
  EXPECT_EQ(set.exit_code, 1);
  EXPECT_EQ(set.out, "Unsupported Config Type \"json\"\n");
  EXPECT_EQ(Sandbox::Read(json), BaseFile("jid", "jkey", "", "h", "e"));
}

TEST(ConfigSearch, DirectoryInPlaceOfTheFileIsNotFound) {
  Sandbox box;
  // Something with the right name exists, so start-up does not treat this as a first run and
  // prompt; the search then passes over the directory and reports that no file was found.
  fs::create_directory(box.home() / ".kavrel.yaml");
  CliResult r = box.Run({"config", "show"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Config File \".kavrel\" Not Found in \"[" + box.home().string() + "]\"\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ConfigTest, SetWritesThroughASymbolicLink) {
  const fs::path real = box_.Write(box_.home() / "dotfiles" / "kavrel.yaml",
                                   BaseFile("lid", "lkey", "", "https", "h"));
  chmod(real.c_str(), 0640);
  fs::remove(file_);
  // The link target is relative and resolves from the directory of the link, so it names the real
  // file inside home.
  fs::create_symlink("dotfiles/kavrel.yaml", file_);
  CliResult r = box_.Run({"config", "set", "-k", "newkey"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Replacing the path itself with a new file would turn the link into a regular file and leave
  // the real one unchanged, so the link, the content and the mode of the target are all checked.
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(Sandbox::Read(real), BaseFile("lid", "newkey", "\"\"", "https", "h"));
  EXPECT_EQ(Mode(real), 0640u);
}

TEST_F(ConfigTest, WritesOnlyReplaceRegularFiles) {
  const fs::path fifo = box_.work() / "fifo.yaml";
  // Opening a FIFO for writing waits until somebody reads from it, so the kind of file has to be
  // checked before it is opened, or the command would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dir = box_.work() / "dir";
  fs::create_directory(dir);
  struct Case {
    fs::path path;
    std::string kind;
  } cases[] = {{.path = fifo, .kind = "is a FIFO"}, {.path = dir, .kind = "is a directory"}};
  for (const Case& c : cases) {
    CliResult r = box_.Run({"config", "init"}, c.path.string() + "\nid\nkey\ntok\n");
    EXPECT_EQ(r.exit_code, 1) << c.path;
    // The name "dir" has no extension, yet the message is about its kind, so that is what the user
    // learns first.
    const std::string tail =
        "Input Your Session Token: \nopen " + c.path.string() + ": " + c.kind + ", not a regular file\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_empty(dir));
  // No temporary file was left next to them (the log directory aside).
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(box_.work())) {
    if (e.path().filename() != "log") left.push_back(e.path().filename());
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dir", "fifo.yaml"}));
}

TEST_F(ConfigTest, AliasesAreBounded) {
  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *l" : "*l") + std::to_string(i - 1);
    laughs += "]\n";
  }
  struct Case {
    std::string content, out;
  } cases[] = {
      {.content = "kavrel: &k\n  base: *k\n",
       .out = "While parsing config: error at line 2, column 9: *k refers to a node that contains "
              "it\n"},
      {.content = laughs,
       .out =
           "While parsing config: error at line 5, column 45: aliases expand to more than 100000 "
           "nodes\n"},
  };
  for (const Case& c : cases) {
    box_.Write(file_, c.content);
    CliResult r = box_.Run({"config", "show"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(ConfigTest, OversizedFilesAreRefused) {
  // 4 << 20 is 4194304, and the first line adds 11 bytes, so the file is just over the limit. The
  // filler is one long YAML comment, so size is the only reason to refuse it.
  const fs::path big = box_.Write(box_.work() / "big.yaml",
                                  "kavrel: {}\n" + std::string(4 << 20, '#'));
  // /dev/zero never ends and reports no useful size, so the limit has to be applied while reading;
  // a check of the file size beforehand would let it through.
  for (const std::string& path : {big.string(), std::string("/dev/zero")}) {
    CliResult r = box_.Run({"config", "show", "-c", path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "read " + path + ": the configuration file is larger than 4 MiB\n");
  }
}

}  // namespace
}  // namespace kavrel::e2e
