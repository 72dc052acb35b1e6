/*
 * Maps error kinds to fixed texts and ends the process, with a line on stderr, when a Result or
 * Status is read for what it does not hold.
 */
#include "platform/result.h"

#include <cstdio>
#include <cstdlib>

namespace kavrel::platform {

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnknown:
      return "unknown";
    case ErrorKind::kInvalidArgument:
      return "invalid argument";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kPermissionDenied:
      return "permission denied";
    case ErrorKind::kRejected:
      return "rejected";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kDeadlineExceeded:
      return "deadline exceeded";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kRateLimited:
      return "rate limited";
    case ErrorKind::kInvalidReply:
      return "invalid reply";
    case ErrorKind::kDataMismatch:
      return "data mismatch";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind lacks a case.
  return "unknown";
}

void ResultMisuse(std::string_view what, std::string_view detail) {
  // The precision bounds each text, since a string_view need not end in a null byte.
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
