// Runs the built kavrel-cli binary in a scratch HOME and working directory.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kavrel::e2e {

struct CliResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// A temporary directory holding home/ and work/; removed on destruction.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& work() const { return work_; }

  // Writes a file (parents created) and returns its path.
  std::filesystem::path Write(const std::filesystem::path& path, const std::string& content) const;
  static std::string Read(const std::filesystem::path& path);

  // Runs the binary with HOME=home(), cwd=work(), the given stdin text, and
  // the extra environment entries (an empty value unsets the variable).
  CliResult Run(const std::vector<std::string>& args, const std::string& input = "",
                const std::map<std::string, std::string>& env = {}) const;

  // As Run, but with standard output on a pseudo-terminal in raw mode (so
  // `out` holds exactly the bytes written to it), standard error on a pipe
  // and an empty standard input. Gives up (and kills the program) after a
  // minute.
  CliResult RunOnTerminal(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {}) const;

  // As RunOnTerminal, but with standard error on the pseudo-terminal
  // (`columns` wide; 0: the terminal tells no size) and standard output on
  // a pipe.
  CliResult RunWithErrorOnTerminal(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env = {},
                                   unsigned short columns = 80) const;

  // As Run, with no standard input at all: descriptor 0 is closed.
  CliResult RunWithStdinClosed(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {}) const;

  // The log file the binary writes in its working directory.
  std::string LogText() const;

 private:
  // The environment of a run: this process's, without proxy settings or
  // KAVREL_SECRET_ID/KEY and KAVREL_SESSION_TOKEN, with HOME and the given
  // entries.
  std::vector<std::string> Environment(const std::map<std::string, std::string>& env) const;

  CliResult SpawnOnTerminal(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, int terminal_fd,
                            unsigned short columns) const;
  CliResult Spawn(const std::vector<std::string>& args, const std::string* input,
                  const std::map<std::string, std::string>& env) const;

  testing_support::TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path work_;
};

// Path of the built binary (from KAVREL_CLI).
std::string CliPath();

}  // namespace kavrel::e2e
