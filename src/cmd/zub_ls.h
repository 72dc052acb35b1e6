// `zub ls`: probes the bucket and lists it, with the level-by-level scan for
// hierarchical-namespace buckets and the paged listing for the others.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "util/data.h"
#include "util/zub_util.h"

namespace kavrel::cmd {

class ListZubObjectsOp {
 public:
  explicit ListZubObjectsOp(util::ListZubObjectsArgs& args);

  // Returns the exit status: 0 after the listing, 1 when an expression does
  // not compile (nothing is sent), the probe fails or the output breaks. A
  // page that cannot be fetched (or walked on) is named in one line on
  // standard error, and then ends the process through the fatal record.
  int Run();

  // Hooks for in-process tests.
  void SetOutputs(std::ostream& out, std::ostream& err) {
    out_ = &out;
    err_ = &err;
  }
  util::ZubOpHooks& hooks() { return hooks_; }

 private:
  util::ListZubObjectsArgs& args_;
  std::ostream* out_;
  std::ostream* err_;
  util::ZubOpHooks hooks_;
};

// Handler body of `zub ls`; returns the exit status.
int RunZubLs(util::ListZubObjectsArgs args);

}  // namespace kavrel::cmd
