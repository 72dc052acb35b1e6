/*
 * Starts the command line program as a child process and collects its exit code and both outputs.
 * The public run methods lead to Spawn, which uses pipes only, or to SpawnOnTerminal, which puts
 * one output on a pseudo-terminal. Both prepare environment and arguments before fork, redirect
 * descriptors in the child and pass it to ExecIn. The parent closes its copies of the child's
 * ends, polls until the outputs end, and reaps the child last. Every run of a Sandbox shares its
 * home and work directories, so files one run leaves are there for the next.
 */
#include "support/run_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kavrel::e2e {
namespace fs = std::filesystem;

namespace {

// In a forked child: runs the program argv_strings[0] in `dir` with exactly
// `env_strings` as its environment; never returns (127 when it cannot start).
[[noreturn]] void ExecIn(const fs::path& dir, std::vector<std::string>& argv_strings,
                         std::vector<std::string>& env_strings) {
  // Comes before execve, so a relative program path would be looked up from `dir`, not from the
  // directory of the test process.
  if (chdir(dir.c_str()) != 0) _exit(127);
  // These arrays only point into the strings, which must stay unchanged until execve; both need a
  // closing null pointer.
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  // Reached only when execve fails. _exit skips exit handlers and stdio flushing, which would
  // otherwise repeat work copied from the parent.
  _exit(127);
}

}  // namespace

std::string CliPath() {
  const char* p = std::getenv("KAVREL_CLI");
  // An empty value counts as unset.
  if (p == nullptr || *p == '\0') throw std::runtime_error("KAVREL_CLI is not set");
  return p;
}

// `root_` is declared first and so is built first; the other two paths derive from it.
Sandbox::Sandbox() : root_("kavrel-e2e"), home_(root_ / "home"), work_(root_ / "work") {
  fs::create_directories(home_);
  fs::create_directories(work_);
}

Sandbox::~Sandbox() = default;

fs::path Sandbox::Write(const fs::path& path, const std::string& content) const {
  // A bare file name has an empty parent, for which there is nothing to create. Relative paths
  // count from the test process's directory, not from `work_`.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  return path;
}

std::string Sandbox::Read(const fs::path& path) {
  // A file that cannot be opened reads as "", just like an empty one, so a caller cannot tell the
  // two apart.
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Sandbox::LogText() const { return Read(work_ / "log" / "kavrel-cli.log"); }

std::vector<std::string> Sandbox::Environment(const std::map<std::string, std::string>& env) const {
  // Keyed by name, so a later assignment replaces an earlier one. The order is inherited values,
  // removals, HOME, then the caller's entries, which lets a test set its own credentials or even
  // another HOME.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Splits at the first '=' only: "A=b=c" becomes the name A with the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                            "all_proxy", "no_proxy", "NO_PROXY"}) {
    vars.erase(proxy);
  }
  // Credentials of the developer's own shell would override every test's.
  for (const char* credential : {"KAVREL_SECRET_ID", "KAVREL_SECRET_KEY", "KAVREL_SESSION_TOKEN"}) {
    vars.erase(credential);
  }
  vars["HOME"] = home_.string();
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  return env_strings;
}

CliResult Sandbox::Run(const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& env) const {
  return Spawn(args, &input, env);
}

CliResult Sandbox::RunWithStdinClosed(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env) const {
  return Spawn(args, nullptr, env);
}

