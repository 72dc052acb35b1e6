// The object requests behind Client's object operations, private to this
// package. One class, defined in three files by concern:
//   object.cpp     probe and single-request puts (of a stream, of an opened
//                  file);
//   multipart.cpp  the multipart requests;
//   upload.cpp     the upload of a local file, its worker threads and the
//                  resumption of an unfinished multipart upload.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zub/internal/pipeline.h"
#include "zub/multipart.h"
#include "zub/object.h"
#include "zub/reader.h"
#include "zub/upload.h"
#include "zub/upload_parts.h"

namespace kavrel::zub::internal {

// The request path of an object: "/" and the key with every byte outside
// letters, digits and "-_.~!'()*" percent-encoded ("/" included).
std::string ObjectPath(std::string_view key);

class ObjectService {
 public:
  explicit ObjectService(const Pipeline& pipeline) : pipeline_(pipeline) {}

  const Pipeline& pipeline() const { return pipeline_; }

  // object.cpp
  CallResult Head(const Context& ctx, const std::string& key) const;
  // Uploads the reader's bytes in one request; retried (rewinding the reader)
  // for network failures and server errors when the reader can seek.
  CallResult Put(const Context& ctx, const std::string& key, std::shared_ptr<Reader> reader,
                 const ObjectPutOptions* opt) const;
  // Put of the first size() bytes of an opened file, in up to 3 tries, each
  // read from the start of that one descriptor.
  CallResult PutFromLocalFile(const Context& ctx, const std::string& key,
                              const std::shared_ptr<const LocalFile>& file,
                              const ObjectPutOptions* opt) const;

  // multipart.cpp
  // Starts a multipart upload; `result` carries its upload id.
  CallResult InitiateMultipartUpload(const Context& ctx, const std::string& key,
                                     const InitiateMultipartUploadOptions* opt,
                                     InitiateMultipartUploadResult& result) const;
  CallResult UploadPart(const Context& ctx, const std::string& key, const std::string& upload_id,
                        int part_number, std::shared_ptr<Reader> reader,
                        const ObjectUploadPartOptions* opt) const;
  CallResult CompleteMultipartUpload(const Context& ctx, const std::string& key,
                                     const std::string& upload_id,
                                     const CompleteMultipartUploadOptions& opt,
                                     CompleteMultipartUploadResult& result) const;
  CallResult ListParts(const Context& ctx, const std::string& key, const std::string& upload_id,
                       const ObjectListPartsOptions* opt, ObjectListPartsResult& result) const;
  CallResult ListUploads(const Context& ctx, const ObjectListUploadsOptions* opt,
                         ObjectListUploadsResult& result) const;
  CallResult AbortMultipartUpload(const Context& ctx, const std::string& key,
                                  const std::string& upload_id) const;

  // upload.cpp
  // `leftovers` (never null) learns the upload a failure leaves open.
  CallResult Upload(const Context& ctx, const std::string& key,
                    const std::shared_ptr<const LocalFile>& file, const MultiUploadOptions& opt,
                    CompleteMultipartUploadResult& result, UploadLeftovers& leftovers) const;
  // Resumption: the id of an unfinished upload of `key` ("" when none), and
  // the check that marks the chunks the service already holds.
  platform::Result<std::string> GetResumableUploadId(const Context& ctx,
                                                     const std::string& key) const;
  platform::Status CheckUploadedParts(const Context& ctx, const std::string& key,
                                      const std::string& upload_id, const LocalFile& file,
                                      std::vector<Chunk>& chunks, int part_count) const;

  // Points `options` at the alternative host for the next try after `failed`
  // when host switching is on and no reply carried a request id.
  void SwitchHostAfter(const CallResult& failed, std::optional<URL>& endpoint) const;

 private:
  // A file of at most one part: one put, `result` made from its reply.
  CallResult UploadSinglePart(const Context& ctx, const std::string& key,
                              const std::shared_ptr<const LocalFile>& file,
                              const MultiUploadOptions& opt,
                              CompleteMultipartUploadResult& result) const;
  // The upload id: an unfinished upload's when asked to resume and its parts
  // check out (marking them done in `chunks`), otherwise a new one's. An
  // upload named by the options whose parts do not match goes to
  // `leftovers.unused_upload_id`.
  platform::Result<std::string> StartOrResume(const Context& ctx, const std::string& key,
                                              const LocalFile& file, const MultiUploadOptions& opt,
                                              std::vector<Chunk>& chunks,
                                              UploadLeftovers& leftovers) const;
  // The parts sent by the worker threads, then the completion.
  CallResult UploadMultipart(const Context& ctx, const std::string& key,
                             const std::shared_ptr<const LocalFile>& file,
                             const MultiUploadOptions& opt, std::vector<Chunk>& chunks,
                             std::int64_t size, std::optional<std::uint64_t> local_crc,
                             CompleteMultipartUploadResult& result,
                             UploadLeftovers& leftovers) const;
  // The completion request and the comparison of the whole object's CRC-64
  // (when `local_crc` is given) with the service's.
  CallResult CompleteAndVerify(const std::string& key, const std::string& upload_id,
                               const CompleteMultipartUploadOptions& options,
                               std::optional<std::uint64_t> local_crc,
                               CompleteMultipartUploadResult& result) const;

  const Pipeline& pipeline_;
};

// One part to send.
struct PartJob {
  std::string key;
  std::string upload_id;
  std::shared_ptr<const LocalFile> file;
  int attempts = 3;
  kavrel::zub::Chunk chunk;
  ObjectUploadPartOptions options;  // this part's own options
};

// One part's outcome.
struct PartOutcome {
  int part_number = 0;
  std::shared_ptr<Response> resp;
  std::optional<platform::Error> err;
};

// Capacities of the two queues of a multipart upload.
inline constexpr std::size_t kJobQueueCapacity = 100;
inline constexpr std::size_t kResultQueueCapacity = 10000;

// The body of one worker thread: sends each job taken from `jobs` (up to its
// attempts, each with a new reader of its part) and reports exactly one
// outcome per job, until `jobs` is closed and empty.
void RunPartWorker(const Context& ctx, const ObjectService& object, BoundedQueue<PartJob>& jobs,
                   BoundedQueue<PartOutcome>& outcomes);

}  // namespace kavrel::zub::internal
