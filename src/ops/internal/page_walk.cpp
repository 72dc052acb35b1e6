#include "ops/internal/page_walk.h"

#include "platform/quote.h"

namespace kavrel::ops::internal {

platform::Status CheckProgress(bool truncated, const std::string& marker, const std::string& next) {
  if (!truncated) return platform::Status::Ok();
  if (next.empty() || next == marker) {
    return platform::Error("truncated list page without a new marker after " +
                           platform::GoQuote(marker));
  }
  if (next < marker) {
    return platform::Error("truncated list page goes back from marker " +
                           platform::GoQuote(marker) + " to " + platform::GoQuote(next));
  }
  return platform::Status::Ok();
}

}  // namespace kavrel::ops::internal
