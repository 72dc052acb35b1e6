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

// Uploads a local file to the key with the access-control value `acl` (sent
// as "x-zub-acl" by the request that creates the object), in up to 3 tries,
// each from the start of the file; multipart above one part, 4 workers,
// checksum on. Each failed try is logged ("upload object failed"); after the
// third the error is "Upload object failed".
platform::Status UploadFileWithTries(const zub::Client& client, const std::string& local_path,
                                     const std::string& key, const std::string& acl,
                                     const Environment& env = {});

// The same for a file the caller has opened (zub::LocalFile::Open): every
// try reads that one descriptor, never the path again.
platform::Status UploadFileWithTries(const zub::Client& client,
                                     const std::shared_ptr<const zub::LocalFile>& file,
                                     const std::string& key, const std::string& acl,
                                     const Environment& env = {});

}  // namespace kavrel::ops
