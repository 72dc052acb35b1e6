/*
 * Runs a multipart upload from the first request to the last: starting it, sending parts,
 * completing or aborting it, and listing parts or open uploads. The option records turn themselves
 * into headers, query fields or an XML body, and the result records fill themselves from the XML
 * reply. The ObjectService methods put these into a SendOptions and hand it to the pipeline, and
 * the Client methods at the end turn the outcome into a value or an error. The upload id from the
 * initiate reply ties the later calls together, so it has to be kept until the upload is completed
 * or aborted. The initiate and complete replies are decoded here from the raw body, with a regex
 * fallback for malformed XML, while the two listings leave decoding to the pipeline.
 */
#include "zub/multipart.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "platform/encoding.h"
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
  // RE2 reports no match when asked for more groups than the pattern has, so a pattern without a
  // capturing group would give nullopt for every body.
  std::string group;
  if (!RE2::PartialMatch(body, pattern, &group)) return std::nullopt;
  return group;
}

// A private copy of the part options, with its own header set.
ObjectUploadPartOptions CloneObjectUploadPartOptions(const ObjectUploadPartOptions* opt) {
  // Null options become default ones, so UploadPart needs no null checks further on. The copy also
  // lets it fill in content_length without changing the caller's record.
  if (opt == nullptr) return ObjectUploadPartOptions{};
  return *opt;  // std::optional<HttpHeaders> copies the set entry by entry
}

}  // namespace

// ---------------------------------------------------------------------------
// Option records.

Status InitiateMultipartUploadOptions::EncodeHeaders(HeaderEncoder& headers) const {
  // Both option groups may be absent. The first one that fails ends the encoding, and the headers
  // added before it stay in the encoder.
  if (acl_header_options) KAVREL_RETURN_IF_ERROR(acl_header_options->EncodeHeaders(headers));
  if (object_put_header_options) {
    KAVREL_RETURN_IF_ERROR(object_put_header_options->EncodeHeaders(headers));
  }
  return {};
}

Status ObjectUploadPartOptions::EncodeHeaders(HeaderEncoder& headers) const {
  headers.AddOmit("Expect", expect);
  headers.AddOmit("x-zub-content-sha1", x_zub_content_sha1);
  // UploadPart sets content_length before this runs when the caller left it at zero and the reader
  // declares its length.
  headers.AddIntOmit("Content-Length", content_length);
  headers.AddOmit("Content-MD5", content_md5);
  headers.AddOmit("x-zub-server-side-encryption-customer-algorithm", x_zub_sse_customer_algo);
  headers.AddOmit("x-zub-server-side-encryption-customer-key", x_zub_sse_customer_key);
  headers.AddOmit("x-zub-server-side-encryption-customer-key-MD5", x_zub_sse_customer_key_md5);
  headers.AddIntOmit("x-zub-traffic-limit", x_zub_traffic_limit);
  headers.AddSet(x_option_header);
  return {};
}

Status CompleteMultipartUploadOptions::EncodeHeaders(HeaderEncoder& headers) const {
  headers.AddSet(x_option_header);
  return {};
}

Status CompleteMultipartUploadOptions::MarshalXML(pugi::xml_document& doc) const {
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  // Parts are written in the order the vector holds them. When parts were uploaded in parallel and
  // collected as they finished, SortObjectList puts them in part-number order first.
  for (const Object& part : parts) {
    pugi::xml_node node = root.append_child("Part");
    part.MarshalXML(node);
  }
  return {};
}

Status ObjectListPartsOptions::EncodeQuery(QueryEncoder& query) const {
  query.AddOmit("encoding-type", encoding_type);
  query.AddOmit("max-parts", max_parts);
  query.AddOmit("part-number-marker", part_number_marker);
  return {};
}

Status ObjectListUploadsOptions::EncodeQuery(QueryEncoder& query) const {
  query.AddOmit("delimiter", delimiter);
  query.AddOmit("encoding-type", encoding_type);
  query.AddOmit("prefix", prefix);
  query.AddIntOmit("max-uploads", max_uploads);
  query.AddOmit("key-marker", key_marker);
  query.AddOmit("upload-id-marker", upload_id_marker);
  return {};
}

// ---------------------------------------------------------------------------
// Reply records.