// A null `stdin_text`: the child starts with descriptor 0 closed.
CliResult Sandbox::Spawn(const std::vector<std::string>& args, const std::string* stdin_text,
                         const std::map<std::string, std::string>& env) const {
  // A null pointer becomes empty input, so the parent has nothing to feed in that case.
  const std::string input = stdin_text != nullptr ? *stdin_text : std::string();
  std::vector<std::string> env_strings = Environment(env);
  const std::string bin = CliPath();
  std::vector<std::string> argv_strings{bin};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (stdin_text != nullptr) {
      dup2(in_pipe[0], 0);
    } else {
      close(0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The duplicates on 0, 1 and 2 are enough. If the child kept the write end of its own input
    // pipe, it would never see the end of its input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    ExecIn(work_, argv_strings, env_strings);
  }
  // While the parent still held a write end of an output pipe, reading that pipe would never
  // report its end and the loop below would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // Feed stdin and drain both outputs together so neither side can block.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = in_pipe[1];
  // Closing at once gives the child an immediate end of input.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  CliResult result;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    // Rebuilt each round from the descriptors still open; an index of -1 marks one left out. With
    // output closed, and error and input open, `err_idx` is 0, `in_idx` is 1 and `n` is 2.
    pollfd fds[3];
    int n = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_idx = n++; }
    if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_idx = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_idx = n++; }
    // A failed poll, such as one interrupted by a signal, leaves no results to act on, so the
    // round starts over.
    if (poll(fds, n, -1) < 0) continue;
    if (in_idx >= 0 && (fds[in_idx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Closing after the last byte tells the child its input is complete. A failed write also
      // ends the feeding, while the outputs are still read.
      if (w <= 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    auto drain = [&](int idx, int fd, std::string& sink, bool& open) {
      // A closed pipe may report only POLLHUP, so that has to lead to a read too; the read returns
      // 0 and clears `open`.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        open = false;
      }
    };
    drain(out_idx, out_pipe[0], result.out, out_open);
    drain(err_idx, err_pipe[0], result.err, err_open);
  }
  // The child can close both outputs before taking all of its input.
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program that exits with 3 gives 3, one killed by a signal gives -1, and one that ExecIn
  // could not start gives 127.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

CliResult Sandbox::RunOnTerminal(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env) const {
  return SpawnOnTerminal(args, env, STDOUT_FILENO, 0);
}

CliResult Sandbox::RunWithErrorOnTerminal(const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env,
                                          unsigned short columns) const {
  return SpawnOnTerminal(args, env, STDERR_FILENO, columns);
}

CliResult Sandbox::SpawnOnTerminal(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env, int terminal_fd,
                                   unsigned short columns) const {
  std::vector<std::string> env_strings = Environment(env);
  const std::string bin = CliPath();
  std::vector<std::string> argv_strings{bin};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());

  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = columns;
  // 0 columns also means 0 rows, so no size is reported; 80 columns gives a terminal of 24 rows by
  // 80.
  size.ws_row = columns == 0 ? 0 : 24;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Raw: no line-feed translation or echo, so the bytes read are the bytes
  // the program wrote.
  termios raw{};
  // Done before fork, so the program cannot write anything while the terminal still translates
  // line feeds. cfmakeraw edits the settings just fetched.
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  // The other of standard output and standard error goes to a pipe.
  int other_pipe[2];
  if (pipe(other_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(slave, terminal_fd);
    // With `terminal_fd` 1 the pipe takes descriptor 2, and with 2 it takes descriptor 1.
    dup2(other_pipe[1], terminal_fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO);
    for (int fd : {null_fd, master, slave, other_pipe[0], other_pipe[1]}) close(fd);
    ExecIn(work_, argv_strings, env_strings);
  }
  // The master reports its end only when no slave descriptor is open, and the parent's copy would
  // count as one.
  close(slave);
  close(other_pipe[1]);

  CliResult result;
  bool terminal_open = true, other_open = true;
  char buf[65536];
  // A program that never closes its side gives up after a minute.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while ((terminal_open || other_open) && std::chrono::steady_clock::now() < give_up) {
    pollfd fds[2];
    int n = 0;
    int terminal_idx = -1, other_idx = -1;
    if (terminal_open) {
      fds[n] = {master, POLLIN, 0};
      terminal_idx = n++;
    }
    if (other_open) {
      fds[n] = {other_pipe[0], POLLIN, 0};
      other_idx = n++;
    }
    // Waits at most a second, so the deadline is checked even when the program writes nothing. A
    // timeout and a failed poll both go back to the loop condition.
    if (poll(fds, n, 1000) <= 0) continue;
    auto drain = [&](int idx, int fd, std::string& sink, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        open = false;  // EIO once every slave descriptor is closed
      }
    };
    // Mirrors the redirection in the child, so `out` is standard output and `err` standard error
    // whichever of them is on the terminal.
    std::string& on_terminal = terminal_fd == STDOUT_FILENO ? result.out : result.err;
    std::string& on_pipe = terminal_fd == STDOUT_FILENO ? result.err : result.out;
    drain(terminal_idx, master, on_terminal, terminal_open);
    drain(other_idx, other_pipe[0], on_pipe, other_open);
  }
  close(master);
  close(other_pipe[0]);
  // A side still open here means the deadline passed. The kill lets waitpid return, and the exit
  // code becomes -1 if the signal ended the program.
  if (terminal_open || other_open) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace kavrel::e2e
