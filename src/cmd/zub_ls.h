// `zub ls`: probes the bucket and lists it, with the level-by-level scan for
// hierarchical-namespace buckets and the paged listing for the others.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "ops/environment.h"
#include "ops/listing.h"
#include "platform/result.h"
#include "session/session.h"

namespace kavrel::cmd {

// Arguments of `zub ls`.
struct ListZubObjectsArgs {
  std::string bucket;
  std::string region;
  std::string prefix;      // list only keys that begin with it; empty: all
  bool recursive = false;  // false: one level below prefix (delimiter "/")
  std::int64_t limit = 0;  // 0: no limit; else stop after this many entries
  std::string include;     // RE2 expression an entry must match; empty: none
  std::string exclude;     // RE2 expression an entry must not match; empty: none
  // How entries are written; not part of the log record.
  ops::ListFormat format = ops::ListFormat::kLines;
  // Listing requests in flight at most (1 to ops::kMaxParallelListings); not
  // part of the log record.
  std::int64_t parallel = 1;
};

// The record as a structured log value, members named as the fields (but
// `format`).
nlohmann::ordered_json ToLogValue(const ListZubObjectsArgs& args);

class ListZubObjectsOp {
 public:
  // Builds its client from the session and pauses between tries through the
  // session's sleeper; the listing goes to standard output.
  ListZubObjectsOp(session::Session& session, ListZubObjectsArgs& args);

  // Fails when --parallel is out of range or an expression does not compile
  // (nothing is sent), the probe
  // fails or the output breaks. A page that cannot be fetched (or walked on)
  // fails with a line for standard error and the fatal record "list objects
  // error" (FatalAfterShown), which ends the process.
  platform::Status Run();

 private:
  session::Session& session_;
  ListZubObjectsArgs& args_;
  ops::Environment env_;
};

// `zub ls`.
platform::Status RunZubLs(session::Session& session, ListZubObjectsArgs args);

}  // namespace kavrel::cmd
