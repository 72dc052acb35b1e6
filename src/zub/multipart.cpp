#include "zub/multipart.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <re2/re2.h>

#include "zub/client.h"
#include "zub/internal/object_service.h"
#include "zub/internal/tee_reader.h"
#include "zub/url.h"
#include "zub/xml.h"

namespace kavrel::zub {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// The first group of the first match, or nullopt.
std::optional<std::string> FirstGroup(const RE2& pattern, std::string_view body) {
  std::string group;
  if (!RE2::PartialMatch(body, pattern, &group)) return std::nullopt;
  return group;
}

// A private copy of the part options, with its own header set.
ObjectUploadPartOptions CloneObjectUploadPartOptions(const ObjectUploadPartOptions* opt) {
  if (opt == nullptr) return ObjectUploadPartOptions{};
  return *opt;  // std::optional<HttpHeaders> copies the set entry by entry
}

}  // namespace

// ---------------------------------------------------------------------------
// Option records.

Status InitiateMultipartUploadOptions::EncodeHeaders(HeaderEncoder& headers) const {
  if (ACLHeaderOptions) KAVREL_RETURN_IF_ERROR(ACLHeaderOptions->EncodeHeaders(headers));
  if (ObjectPutHeaderOptions) {
    KAVREL_RETURN_IF_ERROR(ObjectPutHeaderOptions->EncodeHeaders(headers));
  }
  return {};
}

Status ObjectUploadPartOptions::EncodeHeaders(HeaderEncoder& headers) const {
  headers.AddOmit("Expect", Expect);
  headers.AddOmit("x-zub-content-sha1", XZubContentSHA1);
  headers.AddIntOmit("Content-Length", ContentLength);
  headers.AddOmit("Content-MD5", ContentMD5);
  headers.AddOmit("x-zub-server-side-encryption-customer-algorithm", XZubSSECustomerAlgo);
  headers.AddOmit("x-zub-server-side-encryption-customer-key", XZubSSECustomerKey);
  headers.AddOmit("x-zub-server-side-encryption-customer-key-MD5", XZubSSECustomerKeyMD5);
  headers.AddIntOmit("x-zub-traffic-limit", XZubTrafficLimit);
  headers.AddSet(XOptionHeader);
  return {};
}

Status CompleteMultipartUploadOptions::EncodeHeaders(HeaderEncoder& headers) const {
  headers.AddSet(XOptionHeader);
  return {};
}

Status CompleteMultipartUploadOptions::MarshalXML(pugi::xml_document& doc) const {
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  for (const Object& part : Parts) {
    pugi::xml_node node = root.append_child("Part");
    part.MarshalXML(node);
  }
  return {};
}

Status ObjectListPartsOptions::EncodeQuery(QueryEncoder& query) const {
  query.AddOmit("encoding-type", EncodingType);
  query.AddOmit("max-parts", MaxParts);
  query.AddOmit("part-number-marker", PartNumberMarker);
  return {};
}

Status ObjectListUploadsOptions::EncodeQuery(QueryEncoder& query) const {
  query.AddOmit("delimiter", Delimiter);
  query.AddOmit("encoding-type", EncodingType);
  query.AddOmit("prefix", Prefix);
  query.AddIntOmit("max-uploads", MaxUploads);
  query.AddOmit("key-marker", KeyMarker);
  query.AddOmit("upload-id-marker", UploadIdMarker);
  return {};
}

// ---------------------------------------------------------------------------
// Reply records.

Status InitiateMultipartUploadResult::UnmarshalXML(const pugi::xml_node& root) {
  Bucket = xmlText(root, "Bucket");
  Key = xmlText(root, "Key");
  UploadID = xmlText(root, "UploadId");
  return {};
}

Status CompleteMultipartUploadResult::UnmarshalXML(const pugi::xml_node& root) {
  Location = xmlText(root, "Location");
  Bucket = xmlText(root, "Bucket");
  Key = xmlText(root, "Key");
  ETag = xmlText(root, "ETag");
  return {};
}

