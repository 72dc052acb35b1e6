// What the logger hands to an output core for each record.
#pragma once

#include <cstdint>
#include <string_view>

#include "log/clock.h"
#include "log/level.h"

namespace kavrel::log {

struct Caller {
  bool defined = false;
  std::string_view file;
  uint32_t line = 0;
  std::string_view function;
};

struct Entry {
  Level level = Level::kInfo;
  Timestamp time;
  std::string_view logger_name;
  std::string_view message;
  Caller caller;
  std::string_view stack;  // empty unless captured for this record
};

}  // namespace kavrel::log
