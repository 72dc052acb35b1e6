// Listings with several requests in flight: the hierarchical scan walks many
// directories at once, and the flat recursive listing splits the key space
// under its prefix by the first-level grouped prefixes and lists the parts at
// once. Each writes exactly what its one-request-at-a-time form writes, in
// the same order, ends the same way at a limit or a page that fails, and
// logs the same records.
#pragma once

#include <cstddef>

#include "ops/environment.h"
#include "ops/listing.h"
#include "platform/result.h"
#include "zub/client.h"

namespace kavrel::ops {

// Most listing requests a walk may keep in flight.
inline constexpr int kMaxParallelListings = 64;

// Bytes of pages fetched ahead of their turn a walk holds at most; beyond
// it, fetching waits for the output to catch up.
inline constexpr std::size_t kParallelHeldBudget = std::size_t{16} << 20;

struct ParallelOptions {
  int requests = 1;  // in flight at most; 1 (or less): the serial walk
  std::size_t held_budget = kParallelHeldBudget;
};

// ScanTree, with up to `options.requests` directories' pages fetched at once
// when recursive (a single level is walked as ScanTree walks it).
platform::Status ScanTreeInParallel(const zub::Client& client, const ListRequest& request,
                                    const ParallelOptions& options, const Environment& env = {});

// ListObjects, with the parts of the key space listed at once when
// recursive (a single level is listed as ListObjects lists it).
platform::Status ListObjectsInParallel(const zub::Client& client, const ListRequest& request,
                                       const ParallelOptions& options, const Environment& env = {});

}  // namespace kavrel::ops
