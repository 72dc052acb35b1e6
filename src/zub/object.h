// Object operations of the storage client: probe, single-request upload and
// the option records that become upload headers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "zub/client.h"
#include "zub/reader.h"

namespace kavrel::zub {

// Receives the progress events of an upload body (defined with the upload
// body wrapper).
class ProgressListener;

// Records of the multipart requests (multipart.h) and the upload (upload.h).
struct InitiateMultipartUploadOptions;
struct InitiateMultipartUploadResult;
struct ObjectUploadPartOptions;
struct CompleteMultipartUploadOptions;
struct CompleteMultipartUploadResult;
struct ObjectListPartsOptions;
struct ObjectListPartsResult;
struct ObjectListUploadsOptions;
struct ObjectListUploadsResult;
struct MultiUploadOptions;
struct Chunk;
class LocalFile;

// The request path of an object: "/" and the key with every byte outside
// letters, digits and "-_.~!'()*" percent-encoded ("/" included).
std::string objectPath(std::string_view key);

struct ObjectHeadOptions final : HeaderSource {
  std::string IfModifiedSince;
  std::string XZubSSECustomerAglo;
  std::string XZubSSECustomerKey;
  std::string XZubSSECustomerKeyMD5;
  std::optional<platform::HttpHeaders> XOptionHeader;

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

struct ACLHeaderOptions final : HeaderSource {
  std::string XZubACL;
  std::string XZubGrantRead;
  std::string XZubGrantWrite;
  std::string XZubGrantFullControl;
  std::string XZubGrantReadACP;
  std::string XZubGrantWriteACP;

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

struct ObjectPutHeaderOptions final : HeaderSource {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentType;
  std::string ContentMD5;
  std::int64_t ContentLength = 0;
  std::string ContentLanguage;
  std::string Expect;
  std::string Expires;
  std::string XZubContentSHA1;
  std::optional<platform::HttpHeaders> XZubMetaXXX;
  std::string XZubStorageClass;
  std::string XZubServerSideEncryption;
  std::string XZubSSECustomerAglo;
  std::string XZubSSECustomerKey;
  std::string XZubSSECustomerKeyMD5;
  std::optional<platform::HttpHeaders> XOptionHeader;
  int XZubTrafficLimit = 0;
  std::shared_ptr<ProgressListener> Listener;  // not a header

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

struct ObjectPutOptions final : HeaderSource {
  std::optional<kavrel::zub::ACLHeaderOptions> ACLHeaderOptions;
  std::optional<kavrel::zub::ObjectPutHeaderOptions> ObjectPutHeaderOptions;
  std::optional<URL> innerSwitchURL;  // replaces BaseURL.BucketURL; never a header

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

// A private copy: always with both embedded records (empty when the source
// lacks them) and its own header sets.
ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt);

class ObjectService {
 public:
  explicit ObjectService(Client* client) : client_(client) {}

  // HEAD of one object; at most one version id ("wrong params" otherwise).
  CallResult Head(const Context& ctx, const std::string& key, const ObjectHeadOptions* opt,
                  const std::vector<std::string>& versionId = {}) const;
  // Uploads the reader's bytes in one request; retried (rewinding the reader)
  // for network failures and server errors when the reader can seek.
  CallResult Put(const Context& ctx, const std::string& key, std::shared_ptr<Reader> reader,
                 const ObjectPutOptions* opt) const;
  // Put of a local file, opened anew for each of up to 3 tries.
  CallResult PutFromFile(const Context& ctx, const std::string& key, const std::string& path,
                         const ObjectPutOptions* opt) const;
  // Put of the first size() bytes of an opened file, in up to 3 tries, each
  // read from the start of that one descriptor.
  CallResult PutFromLocalFile(const Context& ctx, const std::string& key,
                              const std::shared_ptr<const LocalFile>& file,
                              const ObjectPutOptions* opt) const;

  // Multipart requests (multipart.cpp).
  // Starts a multipart upload; `result` carries its upload id.
  CallResult InitiateMultipartUpload(const Context& ctx, const std::string& key,
                                     const InitiateMultipartUploadOptions* opt,
                                     InitiateMultipartUploadResult& result) const;
  // Sends one part; the reader is read once per attempt (attempts repeat only
  // when it can seek back).
  CallResult UploadPart(const Context& ctx, const std::string& key, const std::string& uploadID,
                        int partNumber, std::shared_ptr<Reader> reader,
                        const ObjectUploadPartOptions* opt) const;
  CallResult CompleteMultipartUpload(const Context& ctx, const std::string& key,
                                     const std::string& uploadID,
                                     const CompleteMultipartUploadOptions& opt,
                                     CompleteMultipartUploadResult& result) const;
  CallResult ListParts(const Context& ctx, const std::string& key, const std::string& uploadID,
                       const ObjectListPartsOptions* opt, ObjectListPartsResult& result) const;
  CallResult ListUploads(const Context& ctx, const ObjectListUploadsOptions* opt,
                         ObjectListUploadsResult& result) const;

  // The upload of a local file (upload.cpp): one request for a file of at
  // most one part, otherwise a multipart upload by a pool of worker threads,
  // verified against the service's CRC-64 of the whole object.
  CallResult Upload(const Context& ctx, const std::string& key, const std::string& filePath,
                    const MultiUploadOptions* opt, CompleteMultipartUploadResult& result) const;
  // The same for a file opened once by the caller: its size, its checksum
  // and every part are read from that descriptor.
  CallResult Upload(const Context& ctx, const std::string& key,
                    const std::shared_ptr<const LocalFile>& file, const MultiUploadOptions* opt,
                    CompleteMultipartUploadResult& result) const;
  // Resumption: the id of an unfinished upload of `key` ("" when none), and
  // the check that marks the chunks the service already holds.
  platform::Result<std::string> getResumableUploadID(const Context& ctx,
                                                     const std::string& key) const;
  platform::Status checkUploadedParts(const Context& ctx, const std::string& key,
                                      const std::string& uploadID, const std::string& filePath,
                                      std::vector<Chunk>& chunks, int partNum) const;
  platform::Status checkUploadedParts(const Context& ctx, const std::string& key,
                                      const std::string& uploadID, const LocalFile& file,
                                      std::vector<Chunk>& chunks, int partNum) const;

  Client* client() const { return client_; }

 private:
  // Points `options` at the alternative host for the next try after `failed`
  // when host switching is on and no reply carried a request id.
  void switchHostAfter(const CallResult& failed, ObjectPutOptions& options) const;

  Client* client_;
};

}  // namespace kavrel::zub
