// Internal to the emulator's storage side: what a request handler sees, the
// reply it fills, the route table that picks it and the reply-building
// helpers the handlers share. Bucket, object and multipart handlers live in
// zub_bucket_ops.cpp, zub_object_ops.cpp and zub_multipart_ops.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/zub_server.h"
#include "emulator/zub_store.h"

namespace kavrel::emulator::internal {

inline constexpr std::size_t kMaxXmlBody = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxListKeys = 1000;

using QueryList = std::vector<std::pair<std::string, std::string>>;

// A storage reply before it is written: status, headers, body and the CRC the
// scripted faults may spoil or leave out.
struct ZubReply {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;
  // HEAD: the Content-Length to announce without sending a body.
  std::optional<std::uint64_t> head_length;
  bool has_crc = false;
  std::uint64_t crc = 0;

  void Header(std::string name, std::string value) {
    headers.push_back(HeaderField{std::move(name), std::move(value)});
  }
};

// What one request names, parsed from its head.
struct ZubTarget {
  std::string raw_path;
  std::string path;  // decoded
  std::string key;
  QueryList query;
  std::string host;
  std::string bucket;
  bool service_host = false;
};

// One authenticated request on its way through a handler.
struct ZubOperation {
  ZubExchange& ex;
  ZubStore& store;
  const Options& options;
  const ZubTarget& target;
  std::int64_t now = 0;  // seconds since the epoch
  // The request body read so far; the record keeps (the start of) what is
  // left in it when the reply goes out.
  std::string& body;
  // An anonymous GET of a public object: the object, already read.
  std::optional<std::pair<ZubObjectMeta, std::string>> public_object{};
  std::optional<std::string> upload_id{};
  bool encode_url = false;  // "encoding-type=url"

  // `text` percent-encoded when the request asked for "encoding-type=url".
  std::string Encode(const std::string& text) const;
  // Reads the body into `body`, checking Content-MD5 when sent.
  std::optional<ZubError> ReadBody(std::size_t limit);
};

// A handler fills `reply` or returns the error to send instead.
using ZubHandler = std::optional<ZubError> (*)(ZubOperation& op, ZubReply& reply);

// The handler for the request, or nullptr when no operation matches
// (405 MethodNotAllowed).
ZubHandler RouteZubRequest(const ZubOperation& op);

// Bucket operations (zub_bucket_ops.cpp).
std::optional<ZubError> HeadBucket(ZubOperation& op, ZubReply& reply);
std::optional<ZubError> ListObjects(ZubOperation& op, ZubReply& reply);
std::optional<ZubError> ListUploads(ZubOperation& op, ZubReply& reply);

// Appends one entry of a listing reply: "<Contents>" for an object, or
// "<CommonPrefixes>" for a grouped prefix (meta null), its key percent-encoded
// with `url`, XML-escaped otherwise.
void AppendListEntry(std::string& out, const std::string& key, const ZubObjectMeta* meta, bool url,
                     std::string_view last_modified);

// Object operations (zub_object_ops.cpp).
std::optional<ZubError> HeadObject(ZubOperation& op, ZubReply& reply);
std::optional<ZubError> GetObject(ZubOperation& op, ZubReply& reply);
std::optional<ZubError> PutObject(ZubOperation& op, ZubReply& reply);
std::optional<ZubError> DeleteObject(ZubOperation& op, ZubReply& reply);

// Multipart operations (zub_multipart_ops.cpp).
std::optional<ZubError> InitiateUpload(ZubOperation& op, ZubReply& reply);
std::optional<ZubError> PutPart(ZubOperation& op, ZubReply& reply);
std::optional<ZubError> CompleteUpload(ZubOperation& op, ZubReply& reply);
std::optional<ZubError> ListParts(ZubOperation& op, ZubReply& reply);
std::optional<ZubError> AbortUpload(ZubOperation& op, ZubReply& reply);

// ---------------------------------------------------------------- shared helpers

std::optional<std::string> QueryValue(const QueryList& query, std::string_view name);
// A count parameter: `fallback` when absent, nullopt when not a number.
std::optional<std::size_t> ParseCount(const std::optional<std::string>& text, std::size_t fallback);

void AppendXmlEscaped(std::string& out, std::string_view text);
// "<name>value</name>" with the value XML-escaped.
void AppendElement(std::string& out, std::string_view name, std::string_view value);
// Every byte but letters, digits, "-", "_", ".", "~" and "/" as "%XX".
std::string UrlEncodeKey(std::string_view key);
// "2026-12-15T21:37:12.000Z"
std::string IsoTime(std::int64_t seconds);
// "Tue, 15 Dec 2026 21:37:12 GMT"
std::string HttpDate(std::int64_t seconds);
// The "<?xml ...?>" line every XML reply starts with.
inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string ErrorXml(const ZubError& e, std::string_view resource, std::string_view request_id);
// 404 NoSuchBucket and 404 NoSuchKey.
ZubError NoSuchBucket();
ZubError NoSuchKey();

}  // namespace kavrel::emulator::internal
