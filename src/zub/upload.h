// The upload of a local file under one key (ObjectService::Upload): a file
// of at most one part goes up in a single request, a larger one as a
// multipart upload whose parts a pool of worker threads sends in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zub/client.h"
#include "zub/multipart.h"
#include "zub/object.h"
#include "zub/upload_parts.h"

namespace kavrel::zub {

struct MultiUploadOptions {
  // Headers of the request that creates the object.
  std::optional<InitiateMultipartUploadOptions> OptIni;
  // Part size in MiB; 0 or less means automatic.
  std::int64_t PartSize = 0;
  // Worker threads; less than 1 means 1.
  int ThreadPoolSize = 1;
  // Resume an unfinished multipart upload of the same key.
  bool CheckPoint = false;
  // Skip the whole-file CRC-64 comparison.
  bool DisableChecksum = false;
};

// One part to send.
struct Jobs {
  std::string Name;
  std::string UploadId;
  std::shared_ptr<const LocalFile> File;
  int RetryTimes = 3;
  kavrel::zub::Chunk Chunk;
  ObjectUploadPartOptions Opt;  // this part's own options
};

// One part's outcome.
struct Results {
  int PartNumber = 0;
  std::shared_ptr<Response> Resp;
  std::optional<platform::Error> err;
};

// Capacities of the two queues of a multipart upload.
inline constexpr std::size_t kJobQueueCapacity = 100;
inline constexpr std::size_t kResultQueueCapacity = 10000;

// The body of one worker thread: sends each job taken from `jobs` (up to its
// RetryTimes attempts, each with a new reader of its part) and reports exactly one
// result per job, until `jobs` is closed and empty.
void worker(const Context& ctx, const ObjectService& object, boundedQueue<Jobs>& jobs,
            boundedQueue<Results>& results);

}  // namespace kavrel::zub
