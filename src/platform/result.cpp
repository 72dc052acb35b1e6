#include "platform/result.h"

#include <cstdio>
#include <cstdlib>

namespace kavrel::platform {

void ResultMisuse(std::string_view what, std::string_view detail) {
  if (detail.empty()) {
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  } else {
    std::fprintf(stderr, "fatal: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace kavrel::platform
