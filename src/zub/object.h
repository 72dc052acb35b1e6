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

  // Multipart requests and the multipart upload are declared below by their
  // own units.

  Client* client() const { return client_; }

 private:
  Client* client_;
};

}  // namespace kavrel::zub
