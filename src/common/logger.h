// The client's diagnostic line logger (warnings about skipped headers, retry
// notes, debug dumps). Separate from the program's structured log: it writes
// plain lines to standard error.
#pragma once

#include <memory>
#include <string_view>

#include "platform/source_location.h"

namespace kavrel::common {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(std::string_view line,
                      platform::SourceLocation where = platform::SourceLocation::current()) = 0;
};

// Lines on standard error as "2024/03/01 12:00:00 client.cpp:42: text".
// Thread-safe: each line is one write.
std::shared_ptr<Logger> NewStderrLogger();

}  // namespace kavrel::common
