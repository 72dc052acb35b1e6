// Bucket content operations: the paged listing with include/exclude filters,
// the scan of hierarchical-namespace buckets, and the existence checks and
// upload that file-list staging chains together.
//
// Listings are written to standard output one entry per line: the flat
// listing one write per page, the hierarchical scan one write per entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"
#include "util/data.h"

namespace re2 {
class RE2;
}

namespace kavrel::util {

// The include/exclude pair of a listing; an absent expression tests nothing.
struct ZubObjectFilter {
  std::shared_ptr<const re2::RE2> regexpInclude;
  std::shared_ptr<const re2::RE2> regexpExclude;
};

// Compiles each non-empty expression (RE2 syntax). An expression that does
// not compile gives the error
//   invalid --include expression "<expr>": <why>
// (or --exclude).
platform::Result<ZubObjectFilter> NewZubObjectFilter(const std::string& include,
                                                     const std::string& exclude);

// True when the include expression (if any) matches somewhere in the entry
// and the exclude expression (if any) matches nowhere in it.
bool MatchZubKey(const ZubObjectFilter& filter, std::string_view entry);

// Query-component decoding into `out`: "%XX" becomes the byte XX and "+" a
// blank. A text with a malformed escape is appended as received. Returns
// false in that case.
bool AppendDecoded(std::string& out, std::string_view text);

// Where listings are written. Write sends the whole text or fails.
class ListingOutput {
 public:
  virtual ~ListingOutput() = default;
  virtual platform::Status Write(std::string_view text) = 0;
};

// Standard output, written with write(2) on descriptor 1 (no buffering of
// its own, so every Write is one write as far as the text allows).
std::shared_ptr<ListingOutput> StdoutListing();

}  // namespace kavrel::util
