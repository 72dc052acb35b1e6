/*
 * Writes diagnostic lines to standard error, each with the local time and the calling place in
 * front, using the write system call directly.
 */
#include "common/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace kavrel::common {
namespace {

class StderrLogger final : public Logger {
 public:
  void Printf(std::string_view line, platform::SourceLocation where) override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::string_view file = where.file_name();
    // Keeps only the name after the last slash: "src/common/a.cpp" becomes "a.cpp".
    if (auto slash = file.rfind('/'); slash != std::string_view::npos)
      file.remove_prefix(slash + 1);
    std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}",
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec, file, where.line(), line);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    std::size_t off = 0;
    // A write may take only part of the line, so the loop goes on from there. A failed write drops
    // the rest.
    while (off < out.size()) {
      ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

std::shared_ptr<Logger> NewStderrLogger() { return std::make_shared<StderrLogger>(); }

}  // namespace kavrel::common
