// What the bucket content operations wait on and write to. The program uses
// the defaults; tests replace them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "ops/output.h"
#include "platform/clock.h"
#include "platform/context.h"

namespace kavrel::zub {
class ProgressListener;
}

namespace kavrel::ops {

struct Environment {
  std::shared_ptr<ListingOutput> out = StdoutListing();
  std::shared_ptr<platform::Sleeper> sleeper = platform::RealSleeper();
  // Deadline of each try of a list page or an object probe.
  std::chrono::nanoseconds try_timeout = std::chrono::seconds(60);
  // Pause after each failed try, and what can cut it short (never, by
  // default); a pause cut short ends the tries with the context's error.
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(1);
  platform::Context pause_context = platform::Context::Background();
  // Part size of UploadFileWithTries in MiB; 0 (the program's value) sizes
  // parts automatically.
  std::int64_t upload_part_size = 0;
  // Follows each try of UploadFileWithTries (none by default); called from
  // the uploading threads.
  std::shared_ptr<zub::ProgressListener> upload_listener;
};

}  // namespace kavrel::ops
