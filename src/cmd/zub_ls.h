// `zub ls`: probes the bucket and lists it, with the level-by-level scan for
// hierarchical-namespace buckets and the paged listing for the others.
#pragma once

#include "platform/result.h"
#include "session/session.h"
#include "util/data.h"
#include "util/zub_util.h"

namespace kavrel::cmd {

class ListZubObjectsOp {
 public:
  // Prints on the session's console and builds its client from it.
  ListZubObjectsOp(session::Session& session, util::ListZubObjectsArgs& args);

  // Fails when an expression does not compile (nothing is sent), the probe
  // fails or the output breaks. A page that cannot be fetched (or walked on)
  // is named in one line on standard error, and then ends the process
  // through the fatal record.
  platform::Status Run();

 private:
  session::Session& session_;
  util::ListZubObjectsArgs& args_;
  util::ZubOpHooks hooks_;
};

// `zub ls`.
platform::Status RunZubLs(session::Session& session, util::ListZubObjectsArgs args);

}  // namespace kavrel::cmd
