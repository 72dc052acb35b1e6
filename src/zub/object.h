// Option records of the object requests: the headers of a single-request
// upload and of the request that starts a multipart upload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "zub/reader.h"
#include "zub/request_fields.h"
#include "zub/url.h"

namespace kavrel::zub {

// Receives the progress events of an upload body (defined with the upload
// body wrapper).
class ProgressListener;

struct ACLHeaderOptions final : HeaderSource {
  std::string x_zub_acl;
  std::string x_zub_grant_read;
  std::string x_zub_grant_write;
  std::string x_zub_grant_full_control;
  std::string x_zub_grant_read_acp;
  std::string x_zub_grant_write_acp;

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

struct ObjectPutHeaderOptions final : HeaderSource {
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_type;
  std::string content_md5;
  std::int64_t content_length = 0;
  std::string content_language;
  std::string expect;
  std::string expires;
  std::string x_zub_content_sha1;
  std::optional<platform::HttpHeaders> x_zub_meta_xxx;
  std::string x_zub_storage_class;
  std::string x_zub_server_side_encryption;
  std::string x_zub_sse_customer_algo;
  std::string x_zub_sse_customer_key;
  std::string x_zub_sse_customer_key_md5;
  std::optional<platform::HttpHeaders> x_option_header;
  int x_zub_traffic_limit = 0;
  std::shared_ptr<ProgressListener> listener;  // not a header

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

struct ObjectPutOptions final : HeaderSource {
  std::optional<kavrel::zub::ACLHeaderOptions> acl_header_options;
  std::optional<kavrel::zub::ObjectPutHeaderOptions> object_put_header_options;
  std::optional<URL> inner_switch_url;  // replaces the bucket's endpoint; never a header

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

// A private copy: always with both embedded records (empty when the source
// lacks them) and its own header sets.
ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt);

}  // namespace kavrel::zub
