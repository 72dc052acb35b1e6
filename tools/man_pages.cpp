// kavrel-manpages: writes the manual pages of kavrel-cli (one per command) or
// of kavrel-emulator into a directory, made from their command trees. The
// build runs it, so the installed pages say what --help says. Usage:
//   kavrel-manpages cli|emulator OUTPUT-DIR VERSION
// Each page is written to a temporary file and renamed into place.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/man_page.h"
#include "cmd/root.h"
#include "emulator/command_line.h"
#include "session/session.h"

namespace {

namespace fs = std::filesystem;

bool WritePage(const fs::path& path, const std::string& page) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << page;
    out.flush();
    if (!out) {
      std::fprintf(stderr, "kavrel-manpages: cannot write %s\n", tmp.c_str());
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::fprintf(stderr, "kavrel-manpages: cannot write %s: %s\n", path.c_str(),
                 ec.message().c_str());
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || (args[0] != "cli" && args[0] != "emulator")) {
    std::fputs("usage: kavrel-manpages cli|emulator OUTPUT-DIR VERSION\n", stderr);
    return 2;
  }
  // The tree is only read, never run: the session its handlers would get
  // stays empty.
  kavrel::session::Session session;
  const std::unique_ptr<kavrel::cli::Command> root =
      args[0] == "cli" ? kavrel::cmd::NewRootCommand(session)
                       : kavrel::emulator::NewEmulatorCommand();
  const fs::path dir = args[1];
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "kavrel-manpages: cannot make %s: %s\n", dir.c_str(),
                 ec.message().c_str());
    return 1;
  }
  kavrel::cli::ManPageHeader header;
  header.source = "kavrel-cli " + args[2];
  header.manual = "kavrel-cli Manual";
  for (const kavrel::cli::Command* command : kavrel::cli::ManPageCommands(*root)) {
    const fs::path path = dir / (kavrel::cli::ManPageName(*command) + "." + header.section);
    if (!WritePage(path, kavrel::cli::GenManPage(*command, header))) return 1;
  }
  return 0;
}