Status ObjectListPartsResult::UnmarshalXML(const pugi::xml_node& root) {
  Bucket = xmlText(root, "Bucket");
  EncodingType = xmlText(root, "Encoding-type");
  Key = xmlText(root, "Key");
  UploadID = xmlText(root, "UploadId");
  if (pugi::xml_node node = root.child("Initiator")) {
    Initiator.emplace();
    KAVREL_RETURN_IF_ERROR(Initiator->UnmarshalXML(node));
  }
  if (pugi::xml_node node = root.child("Owner")) {
    Owner.emplace();
    KAVREL_RETURN_IF_ERROR(Owner->UnmarshalXML(node));
  }
  StorageClass = xmlText(root, "StorageClass");
  PartNumberMarker = xmlText(root, "PartNumberMarker");
  NextPartNumberMarker = xmlText(root, "NextPartNumberMarker");
  MaxParts = xmlText(root, "MaxParts");
  KAVREL_RETURN_IF_ERROR(xmlBool(root, "IsTruncated", IsTruncated));
  for (pugi::xml_node node : root.children("Part")) {
    Object part;
    KAVREL_RETURN_IF_ERROR(part.UnmarshalXML(node));
    Parts.push_back(std::move(part));
  }
  return {};
}

Status ListUploadsResultUpload::UnmarshalXML(const pugi::xml_node& node) {
  Key = xmlText(node, "Key");
  UploadID = xmlText(node, "UploadId");
  StorageClass = xmlText(node, "StorageClass");
  if (pugi::xml_node child = node.child("Initiator")) {
    Initiator.emplace();
    KAVREL_RETURN_IF_ERROR(Initiator->UnmarshalXML(child));
  }
  if (pugi::xml_node child = node.child("Owner")) {
    Owner.emplace();
    KAVREL_RETURN_IF_ERROR(Owner->UnmarshalXML(child));
  }
  Initiated = xmlText(node, "Initiated");
  return {};
}

Status ObjectListUploadsResult::UnmarshalXML(const pugi::xml_node& root) {
  Bucket = xmlText(root, "Bucket");
  EncodingType = xmlText(root, "Encoding-Type");
  KeyMarker = xmlText(root, "KeyMarker");
  UploadIdMarker = xmlText(root, "UploadIdMarker");
  NextKeyMarker = xmlText(root, "NextKeyMarker");
  NextUploadIdMarker = xmlText(root, "NextUploadIdMarker");
  MaxUploads = xmlText(root, "MaxUploads");
  KAVREL_RETURN_IF_ERROR(xmlBool(root, "IsTruncated", IsTruncated));
  Prefix = xmlText(root, "Prefix");
  Delimiter = xmlText(root, "Delimiter");
  for (pugi::xml_node node : root.children("Upload")) {
    ListUploadsResultUpload upload;
    KAVREL_RETURN_IF_ERROR(upload.UnmarshalXML(node));
    Upload.push_back(std::move(upload));
  }
  for (pugi::xml_node node : root.children("CommonPrefixes")) {
    CommonPrefixes.push_back(xmlText(node, "Prefix"));
  }
  return {};
}

void sortObjectList(std::vector<Object>& parts) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Object& a, const Object& b) { return a.PartNumber < b.PartNumber; });
}

// ---------------------------------------------------------------------------
// Helpers.

Result<std::optional<platform::HttpHeaders>> deliverInitOptions(
    const InitiateMultipartUploadOptions* opt) {
  if (opt == nullptr) return std::optional<platform::HttpHeaders>();
  platform::HttpHeaders all;
  HeaderEncoder encoder(all);
  KAVREL_RETURN_IF_ERROR(opt->EncodeHeaders(encoder));
  platform::HttpHeaders kept;
  for (const auto& [name, value] : all.fields()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.rfind("x-zub-", 0) == 0) kept.Add(CanonicalHeaderKey(name), value);
  }
  return std::optional<platform::HttpHeaders>(std::move(kept));
}

Status UnmarshalInitMultiUploadResult(std::string_view body,
                                      InitiateMultipartUploadResult& result) {
  static const RE2 bucket("<Bucket>([a-z0-9-]+-[0-9]+)</Bucket>");
  static const RE2 key("<Key>(.*?)</Key>");
  static const RE2 uploadID("<UploadId>([a-z0-9]+)</UploadId>");
  auto b = FirstGroup(bucket, body);
  auto k = FirstGroup(key, body);
  auto u = FirstGroup(uploadID, body);
  if (!b || !k || !u) return Error(fmt::format("Unmarshal failed, {}", body));
  result.Bucket = *b;
  result.Key = *k;
  result.UploadID = *u;
  return {};
}

