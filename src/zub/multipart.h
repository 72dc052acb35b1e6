// The multipart requests of the object storage client: start an upload, send
// one numbered part, complete the upload with its part list, and list the
// unfinished uploads and the parts the service already holds. Records here
// are plain values; the requests themselves are members of ObjectService.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/result.h"
#include "zub/bucket.h"
#include "zub/request_fields.h"
#include "zub/xml.h"
#include "zub/object.h"
#include "zub/progress.h"

namespace kavrel::zub {

// Headers of the request that creates the object.
struct InitiateMultipartUploadOptions final : HeaderSource {
  std::optional<kavrel::zub::ACLHeaderOptions> ACLHeaderOptions;
  std::optional<kavrel::zub::ObjectPutHeaderOptions> ObjectPutHeaderOptions;

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

struct InitiateMultipartUploadResult final : XmlUnmarshaler {
  std::string Bucket;
  std::string Key;
  std::string UploadID;  // "UploadId"

  std::string_view XMLName() const override { return "InitiateMultipartUploadResult"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override;
};

struct ObjectUploadPartOptions final : HeaderSource {
  std::string Expect;
  std::string XZubContentSHA1;
  std::int64_t ContentLength = 0;
  std::string ContentMD5;
  std::string XZubSSECustomerAlgo;
  std::string XZubSSECustomerKey;
  std::string XZubSSECustomerKeyMD5;
  int XZubTrafficLimit = 0;
  std::optional<platform::HttpHeaders> XOptionHeader;
  std::shared_ptr<ProgressListener> Listener;  // not a header
  std::optional<URL> innerSwitchURL;           // replaces BaseURL.BucketURL; not a header

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

// The completion request: its part list is the XML body, its XOptionHeader
// entries are headers (never XML, never query).
struct CompleteMultipartUploadOptions final : HeaderSource, XmlMarshaler {
  std::vector<Object> Parts;
  std::optional<platform::HttpHeaders> XOptionHeader;

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
  platform::Status MarshalXML(pugi::xml_document& doc) const override;
};

struct CompleteMultipartUploadResult final : XmlUnmarshaler {
  std::string Location;
  std::string Bucket;
  std::string Key;
  std::string ETag;

  std::string_view XMLName() const override { return "CompleteMultipartUploadResult"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override;
};

using Initiator = Owner;

struct ObjectListPartsOptions final : QuerySource {
  std::string EncodingType;      // "encoding-type"
  std::string MaxParts;          // "max-parts"
  std::string PartNumberMarker;  // "part-number-marker"

  platform::Status EncodeQuery(QueryEncoder& query) const override;
};

struct ObjectListPartsResult final : XmlUnmarshaler {
  std::string Bucket;
  std::string EncodingType;  // "Encoding-type"
  std::string Key;
  std::string UploadID;  // "UploadId"
  std::optional<kavrel::zub::Initiator> Initiator;
  std::optional<kavrel::zub::Owner> Owner;
  std::string StorageClass;
  std::string PartNumberMarker;
  std::string NextPartNumberMarker;
  std::string MaxParts;
  bool IsTruncated = false;
  std::vector<Object> Parts;

  std::string_view XMLName() const override { return "ListPartsResult"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override;
};

struct ObjectListUploadsOptions final : QuerySource {
  std::string Delimiter;
  std::string EncodingType;
  std::string Prefix;
  int MaxUploads = 0;
  std::string KeyMarker;
  std::string UploadIdMarker;

  platform::Status EncodeQuery(QueryEncoder& query) const override;
};

struct ListUploadsResultUpload {
  std::string Key;
  std::string UploadID;  // "UploadId"
  std::string StorageClass;
  std::optional<kavrel::zub::Initiator> Initiator;
  std::optional<kavrel::zub::Owner> Owner;
  std::string Initiated;

  platform::Status UnmarshalXML(const pugi::xml_node& node);
};

struct ObjectListUploadsResult final : XmlUnmarshaler {
  std::string Bucket;
  std::string EncodingType;  // "Encoding-Type"
  std::string KeyMarker;
  std::string UploadIdMarker;
  std::string NextKeyMarker;
  std::string NextUploadIdMarker;
  std::string MaxUploads;
  bool IsTruncated = false;
  std::string Prefix;
  std::string Delimiter;
  std::vector<ListUploadsResultUpload> Upload;
  std::vector<std::string> CommonPrefixes;

  std::string_view XMLName() const override { return "ListMultipartUploadsResult"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override;
};

// Part records in ascending part-number order (stable).
void sortObjectList(std::vector<Object>& parts);

// The headers a completion request repeats from the start options: every
// header they produce whose lower-cased name begins with "x-zub-", under its
// canonical name. No options give no set.
platform::Result<std::optional<platform::HttpHeaders>> deliverInitOptions(
    const InitiateMultipartUploadOptions* opt);

// Pattern-based readers for replies that are not well-formed XML.
platform::Status UnmarshalInitMultiUploadResult(std::string_view body,
                                                InitiateMultipartUploadResult& result);
platform::Status UnmarshalCompleteMultiUploadResult(std::string_view body,
                                                    CompleteMultipartUploadResult& result);

// The replies of the start and the completion requests as the requests judge
// them. Start: XML, or the pattern-based reading when the body is not
// well-formed; an empty body leaves the record empty. Completion (status 200):
// the same fallback, and a reply without an ETag is an error that shows the
// body's bytes.
platform::Status decodeInitiateMultipartUploadReply(std::string_view body,
                                                    InitiateMultipartUploadResult& result);
platform::Status decodeCompleteMultipartUploadReply(std::string_view body,
                                                    CompleteMultipartUploadResult& result);

// "[60 69 114 ...]": bytes as decimal numbers in brackets.
std::string byteListText(std::string_view bytes);

}  // namespace kavrel::zub
