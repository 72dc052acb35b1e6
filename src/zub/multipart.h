// The multipart requests of the object storage client: start an upload, send
// one numbered part, complete the upload with its part list or abort it, and list the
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
#include "zub/object.h"
#include "zub/progress.h"
#include "zub/request_fields.h"
#include "zub/xml.h"

namespace kavrel::zub {

// Headers of the request that creates the object.
struct InitiateMultipartUploadOptions final : HeaderSource {
  std::optional<kavrel::zub::ACLHeaderOptions> acl_header_options;
  std::optional<kavrel::zub::ObjectPutHeaderOptions> object_put_header_options;

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

struct InitiateMultipartUploadResult final : XmlUnmarshaler {
  std::string bucket;
  std::string key;
  std::string upload_id;  // "UploadId"

  std::string_view XMLName() const override { return "InitiateMultipartUploadResult"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override;
};

struct ObjectUploadPartOptions final : HeaderSource {
  std::string expect;
  std::string x_zub_content_sha1;
  std::int64_t content_length = 0;
  std::string content_md5;
  std::string x_zub_sse_customer_algo;
  std::string x_zub_sse_customer_key;
  std::string x_zub_sse_customer_key_md5;
  int x_zub_traffic_limit = 0;
  std::optional<platform::HttpHeaders> x_option_header;
  std::shared_ptr<ProgressListener> listener;  // not a header
  std::optional<URL> inner_switch_url;         // replaces BaseURL.BucketURL; not a header

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

// The completion request: its part list is the XML body, its XOptionHeader
// entries are headers (never XML, never query).
struct CompleteMultipartUploadOptions final : HeaderSource, XmlMarshaler {
  std::vector<Object> parts;
  std::optional<platform::HttpHeaders> x_option_header;

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
  platform::Status MarshalXML(pugi::xml_document& doc) const override;
};

struct CompleteMultipartUploadResult final : XmlUnmarshaler {
  std::string location;
  std::string bucket;
  std::string key;
  std::string etag;

  std::string_view XMLName() const override { return "CompleteMultipartUploadResult"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override;
};

using Initiator = Owner;

struct ObjectListPartsOptions final : QuerySource {
  std::string encoding_type;       // "encoding-type"
  std::string max_parts;           // "max-parts"
  std::string part_number_marker;  // "part-number-marker"

  platform::Status EncodeQuery(QueryEncoder& query) const override;
};

struct ObjectListPartsResult final : XmlUnmarshaler {
  std::string bucket;
  std::string encoding_type;  // "Encoding-type"
  std::string key;
  std::string upload_id;  // "UploadId"
  std::optional<kavrel::zub::Initiator> initiator;
  std::optional<kavrel::zub::Owner> owner;
  std::string storage_class;
  std::string part_number_marker;
  std::string next_part_number_marker;
  std::string max_parts;
  bool is_truncated = false;
  std::vector<Object> parts;

  std::string_view XMLName() const override { return "ListPartsResult"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override;
};

struct ObjectListUploadsOptions final : QuerySource {
  std::string delimiter;
  std::string encoding_type;
  std::string prefix;
  int max_uploads = 0;
  std::string key_marker;
  std::string upload_id_marker;

  platform::Status EncodeQuery(QueryEncoder& query) const override;
};

struct ListUploadsResultUpload {
  std::string key;
  std::string upload_id;  // "UploadId"
  std::string storage_class;
  std::optional<kavrel::zub::Initiator> initiator;
  std::optional<kavrel::zub::Owner> owner;
  std::string initiated;

  platform::Status UnmarshalXML(const pugi::xml_node& node);
};

struct ObjectListUploadsResult final : XmlUnmarshaler {
  std::string bucket;
  std::string encoding_type;  // "Encoding-Type"
  std::string key_marker;
  std::string upload_id_marker;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  std::string max_uploads;
  bool is_truncated = false;
  std::string prefix;
  std::string delimiter;
  std::vector<ListUploadsResultUpload> uploads;  // "Upload" elements
  std::vector<std::string> common_prefixes;

  std::string_view XMLName() const override { return "ListMultipartUploadsResult"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override;
};

// Part records in ascending part-number order (stable).
void SortObjectList(std::vector<Object>& parts);

// The headers a completion request repeats from the start options: every
// header they produce whose lower-cased name begins with "x-zub-", under its
// canonical name. No options give no set.
platform::Result<std::optional<platform::HttpHeaders>> DeliverInitOptions(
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
platform::Status DecodeInitiateMultipartUploadReply(std::string_view body,
                                                    InitiateMultipartUploadResult& result);
platform::Status DecodeCompleteMultipartUploadReply(std::string_view body,
                                                    CompleteMultipartUploadResult& result);

// "[60 69 114 ...]": bytes as decimal numbers in brackets.
std::string ByteListText(std::string_view bytes);

}  // namespace kavrel::zub
