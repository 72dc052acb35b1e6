// What the flat listing and the hierarchical scan check on every page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/result.h"

namespace kavrel::ops::internal {

// A truncated page must move the listing on: its marker must come strictly
// after the one it was asked with (in byte order), or the walk would go round
// forever or back and forth.
platform::Status CheckProgress(bool truncated, const std::string& marker, const std::string& next);

// A grouped prefix a page gives below `listed` must lie below it (start
// with it) and be no longer than a key can be (kMaxKeyBytes), which bounds
// how deep a walk can go; the error says which rule it breaks.
platform::Status CheckGroupedPrefix(const std::string& listed, const std::string& sub);

// Whether `total` entries fill a limit (0: none).
inline bool LimitReached(std::int64_t limit, std::int64_t total) {
  return limit != 0 && total >= limit;
}

}  // namespace kavrel::ops::internal

namespace kavrel::ops::internal {

// The error of a walk that ended on a page that could not be fetched (or
// walked on): it reads as the page's own error and keeps it whole.
class PageFailure final : public platform::ErrorPayload {
 public:
  explicit PageFailure(platform::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::optional<std::string> Verbose() const override { return cause_.Verbose(); }
  platform::ErrorKind Kind() const override { return cause_.kind(); }
  const platform::Error& cause() const { return cause_; }

 private:
  platform::Error cause_;
};

inline platform::Error PageFailed(platform::Error cause) {
  return platform::Error::Make<PageFailure>(std::move(cause));
}

}  // namespace kavrel::ops::internal