Status UnmarshalCompleteMultiUploadResult(std::string_view body,
                                          CompleteMultipartUploadResult& result) {
  static const RE2 location("<Location>(.*?)</Location>");
  static const RE2 bucket("<Bucket>([a-z0-9-]+-[0-9]+)</Bucket>");
  static const RE2 key("<Key>(.*?)</Key>");
  static const RE2 etag("<ETag>&quot;(.*?)&quot;</ETag>");
  auto l = FirstGroup(location, body);
  if (!l) return Error(fmt::format("Unmarshal Location failed, {}", body));
  result.Location = *l;
  auto b = FirstGroup(bucket, body);
  if (!b) return Error(fmt::format("Unmarshal Bucket failed, {}", body));
  result.Bucket = *b;
  auto k = FirstGroup(key, body);
  if (!k) return Error(fmt::format("Unmarshal Key failed, {}", body));
  result.Key = *k;
  auto e = FirstGroup(etag, body);
  if (!e) return Error(fmt::format("Unmarshal Etag failed, {}", body));
  result.ETag = "\"" + *e + "\"";
  return {};
}

Status decodeInitiateMultipartUploadReply(std::string_view body,
                                          InitiateMultipartUploadResult& result) {
  Status decoded = xmlUnmarshal(body, result);
  if (decoded.ok()) return decoded;
  if (decoded.error().Is<XmlSyntaxError>()) {
    result = InitiateMultipartUploadResult{};
    return UnmarshalInitMultiUploadResult(body, result);
  }
  if (isXmlEmptyError(decoded.error())) return Status::Ok();
  return decoded;
}

Status decodeCompleteMultipartUploadReply(std::string_view body,
                                          CompleteMultipartUploadResult& result) {
  Status decoded = xmlUnmarshal(body, result);
  if (!decoded.ok() && decoded.error().Is<XmlSyntaxError>()) {
    result = CompleteMultipartUploadResult{};
    KAVREL_RETURN_IF_ERROR(UnmarshalCompleteMultiUploadResult(body, result));
    decoded = Status::Ok();
  }
  if (result.ETag.empty()) {
    return Error(
        fmt::format("response 200 OK, but body contains an error, {}", byteListText(body)));
  }
  if (!decoded.ok() && !isXmlEmptyError(decoded.error())) return decoded;
  return Status::Ok();
}

