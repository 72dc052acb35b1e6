// Progress events of an upload: started, data (one per part or per read),
// completed or failed, with byte counts.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/result.h"

namespace kavrel::zub {

enum class ProgressEventType : int {
  kProgressStartedEvent = 0,
  kProgressDataEvent = 1,
  kProgressCompletedEvent = 2,
  kProgressFailedEvent = 3,
};

struct ProgressEvent {
  ProgressEventType event_type = ProgressEventType::kProgressStartedEvent;
  std::int64_t rw_bytes = 0;        // bytes of this step
  std::int64_t consumed_bytes = 0;  // bytes so far
  std::int64_t total_bytes = 0;
  std::optional<platform::Error> err;  // failed events only
};

ProgressEvent NewProgressEvent(ProgressEventType type, std::int64_t rw, std::int64_t consumed,
                               std::int64_t total,
                               std::optional<platform::Error> err = std::nullopt);

// A hook for callers that want to follow an upload. Called from the thread
// that reads the body (or, for a multipart upload as a whole, the thread that
// called Upload).
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void ProgressChangedCallback(const ProgressEvent& event) = 0;
};

}  // namespace kavrel::zub
