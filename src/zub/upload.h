// The options of the upload of a local file under one key
// (Client::UploadFile): a file of at most one part goes up in a single
// request, a larger one as a multipart upload whose parts a pool of worker
// threads sends in parallel.
#pragma once

#include <cstdint>
#include <functional>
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
  // Continue this unfinished multipart upload of the key (the id an earlier
  // upload left open): the parts the service holds that match the file are
  // not sent again. When the service no longer has it, or its parts do not
  // match the file, a new upload is started instead.
  std::string resume_upload_id;
  // Called on the calling thread with the id of the multipart upload about
  // to receive parts (started or continued), before any part is sent.
  std::function<void(const std::string& upload_id)> upload_started;
};

// The multipart uploads a failed UploadFile leaves unfinished on the
// service; the caller aborts them (Client::AbortMultipartUpload) or keeps
// them to continue later.
struct UploadLeftovers {
  // The upload the call started or continued, when the call failed after
  // that ("" otherwise). It may have been completed after all when the
  // completion's reply was lost or judged wrong.
  std::string open_upload_id;
  // The upload named by resume_upload_id when it was not used because its
  // parts do not match the file; the service still holds it.
  std::string unused_upload_id;
};

}  // namespace kavrel::zub