Status InitiateMultipartUploadResult::UnmarshalXML(const pugi::xml_node& root) {
  bucket = XmlText(root, "Bucket");
  key = XmlText(root, "Key");
  upload_id = XmlText(root, "UploadId");
  return {};
}

Status CompleteMultipartUploadResult::UnmarshalXML(const pugi::xml_node& root) {
  location = XmlText(root, "Location");
  bucket = XmlText(root, "Bucket");
  key = XmlText(root, "Key");
  etag = XmlText(root, "ETag");
  return {};
}

Status ObjectListPartsResult::UnmarshalXML(const pugi::xml_node& root) {
  bucket = XmlText(root, "Bucket");
  encoding_type = XmlText(root, "Encoding-type");
  key = XmlText(root, "Key");
  upload_id = XmlText(root, "UploadId");
  // The optional is filled only when the element is present, so a caller can tell a missing
  // initiator or owner from an empty one. The emplace must come first because UnmarshalXML is
  // called on the contained value.
  if (pugi::xml_node node = root.child("Initiator")) {
    initiator.emplace();
    KAVREL_RETURN_IF_ERROR(initiator->UnmarshalXML(node));
  }
  if (pugi::xml_node node = root.child("Owner")) {
    owner.emplace();
    KAVREL_RETURN_IF_ERROR(owner->UnmarshalXML(node));
  }
  storage_class = XmlText(root, "StorageClass");
  part_number_marker = XmlText(root, "PartNumberMarker");
  next_part_number_marker = XmlText(root, "NextPartNumberMarker");
  max_parts = XmlText(root, "MaxParts");
  KAVREL_RETURN_IF_ERROR(XmlBool(root, "IsTruncated", is_truncated));
  // Parts are appended without clearing the vector, so the result has to start out fresh, as it
  // does in Client::ListParts. A part that fails to decode ends the loop and leaves the earlier
  // ones in place.
  for (pugi::xml_node node : root.children("Part")) {
    Object part;
    KAVREL_RETURN_IF_ERROR(part.UnmarshalXML(node));
    parts.push_back(std::move(part));
  }
  return {};
}

Status ListUploadsResultUpload::UnmarshalXML(const pugi::xml_node& node) {
  key = XmlText(node, "Key");
  upload_id = XmlText(node, "UploadId");
  storage_class = XmlText(node, "StorageClass");
  if (pugi::xml_node child = node.child("Initiator")) {
    initiator.emplace();
    KAVREL_RETURN_IF_ERROR(initiator->UnmarshalXML(child));
  }
  if (pugi::xml_node child = node.child("Owner")) {
    owner.emplace();
    KAVREL_RETURN_IF_ERROR(owner->UnmarshalXML(child));
  }
  initiated = XmlText(node, "Initiated");
  return {};
}

Status ObjectListUploadsResult::UnmarshalXML(const pugi::xml_node& root) {
  bucket = XmlText(root, "Bucket");
  encoding_type = XmlText(root, "Encoding-Type");
  key_marker = XmlText(root, "KeyMarker");
  upload_id_marker = XmlText(root, "UploadIdMarker");
  next_key_marker = XmlText(root, "NextKeyMarker");
  next_upload_id_marker = XmlText(root, "NextUploadIdMarker");
  max_uploads = XmlText(root, "MaxUploads");
  KAVREL_RETURN_IF_ERROR(XmlBool(root, "IsTruncated", is_truncated));
  prefix = XmlText(root, "Prefix");
  delimiter = XmlText(root, "Delimiter");
  // Appends as the parts listing does, so this too expects a fresh result.
  for (pugi::xml_node node : root.children("Upload")) {
    ListUploadsResultUpload upload;
    KAVREL_RETURN_IF_ERROR(upload.UnmarshalXML(node));
    uploads.push_back(std::move(upload));
  }
  // Each CommonPrefixes element gives exactly one entry here, whereas ListPage::Decode adds one
  // for each Prefix child.
  for (pugi::xml_node node : root.children("CommonPrefixes")) {
    common_prefixes.push_back(XmlText(node, "Prefix"));
  }
  return {};
}

