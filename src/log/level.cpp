/*
 * Converts levels to names and back through two tables laid out in enum order. A level's index is
 * its value plus one, because the lowest level is -1; ParseLevel undoes that shift after a search
 * that ignores letter case.
 */
#include "log/level.h"

#include <array>

#include "log/format.h"

namespace kavrel::log {
namespace {

// The order must follow the enum: kWarn is 1, so "warn" sits at index 2.
constexpr std::array<std::string_view, 7> kNames = {"debug",  "info",  "warn", "error",
                                                    "dpanic", "panic", "fatal"};
constexpr std::array<std::string_view, 7> kCapitalNames = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                                           "DPANIC", "PANIC", "FATAL"};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, independent of the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view LevelName(Level level) {
  int i = static_cast<int>(level) + 1;
  // Catches values cast from integers outside the enum, such as 6, which gives index 7.
  if (i < 0 || i >= static_cast<int>(kNames.size())) return "unknown";
  return kNames[static_cast<size_t>(i)];
}

std::string_view CapitalLevelName(Level level) {
  int i = static_cast<int>(level) + 1;
  if (i < 0 || i >= static_cast<int>(kCapitalNames.size())) return "UNKNOWN";
  return kCapitalNames[static_cast<size_t>(i)];
}

platform::Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::kInfo;
  for (size_t i = 0; i < kNames.size(); ++i) {
    // "WARN" matches index 2 and returns level 1, kWarn.
    if (EqualsIgnoreCase(text, kNames[i])) return static_cast<Level>(static_cast<int>(i) - 1);
  }
  return platform::Error("unrecognized level: " + GoQuote(text));
}

}  // namespace kavrel::log
