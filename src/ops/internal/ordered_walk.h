// A walk over listings whose pages are fetched by several workers at once
// and written in one fixed order, as a walk of one page at a time would
// write them.
//
// The walk starts from one listing. Each fetched page becomes a run of
// segments: lines to write, each possibly followed by a listing of its own
// whose whole output comes next (a subdirectory, a part of the key space).
// A listing's next page follows its page's segments. The writer (the caller's
// thread) writes in that order as soon as everything before has been
// written; the workers fetch the pages that come first in that order. Pages
// fetched ahead of their turn are held up to a budget of bytes, beyond which
// the workers wait, except for the page the writer waits on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ops/environment.h"
#include "ops/parallel_listing.h"
#include "platform/result.h"
#include "zub/client.h"
#include "zub/list_page.h"

namespace kavrel::ops::internal {

// A listing the walk asks pages of.
struct WalkListing {
  std::string prefix;
  bool recursive = false;  // true: no delimiter; false: delimiter "/"
  // Once written whole, log "list current prefix finished" for it.
  bool logs_end = false;
};

// Lines ready to be written and the listing whose output follows them.
struct PageSegment {
  std::string text;                      // the lines, each ending in a line feed
  std::vector<std::uint32_t> line_ends;  // end of each line in `text`
  std::optional<WalkListing> followed;   // listed after the lines, if any
};

// Turns a fetched page into its segments, in output order. An error fails
// the page as one that could not be fetched. Called from several workers at
// once, for different pages.
class PageShaper {
 public:
  virtual ~PageShaper() = default;
  // `marker` is the one the page was asked with.
  virtual platform::Status Shape(const WalkListing& listing, const std::string& marker,
                                 const zub::ListPage& page,
                                 std::vector<PageSegment>& segments) const = 0;
};

struct WalkOptions {
  int workers = 1;              // pages fetched at once
  std::int64_t limit = 0;       // 0: none; else stop after this many lines
  bool decode_objects = false;  // pages decode the facts of their objects
  // Bytes of pages held ahead of their turn (a page in flight when it fills
  // is still taken).
  std::size_t held_budget = kParallelHeldBudget;
};

// How a walk that wrote everything it had to ended.
struct WalkOutcome {
  bool limit_reached = false;
  std::int64_t total = 0;  // lines written
};

// Runs the walk from `root`; every worker is joined before it returns. The
// error of a page that fails (after its tries; their errors are logged as
// "get bucket failed" when its turn comes, as a serial walk logs them) is
// returned as internal::PageFailed once everything before it is written.
// An output error is returned as it is. With a limit, at most
// `options.workers` pages are fetched ahead of the one being written, so at
// most that many are asked for beyond those a serial walk asks for.
platform::Result<WalkOutcome> RunOrderedWalk(const zub::Client& client, const PageShaper& shaper,
                                             const WalkOptions& options, const WalkListing& root,
                                             const Environment& env);

}  // namespace kavrel::ops::internal
