// The scan of a hierarchical-namespace bucket, one level per request.
//
// Entries are written to Environment::out one per line, one write per entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/environment.h"
#include "ops/listing.h"
#include "platform/result.h"
#include "zub/client.h"

namespace kavrel::ops {

// Longest key the storage service keeps. No grouped prefix of a real bucket is
// longer, so no real tree is deeper than this many levels.
inline constexpr std::size_t kMaxKeyBytes = 1024;

// Number of entries a hierarchical scan has printed; shared by all levels.
struct ScanResult {
  std::int64_t scan_count = 0;
};

// The scan: one level at a time (always with delimiter "/"), objects of a
// page before its grouped prefixes, and with `recursive` each grouped prefix
// followed by its whole subtree. One write per entry. Errors as for
// ListObjects.
platform::Status ScanTree(const zub::Client& client, const ListRequest& request,
                          const Environment& env = {});

}  // namespace kavrel::ops