// The sort is stable, so entries with the same part number keep their relative order: 3, 1
// (first), 1 (second) becomes 1 (first), 1 (second), 3. Nothing is removed.
void SortObjectList(std::vector<Object>& parts) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Object& a, const Object& b) { return a.part_number < b.part_number; });
}

// ---------------------------------------------------------------------------
// Helpers.

Result<std::optional<platform::HttpHeaders>> DeliverInitOptions(
    const InitiateMultipartUploadOptions* opt) {
  // Null options give nullopt, while options from which no header survives the filter give a
  // present but empty set. Callers can tell the two apart.
  if (opt == nullptr) return std::optional<platform::HttpHeaders>();
  platform::HttpHeaders all;
  HeaderEncoder encoder(all);
  KAVREL_RETURN_IF_ERROR(opt->EncodeHeaders(encoder));
  platform::HttpHeaders kept;
  // Everything is encoded first and then filtered, so the options need no second encoder for this
  // subset. Content-Type, for example, is dropped, while any spelling of x-zub-acl is kept under
  // its canonical name.
  for (const auto& [name, value] : all.fields()) {
    std::string lower = name;
    // The lower-case copy serves only the prefix test. The lambda takes unsigned char because
    // std::tolower is undefined for negative values other than EOF, which a plain char above 127
    // can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test that doesn't scan the rest of the name.
    if (lower.rfind("x-zub-", 0) == 0) kept.Add(platform::CanonicalHeaderName(name), value);
  }
  return std::optional<platform::HttpHeaders>(std::move(kept));
}

// Fallback for a reply the XML parser rejects: picks the three fields out by pattern, wherever
// they stand in the body. The bucket must end in a hyphen and digits, so photos-125 matches and
// photos doesn't. The patterns are static, so each is compiled once, on first use.
Status UnmarshalInitMultiUploadResult(std::string_view body,
                                      InitiateMultipartUploadResult& result) {
  static const RE2 bucket("<Bucket>([a-z0-9-]+-[0-9]+)</Bucket>");
  static const RE2 key("<Key>(.*?)</Key>");
  static const RE2 uploadID("<UploadId>([a-z0-9]+)</UploadId>");
  auto b = FirstGroup(bucket, body);
  auto k = FirstGroup(key, body);
  auto u = FirstGroup(uploadID, body);
  // All three matches are checked before any field is written, so a failure leaves the result as
  // it was. The error carries the whole body.
  if (!b || !k || !u) return Error(fmt::format("Unmarshal failed, {}", body));
  result.bucket = *b;
  result.key = *k;
  result.upload_id = *u;
  return {};
}

// Fallback for a malformed completion reply. Unlike the initiate fallback it stores each field as
// soon as it is found, so the error names the first missing field and the fields before it are
// already set.
Status UnmarshalCompleteMultiUploadResult(std::string_view body,
                                          CompleteMultipartUploadResult& result) {
  static const RE2 location("<Location>(.*?)</Location>");
  static const RE2 bucket("<Bucket>([a-z0-9-]+-[0-9]+)</Bucket>");
  static const RE2 key("<Key>(.*?)</Key>");
  static const RE2 etag("<ETag>&quot;(.*?)&quot;</ETag>");
  auto l = FirstGroup(location, body);
  if (!l) return Error(fmt::format("Unmarshal Location failed, {}", body));
  result.location = *l;
  auto b = FirstGroup(bucket, body);
  if (!b) return Error(fmt::format("Unmarshal Bucket failed, {}", body));
  result.bucket = *b;
  auto k = FirstGroup(key, body);
  if (!k) return Error(fmt::format("Unmarshal Key failed, {}", body));
  result.key = *k;
  auto e = FirstGroup(etag, body);
  if (!e) return Error(fmt::format("Unmarshal Etag failed, {}", body));
  // The pattern matches an ETag whose quotes are written as XML entities and captures only what
  // lies between them. The quotes are put back as plain characters, the form a parsed reply would
  // give.
  result.etag = "\"" + *e + "\"";
  return {};
}

