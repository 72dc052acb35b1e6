#include <cstdio>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "log/log.h"
#include "util/tools.h"

namespace {

// Flushes the log however the command tree returns; paths that end the
// process directly skip it, and lose nothing, since every record is written
// as it is logged.
struct LogSyncGuard {
  ~LogSyncGuard() { (void)kavrel::log::Sync(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (auto st = kavrel::util::InitLog("kavrel-cli", "info"); !st.ok()) {
    std::string line = "init log failed, err: " + st.error().Message() + "\n";
    std::fputs(line.c_str(), stderr);
    return 2;
  }
  LogSyncGuard sync_guard;
  std::vector<std::string> args(argv + 1, argv + argc);
  return kavrel::cmd::Execute(args);
}
