/*
 * Checks what a page reports before a walk follows it, returning an error that quotes the
 * offending marker or prefix.
 */
#include "ops/internal/page_walk.h"

#include <fmt/format.h>

#include "ops/tree_scan.h"
#include "platform/quote.h"

namespace kavrel::ops::internal {

platform::Status CheckProgress(bool truncated, const std::string& marker, const std::string& next) {
  // The last page's marker is not looked at, since nothing is asked for after it.
  if (!truncated) return platform::Status::Ok();
  if (next.empty() || next == marker) {
    return platform::Error("truncated list page without a new marker after " +
                           platform::GoQuote(marker));
  }
  // Equality is already ruled out: after marker "b", "c" passes and "a" fails here.
  if (next < marker) {
    return platform::Error("truncated list page goes back from marker " +
                           platform::GoQuote(marker) + " to " + platform::GoQuote(next));
  }
  return platform::Status::Ok();
}

platform::Status CheckGroupedPrefix(const std::string& listed, const std::string& sub) {
  // A `sub` shorter than `listed` also fails: below "a/", "a/b/" passes, while "a" and "ab/" do
  // not. Equal texts pass.
  if (sub.compare(0, listed.size(), listed) != 0) {
    return platform::Error("grouped prefix " + platform::GoQuote(sub) +
                           " is not below the listed prefix " + platform::GoQuote(listed));
  }
  if (sub.size() > kMaxKeyBytes) {
    return platform::Error(
        fmt::format("grouped prefix of {} bytes below {} is longer than a key can be ({} bytes)",
                    sub.size(), platform::GoQuote(listed), kMaxKeyBytes));
  }
  return platform::Status::Ok();
}

}  // namespace kavrel::ops::internal
