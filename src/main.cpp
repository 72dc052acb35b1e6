#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "log/log.h"
#include "log/program_log.h"
#include "session/session.h"

namespace {

// Flushes the log however the command tree returns; paths that end the
// process directly skip it, and lose nothing, since every record is written
// as it is logged.
struct LogSyncGuard {
  ~LogSyncGuard() { (void)kavrel::log::Sync(); }
};

// Errors are values in this program; an exception that still escapes (from
// a library, or an allocation failure) must not end the process silently or
// with a core dump. Prints what is known to standard error, status 1.
[[noreturn]] void DieOfException(const char* what) {
  std::string line = "Error: unexpected failure: ";
  line += what;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

// Also covers exceptions thrown where no handler can catch them: from a
// destructor, a noexcept function, or another thread.
[[noreturn]] void Terminate() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      DieOfException(e.what());
    } catch (...) {
      DieOfException("unknown exception");
    }
  }
  DieOfException("terminate called without an active exception");
}

int Run(int argc, char** argv) {
  // The run's session: the standard streams, the system clock, real pauses
  // and the run's secrets, which the log scrubs from every line.
  kavrel::session::Session session;
  if (auto st = kavrel::log::StartProgramLog("kavrel-cli", "info", session.secrets()); !st.ok()) {
    std::string line = "init log failed, err: " + st.error().Message() + "\n";
    std::fputs(line.c_str(), stderr);
    return 2;
  }
  LogSyncGuard sync_guard;
  std::vector<std::string> args(argv + 1, argv + argc);
  return kavrel::cmd::Execute(session, args);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(Terminate);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    DieOfException(e.what());
  } catch (...) {
    DieOfException("unknown exception");
  }
}
