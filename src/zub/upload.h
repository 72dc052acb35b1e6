// The options of the upload of a local file under one key
// (Client::UploadFile): a file of at most one part goes up in a single
// request, a larger one as a multipart upload whose parts a pool of worker
// threads sends in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zub/multipart.h"
#include "zub/object.h"

namespace kavrel::zub {

struct MultiUploadOptions {
  // Headers of the request that creates the object.
  std::optional<InitiateMultipartUploadOptions> opt_ini;
  // Part size in MiB; 0 or less means automatic.
  std::int64_t part_size = 0;
  // Worker threads; less than 1 means 1.
  int thread_pool_size = 1;
  // Resume an unfinished multipart upload of the same key.
  bool check_point = false;
  // Skip the whole-file CRC-64 comparison.
  bool disable_checksum = false;
};

}  // namespace kavrel::zub
