// Option records of the object requests: the headers of a single-request
// upload and of the request that starts a multipart upload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "zub/request_fields.h"
#include "zub/url.h"
#include "zub/reader.h"

namespace kavrel::zub {

// Receives the progress events of an upload body (defined with the upload
// body wrapper).
class ProgressListener;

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
  std::string XZubSSECustomerAlgo;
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
  std::optional<URL> innerSwitchURL;  // replaces the bucket's endpoint; never a header

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

// A private copy: always with both embedded records (empty when the source
// lacks them) and its own header sets.
ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt);

}  // namespace kavrel::zub