// Tries the XML decoder first and falls back to the patterns only on a syntax error. An empty body
// counts as success and leaves the upload id unset, so a caller that needs the id should check it.
// Other decode errors are returned as they are.
Status DecodeInitiateMultipartUploadReply(std::string_view body,
                                          InitiateMultipartUploadResult& result) {
  Status decoded = XmlUnmarshal(body, result);
  if (decoded.ok()) return decoded;
  if (decoded.error().Is<XmlSyntaxError>()) {
    // Clears whatever the failed decode may have filled in, so a fallback that fails too leaves a
    // blank result.
    result = InitiateMultipartUploadResult{};
    return UnmarshalInitMultiUploadResult(body, result);
  }
  if (IsXmlEmptyError(decoded.error())) return Status::Ok();
  return decoded;
}

// Stricter than the initiate decoder: a completion counts as successful only if the reply yields
// an ETag. A body that fails both the parser and the patterns returns the pattern error at once,
// before the ETag check.
Status DecodeCompleteMultipartUploadReply(std::string_view body,
                                          CompleteMultipartUploadResult& result) {
  Status decoded = XmlUnmarshal(body, result);
  if (!decoded.ok() && decoded.error().Is<XmlSyntaxError>()) {
    result = CompleteMultipartUploadResult{};
    KAVREL_RETURN_IF_ERROR(UnmarshalCompleteMultiUploadResult(body, result));
    decoded = Status::Ok();
  }
  // A 200 status alone doesn't prove the parts were joined, since the body may hold an error
  // instead. This check comes before the decode error is looked at, so a decode failure that
  // leaves the ETag empty is reported with this message, and an empty body is refused too when the
  // result came in fresh.
  if (result.etag.empty()) {
    return Error(
        fmt::format("response 200 OK, but body contains an error, {}", ByteListText(body)));
  }
  if (!decoded.ok() && !IsXmlEmptyError(decoded.error())) return decoded;
  return Status::Ok();
}

// Writes the bytes as decimal numbers in brackets: the text OK becomes [79 75], and no bytes give
// []. The cast to unsigned char keeps bytes above 127 positive, so 0xC3 prints as 195 and not as
// -61.
std::string ByteListText(std::string_view bytes) {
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
  // The raw text is kept, in place of a result for the pipeline to decode, because the regex
  // fallback needs it. Each call replaces the body, so this relies on a call bringing a whole
  // reply. The lambda refers to a local, which outlives the DoRetry call below.
  send.result_writer = [&body](std::string_view data) {
    body.assign(data);
    return Status::Ok();
  };
  CallResult res = pipeline_.DoRetry(ctx, send);
  if (!res.ok()) return res;
  // A decode failure is stored in the same CallResult, so the response stays available beside the
  // error.
  if (Status decoded = DecodeInitiateMultipartUploadReply(body, result); !decoded.ok()) {
    res.err = decoded.error();
  }
  return res;
}

