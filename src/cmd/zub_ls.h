// `zub ls`: probes the bucket and lists it, with the level-by-level scan for
// hierarchical-namespace buckets and the paged listing for the others.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>

#include "ops/environment.h"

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
};

// The record as a structured log value, members named as the fields.
nlohmann::ordered_json ToLogValue(const ListZubObjectsArgs& args);

class ListZubObjectsOp {
 public:
  explicit ListZubObjectsOp(ListZubObjectsArgs& args);

  // Returns the exit status: 0 after the listing, 1 when an expression does
  // not compile (nothing is sent), the probe fails or the output breaks. A
  // page that cannot be fetched (or walked on) is named in one line on
  // standard error, and then ends the process through the fatal record
  // "list objects error".
  int Run();

  // Hooks for in-process tests.
  void SetOutputs(std::ostream& out, std::ostream& err) {
    out_ = &out;
    err_ = &err;
  }
  ops::Environment& environment() { return env_; }

 private:
  ListZubObjectsArgs& args_;
  std::ostream* out_;
  std::ostream* err_;
  ops::Environment env_;
};

// Handler body of `zub ls`; returns the exit status.
int RunZubLs(ListZubObjectsArgs args);

}  // namespace kavrel::cmd
