// The program never starts a shell or any other program: no process-spawning
// call anywhere in src/, and the binary's main paths, run with a PATH whose
// every entry is a recording impostor, leave no trace of a call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "emulator/emulator.h"
#include "support/run_cli.h"

namespace kavrel::e2e {
namespace {

namespace fs = std::filesystem;

// The code of a C++ source without comments, string and character literals
// (raw strings included), so that only calls remain to be matched.
std::string CodeOnly(const std::string& src) {
  std::string out;
  std::size_t i = 0;
  while (i < src.size()) {
    if (src.compare(i, 2, "//") == 0) {
      // Stops at the newline rather than past it, so the next round copies it and the code on both
      // sides stays apart.
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (src.compare(i, 2, "R\"") == 0 &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(src[i - 1])) ||
                            src[i - 1] == '_'))) {
      const std::size_t open = src.find('(', i + 2);
      if (open == std::string::npos) break;
      // The text between the quote and the parenthesis is the delimiter: R"x( closes at )x", so a
      // bare quote inside the literal does not end it early.
      const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      i = src.find(close, open);
      if (i == std::string::npos) break;
      i += close.size();
      // An empty literal takes the place of the raw string, so the surrounding call keeps its
      // shape.
      out += "\"\"";
    } else if (src[i] == '"' || src[i] == '\'') {
      // A backslash skips two characters, so the middle quote of '\'' does not end the literal. An
      // unterminated literal runs i to the end, which finishes the outer loop.
      const char quote = src[i++];
      while (i < src.size() && src[i] != quote) i += src[i] == '\\' ? 2 : 1;
      ++i;
      out += "\"\"";
    } else {
      out += src[i++];
    }
  }
  return out;
}

TEST(NoShell, SourcesMakeNoProcessSpawningCall) {
  const char* root = std::getenv("KAVREL_SOURCE_DIR");
  // An unset variable has to stop the test here, as a null root cannot be made into a path below.
  ASSERT_NE(root, nullptr);
  // \b demands a word boundary in front, so std::system( matches and filesystem( does not. Blanks
  // before the parenthesis are allowed. A member function with one of these names would be
  // reported too.
  const std::regex spawn(
      R"(\b(system|popen|execl|execlp|execle|execv|execvp|execvpe|execve|execveat|fexecve|)"
      R"(posix_spawn|posix_spawnp|fork|vfork|wordexp)\s*\()");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root) / "src")) {
    const auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    ++files;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string code = CodeOnly(text.str());
    for (std::sregex_iterator m(code.begin(), code.end(), spawn), end; m != end; ++m) {
      ADD_FAILURE() << e.path() << " calls " << m->str();
    }
  }
  // Without this floor, a src tree with hardly any sources would pass simply because nothing
  // matched.
  EXPECT_GT(files, 50u);
  // The scanner itself sees through literals and comments, and finds calls.
  EXPECT_EQ(CodeOnly("a(\"system (x)\"); // popen(\n/* fork( */ b('\\''); R\"x(exec(\")x\";"),
            "a(\"\"); \n b(\"\"); \"\";");
  const std::string call = CodeOnly("int r = std::system(cmd);");
  EXPECT_TRUE(std::regex_search(call, spawn));
}

TEST(NoShell, MainPathsRunNoOtherProgram) {
  emulator::Emulator emu;
  ASSERT_TRUE(emu.Start().ok());
  ASSERT_TRUE(emu.CreateBucket("bkt-1250000").ok());
  ASSERT_TRUE(emu.PutObject("bkt-1250000", "k/1", "x").ok());
  Sandbox box;
  const fs::path bin = box.work() / "impostors";
  const fs::path trace = box.work() / "ran.txt";
  fs::create_directories(bin);
  for (const char* name : {"sh", "bash", "dash", "zsh", "env", "curl", "wget", "stty", "tput",
                           "less", "more", "pager", "xdg-open", "uname", "id", "getent"}) {
    const fs::path p = bin / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it can be run. Its absolute #! line works although PATH holds nothing but impostors.
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> " << trace.string() << "\n";
    ::chmod(p.c_str(), 0755);
  }
  const fs::path config = box.Write(box.work() / "cfg.yaml", emu.CliConfigYaml());
  const std::map<std::string, std::string> env = {{"PATH", bin.string()},
                                                  {"SHELL", (bin / "sh").string()},
                                                  {"PAGER", (bin / "less").string()},
                                                  {"KAVREL_ZUB_DOMAIN", emu.zub_domain()},
                                                  {"KAVREL_ZUB_SCHEME", "http"}};
  box.Write(box.work() / "list.txt", "k/1\n");
  // State 2 is the first one reported, so createAndWaitFinish has no unfinished state to wait
  // through.
  emu.SetNewTaskStates({2});
  const std::string c = config.string();
  // box.Write runs while the table is built, so other.yaml exists before the first run. config set
  // gets that separate file, which keeps its new token out of the cfg.yaml that later runs use.
  const std::vector<std::vector<std::string>> runs = {
      {"--help"},
      {"config", "show", "-c", c},
      {"config", "set", "-c", box.Write(box.work() / "other.yaml", emu.CliConfigYaml()).string(),
       "-t", "token"},
      {"completion", "bash"},
      {"zub", "ls", "--bucket-name", "bkt-1250000", "--bucket-region", "ap-guangzhou", "-r",
       "-c", c},
      {"data_flow", "createAndWaitFinish", "--task-type", "ZUB_TO_FS", "--bucket", "bkt-1250000",
       "--region", "ap-guangzhou", "--filesystem-id", "fs-1", "--task-name", "n", "--file-list",
       "list.txt", "-c", c},
      {"data_flow", "taskstatus", "--region", "r", "--task-id", "missing", "--filesystem-id", "f",
       "-c", c},
  };
  for (const auto& args : runs) {
    CliResult r = box.Run(args, "", env);
    EXPECT_NE(r.exit_code, -1) << args[0];
    // taskstatus asks for a task the emulator was not given, so its exit code is left open apart
    // from -1.
    if (args[0] != "data_flow" || args[1] != "taskstatus") {
      EXPECT_EQ(r.exit_code, 0) << args[0] << " " << args[1] << "\n" << r.out << r.err;
    }
  }
  // Sanity: the runs did their work (the task was created and polled).
  EXPECT_EQ(emu.CreatedTasks().size(), 1u);
  // A first run without a configuration file, answering its prompts.
  Sandbox fresh;
  // Two answers and an empty third line. The same environment is passed, so the impostors watch
  // this run as well.
  CliResult first = fresh.Run({"config", "show"}, "id\nkey\n\n", env);
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  // Checked last to cover the runs of both sandboxes; on failure the trace names the program that
  // ran and its arguments.
  EXPECT_FALSE(fs::exists(trace)) << Sandbox::Read(trace);
}

}  // namespace
}  // namespace kavrel::e2e