CallResult ObjectService::UploadPart(const Context& ctx, const std::string& key,
                                     const std::string& upload_id, int part_number,
                                     std::shared_ptr<Reader> reader,
                                     const ObjectUploadPartOptions* opt) const {
  // Both checks run before anything is sent, so a missing reader or one refused for its length
  // costs no request.
  if (!reader) return {nullptr, Error("reader is nil")};
  if (Status limit = CheckReaderLen(*reader); !limit.ok()) return {nullptr, limit.error()};
  ObjectUploadPartOptions options = CloneObjectUploadPartOptions(opt);

  std::int64_t total = 0;
  auto length = GetReaderLen(*reader);
  // Total is the size the TeeReader declares and reports progress against. With a known length of
  // 5242880 and content_length 0, total becomes 5242880, and so does content_length if the reader
  // declares its length. A content_length set by the caller is kept. With an unknown length, a
  // listener needs the caller's content_length as its total, and the call fails if that is 0.
  if (length.ok()) {
    total = *length;
    if (options.content_length == 0 && reader->DeclaresLength()) options.content_length = total;
  } else if (options.listener) {
    total = options.content_length;
    if (total == 0) return {nullptr, length.error()};
  }

  // An inner_switch_url in the options takes the place of the bucket URL as the starting endpoint.
  // The lambda below uses the URL it is given, not this one, so the pipeline can pass another.
  std::optional<URL> endpoint =
      options.inner_switch_url ? options.inner_switch_url : pipeline_.bucket_url();
  const std::string uri =
      fmt::format("/{}?partNumber={}&uploadId={}",
                  platform::PercentEncode(key, platform::kUriComponent), part_number, upload_id);
  // Each call of the lambda wraps the same reader in a new TeeReader with a new digest, so the CRC
  // and the byte count start from zero and bytes of an earlier attempt don't enter the sum. The
  // lambda captures locals by reference and the headers point at the local options, so neither may
  // be used after this method returns.
  return pipeline_.SendBodyWithRetries(
      ctx, *reader, std::move(endpoint), [&](const std::optional<URL>& url) {
        std::shared_ptr<Writer> digest;
        // With the CRC switched off the digest stays null. TeeReader then has no 64-bit digest,
        // and its VerifyCrc returns false.
        if (pipeline_.config().enable_crc) digest = std::make_shared<Crc64Digest>();
        SendOptions send;
        send.base_url = url;
        send.uri = uri;
        send.method = "PUT";
        send.body = std::make_shared<TeeReader>(reader, digest, total, options.listener);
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
  send.uri = fmt::format("/{}?uploadId={}", platform::PercentEncode(key, platform::kUriComponent),
                         upload_id);
  send.method = "POST";
  // The same record supplies both the headers and the XML body, through EncodeHeaders and
  // MarshalXML. Only its address is stored, so it must live until DoRetry returns.
  send.headers = &opt;
  send.xml_body = &opt;
  send.result_writer = [&body](std::string_view data) {
    body.assign(data);
    return Status::Ok();
  };
  CallResult res = pipeline_.DoRetry(ctx, send);
  // Only a 200 reply is decoded. Any other outcome goes back as it is, with the result untouched,
  // so the ETag rule is never applied to it.
  if (!res.ok() || !res.resp || res.resp->StatusCode() != 200) return res;
  if (Status decoded = DecodeCompleteMultipartUploadReply(body, result); !decoded.ok()) {
    res.err = decoded.error();
  }
  return res;
}

CallResult ObjectService::ListParts(const Context& ctx, const std::string& key,
                                    const std::string& upload_id, const ObjectListPartsOptions* opt,
                                    ObjectListPartsResult& result) const {
  SendOptions send;
  send.base_url = pipeline_.bucket_url();
  send.uri = fmt::format("/{}?uploadId={}", platform::PercentEncode(key, platform::kUriComponent),
                         upload_id);
  send.method = "GET";
  send.query = opt;
  send.result = &result;
  // Caps the reply at the bound used for bucket listings, 8 shifted left by 20 bits, or 8388608
  // bytes.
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

// Sets neither a result nor a writer, so the outcome rests on the CallResult alone.
CallResult ObjectService::AbortMultipartUpload(const Context& ctx, const std::string& key,
                                               const std::string& upload_id) const {
  SendOptions send;
  send.base_url = pipeline_.bucket_url();
  send.uri = fmt::format("/{}?uploadId={}", platform::PercentEncode(key, platform::kUriComponent),
                         upload_id);
  send.method = "DELETE";
  return pipeline_.DoRetry(ctx, send);
}

}  // namespace internal

// The result is a local that is returned only on success, so a partly decoded reply doesn't reach
// the caller. On failure the error is built from the whole CallResult, which also holds the
// response if there was one.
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
  // Moves the caller's share of the reader on, so this method keeps none while the part is being
  // sent.
  internal::CallResult call =
      object_->UploadPart(ctx, key, upload_id, part_number, std::move(body), options);
  if (!call.ok()) return call.ErrorWithReply();
  return call.ReplyOrEmpty();
}

// The options are a reference, not a pointer as in the other calls, because a completion has to
// name its parts.
platform::Result<CompleteMultipartUploadResult> Client::CompleteMultipartUpload(
    const Context& ctx, const std::string& key, const std::string& upload_id,
    const CompleteMultipartUploadOptions& options) const {
  CompleteMultipartUploadResult result;
  internal::CallResult call =
      object_->CompleteMultipartUpload(ctx, key, upload_id, options, result);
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

platform::Result<Reply> Client::AbortMultipartUpload(const Context& ctx, const std::string& key,
                                                     const std::string& upload_id) const {
  internal::CallResult call = object_->AbortMultipartUpload(ctx, key, upload_id);
  if (!call.ok()) return call.ErrorWithReply();
  return call.ReplyOrEmpty();
}

}  // namespace kavrel::zub