std::string byteListText(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// ---------------------------------------------------------------------------
// Requests.

namespace internal {

CallResult ObjectService::InitiateMultipartUpload(const Context& ctx, const std::string& key,
                                                  const InitiateMultipartUploadOptions* opt,
                                                  InitiateMultipartUploadResult& result) const {
  std::string body;
  SendOptions send;
  send.base_url = pipeline_.bucket_url();
  send.uri = ObjectPath(key) + "?uploads";
  send.method = "POST";
  send.headers = opt;
  send.result_writer = [&body](std::string_view data) {
    body.assign(data);
    return Status::Ok();
  };
  CallResult res = pipeline_.DoRetry(ctx, send);
  if (!res.ok()) return res;
  if (Status decoded = decodeInitiateMultipartUploadReply(body, result); !decoded.ok()) {
    res.err = decoded.error();
  }
  return res;
}

CallResult ObjectService::UploadPart(const Context& ctx, const std::string& key,
                                     const std::string& upload_id, int part_number,
                                     std::shared_ptr<Reader> reader,
                                     const ObjectUploadPartOptions* opt) const {
  if (!reader) return {nullptr, Error("reader is nil")};
  if (Status limit = CheckReaderLen(*reader); !limit.ok()) return {nullptr, limit.error()};
  ObjectUploadPartOptions options = CloneObjectUploadPartOptions(opt);

  std::int64_t total = 0;
  auto length = GetReaderLen(*reader);
  if (length.ok()) {
    total = *length;
    if (options.ContentLength == 0 && reader->DeclaresLength()) options.ContentLength = total;
  } else if (options.Listener) {
    total = options.ContentLength;
    if (total == 0) return {nullptr, length.error()};
  }

  std::optional<URL> endpoint =
      options.innerSwitchURL ? options.innerSwitchURL : pipeline_.bucket_url();
  const std::string uri = fmt::format("/{}?partNumber={}&uploadId={}", encodeURIComponent(key),
                                      part_number, upload_id);
  return pipeline_.SendBodyWithRetries(
      ctx, *reader, std::move(endpoint), [&](const std::optional<URL>& url) {
        std::shared_ptr<Writer> digest;
        if (pipeline_.config().enable_crc) digest = std::make_shared<Crc64Digest>();
        SendOptions send;
        send.base_url = url;
        send.uri = uri;
        send.method = "PUT";
        send.body = std::make_shared<teeReader>(reader, digest, total, options.Listener);
        send.headers = &options;
        return send;
      });
}

CallResult ObjectService::CompleteMultipartUpload(const Context& ctx, const std::string& key,
                                                  const std::string& upload_id,
                                                  const CompleteMultipartUploadOptions& opt,
                                                  CompleteMultipartUploadResult& result) const {
  std::string body;
  SendOptions send;
  send.base_url = pipeline_.bucket_url();
  send.uri = fmt::format("/{}?uploadId={}", encodeURIComponent(key), upload_id);
  send.method = "POST";
  send.headers = &opt;
  send.xml_body = &opt;
  send.result_writer = [&body](std::string_view data) {
    body.assign(data);
    return Status::Ok();
  };
  CallResult res = pipeline_.DoRetry(ctx, send);
  if (!res.ok() || !res.resp || res.resp->StatusCode() != 200) return res;
  if (Status decoded = decodeCompleteMultipartUploadReply(body, result); !decoded.ok()) {
    res.err = decoded.error();
  }
  return res;
}

CallResult ObjectService::ListParts(const Context& ctx, const std::string& key,
                                    const std::string& upload_id,
                                    const ObjectListPartsOptions* opt,
                                    ObjectListPartsResult& result) const {
  SendOptions send;
  send.base_url = pipeline_.bucket_url();
  send.uri = fmt::format("/{}?uploadId={}", encodeURIComponent(key), upload_id);
  send.method = "GET";
  send.query = opt;
  send.result = &result;
  send.max_reply_bytes = kMaxListReplyBytes;
  return pipeline_.DoRetry(ctx, send);
}

CallResult ObjectService::ListUploads(const Context& ctx, const ObjectListUploadsOptions* opt,
                                      ObjectListUploadsResult& result) const {
  SendOptions send;
  send.base_url = pipeline_.bucket_url();
  send.uri = "/?uploads";
  send.method = "GET";
  send.query = opt;
  send.result = &result;
  send.max_reply_bytes = kMaxListReplyBytes;
  return pipeline_.DoRetry(ctx, send);
}

}  // namespace internal

platform::Result<InitiateMultipartUploadResult> Client::InitiateMultipartUpload(
    const Context& ctx, const std::string& key,
    const InitiateMultipartUploadOptions* options) const {
  InitiateMultipartUploadResult result;
  internal::CallResult call = object_->InitiateMultipartUpload(ctx, key, options, result);
  if (!call.ok()) return call.ErrorWithReply();
  return result;
}

platform::Result<Reply> Client::UploadPart(const Context& ctx, const std::string& key,
                                           const std::string& upload_id, int part_number,
                                           std::shared_ptr<Reader> body,
                                           const ObjectUploadPartOptions* options) const {
  internal::CallResult call =
      object_->UploadPart(ctx, key, upload_id, part_number, std::move(body), options);
  if (!call.ok()) return call.ErrorWithReply();
  return call.ReplyOrEmpty();
}

platform::Result<CompleteMultipartUploadResult> Client::CompleteMultipartUpload(
    const Context& ctx, const std::string& key, const std::string& upload_id,
    const CompleteMultipartUploadOptions& options) const {
  CompleteMultipartUploadResult result;
  internal::CallResult call = object_->CompleteMultipartUpload(ctx, key, upload_id, options, result);
  if (!call.ok()) return call.ErrorWithReply();
  return result;
}

platform::Result<ObjectListPartsResult> Client::ListParts(
    const Context& ctx, const std::string& key, const std::string& upload_id,
    const ObjectListPartsOptions* options) const {
  ObjectListPartsResult result;
  internal::CallResult call = object_->ListParts(ctx, key, upload_id, options, result);
  if (!call.ok()) return call.ErrorWithReply();
  return result;
}

}  // namespace kavrel::zub
