// Upload of a local file to the storage service, with tries of the whole
// upload.
#pragma once

#include <memory>
#include <string>

#include "ops/environment.h"
#include "platform/result.h"
#include "zub/client.h"

namespace kavrel::zub {
class LocalFile;
}

namespace kavrel::ops {

// Keeps the multipart upload of a staging that does not finish, so that a
// later staging of the same file continues it instead of starting anew.
class UploadCheckpoint {
 public:
  virtual ~UploadCheckpoint() = default;
  // The unfinished upload to continue; "" to start a new one.
  virtual std::string upload_id() const = 0;
  // A multipart upload of the file is about to receive parts. False when
  // it cannot be kept: it is then aborted like one without a checkpoint.
  virtual bool Remember(const std::string& upload_id) = 0;
  // The file is staged: nothing is left to continue.
  virtual void Forget() = 0;
};

// Uploads a local file to the key with the access-control value `acl` (sent
// as "x-zub-acl" by the request that creates the object), in up to 3 tries,
// each from the start of the file; multipart above one part, 4 workers,
// checksum on. Each failed try is logged ("upload object failed"); after the
// third the error is "Upload object failed". Tries and pauses run under
// env.pause_context: cancelling it stops the upload.
//
// A try that fails after its multipart upload was started aborts that
// upload on the service (AbortUnfinishedUpload) before the next try, so no
// failed try leaves parts behind; an abort that fails is logged as a
// warning ("abort multipart upload failed") and changes nothing else.
// With a `checkpoint` the upload is kept instead: the next try, and a later
// staging given the same checkpoint, continue it, sending only the parts
// the service does not hold.
platform::Status UploadFileWithTries(const zub::Client& client, const std::string& local_path,
                                     const std::string& key, const std::string& acl,
                                     const Environment& env = {},
                                     UploadCheckpoint* checkpoint = nullptr);

// The same for a file the caller has opened (zub::LocalFile::Open): every
// try reads that one descriptor, never the path again.
platform::Status UploadFileWithTries(const zub::Client& client,
                                     const std::shared_ptr<const zub::LocalFile>& file,
                                     const std::string& key, const std::string& acl,
                                     const Environment& env = {},
                                     UploadCheckpoint* checkpoint = nullptr);

// Aborts the unfinished multipart upload `upload_id` of `key` under a
// deadline of its own (env.try_timeout, at most 10 s), whatever has become
// of the caller's context. A failure is logged as a warning, not returned.
void AbortUnfinishedUpload(const zub::Client& client, const std::string& key,
                           const std::string& upload_id, const Environment& env);

}  // namespace kavrel::ops
