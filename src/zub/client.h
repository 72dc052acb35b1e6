// The object storage client: one Client per bucket endpoint and its typed
// operations. Each returns the decoded outcome with the reply's status and
// headers, or an error from which ReplyOf gives the reply when one came.
//
// Thread-safety: after NewClient (and WithSleeper) a Client is only read, so
// several threads may call it at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/result.h"
#include "zub/list_page.h"
#include "zub/multipart.h"
#include "zub/object.h"
#include "zub/reader.h"
#include "zub/reply.h"
#include "zub/upload.h"
#include "zub/upload_parts.h"
#include "zub/url.h"

namespace kavrel::zub {

using platform::Context;

class Client;

namespace internal {
class Pipeline;
class ObjectService;
Pipeline& PipelineOf(const Client& client);
}  // namespace internal

// The bucket as a HEAD request finds it.
struct BucketInfo {
  kavrel::zub::Reply reply;
  // "X-Zub-Bucket-Arch": "PNS" for a hierarchical-namespace bucket.
  std::string arch;
};

// A finished upload of a file: the reply of its last request (the single
// put or the completion) and the object it made.
struct UploadResult {
  kavrel::zub::Reply reply;
  CompleteMultipartUploadResult object;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Pauses between attempts go through `sleeper`; tests inject their own.
  Client& WithSleeper(std::shared_ptr<platform::Sleeper> sleeper);

  // HEAD of the bucket.
  platform::Result<BucketInfo> HeadBucket(const Context& ctx) const;
  // One page of the listing, decoded into `page` (reused from page to page).
  platform::Result<kavrel::zub::Reply> ListObjects(const Context& ctx, const ListRequest& request,
                                                   ListPage& page) const;
  // HEAD of one object.
  platform::Result<kavrel::zub::Reply> HeadObject(const Context& ctx, const std::string& key) const;
  // Uploads the body's bytes in one request; retried (rewinding the body)
  // for network failures and server errors when the body can seek.
  platform::Result<kavrel::zub::Reply> PutObject(const Context& ctx, const std::string& key,
                                                 std::shared_ptr<Reader> body,
                                                 const ObjectPutOptions* options = nullptr) const;

  // The multipart requests.
  platform::Result<InitiateMultipartUploadResult> InitiateMultipartUpload(
      const Context& ctx, const std::string& key,
      const InitiateMultipartUploadOptions* options = nullptr) const;
  // Sends one part; the body is read once per attempt (attempts repeat only
  // when it can seek back).
  platform::Result<kavrel::zub::Reply> UploadPart(
      const Context& ctx, const std::string& key, const std::string& upload_id, int part_number,
      std::shared_ptr<Reader> body, const ObjectUploadPartOptions* options = nullptr) const;
  platform::Result<CompleteMultipartUploadResult> CompleteMultipartUpload(
      const Context& ctx, const std::string& key, const std::string& upload_id,
      const CompleteMultipartUploadOptions& options) const;
  // One page of the parts the service holds for an unfinished upload.
  platform::Result<ObjectListPartsResult> ListParts(
      const Context& ctx, const std::string& key, const std::string& upload_id,
      const ObjectListPartsOptions* options = nullptr) const;
  // Aborts an unfinished upload: the service drops the parts it holds.
  // Retried like the other multipart requests; the deadline is `ctx`'s.
  platform::Result<kavrel::zub::Reply> AbortMultipartUpload(const Context& ctx,
                                                            const std::string& key,
                                                            const std::string& upload_id) const;

  // The upload of a local file: one request for a file of at most one part,
  // otherwise a multipart upload by a pool of worker threads (resuming an
  // unfinished one when asked), verified against the service's CRC-64 of
  // the whole object. The file opened once by the caller: its size, its
  // checksum and every part are read from that descriptor. A failed call
  // says in `leftovers` (when given) which multipart upload it left open.
  platform::Result<UploadResult> UploadFile(const Context& ctx, const std::string& key,
                                            const std::shared_ptr<const LocalFile>& file,
                                            const MultiUploadOptions& options,
                                            UploadLeftovers* leftovers = nullptr) const;
  // The same for a path, opened here.
  platform::Result<UploadResult> UploadFile(const Context& ctx, const std::string& key,
                                            const std::string& path,
                                            const MultiUploadOptions& options,
                                            UploadLeftovers* leftovers = nullptr) const;

 private:
  friend std::unique_ptr<Client> NewClient(std::optional<URL> bucket_url,
                                           std::shared_ptr<platform::HttpTransport> transport);
  friend internal::Pipeline& internal::PipelineOf(const Client& client);
  Client(std::optional<URL> bucket_url, std::shared_ptr<platform::HttpTransport> transport);

  std::unique_ptr<internal::Pipeline> pipeline_;
  std::unique_ptr<internal::ObjectService> object_;
};

// A client of the bucket at `bucket_url` whose requests go through
// `transport` (the signing transport in the program; a plain one when null).
// Sends nothing.
std::unique_ptr<Client> NewClient(std::optional<URL> bucket_url,
                                  std::shared_ptr<platform::HttpTransport> transport = nullptr);

}  // namespace kavrel::zub
