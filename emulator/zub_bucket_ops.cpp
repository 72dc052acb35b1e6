// Bucket operations of the storage side: the bucket probe, the object
// listing and the listing of multipart uploads.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "emulator/zub_ops.h"

namespace kavrel::emulator::internal {
namespace {

// Answers the bucket-level requests: a probe, an object listing and a listing of multipart
// uploads. Both listings parse their count parameter, ask the store, hand back its error
// unchanged, and otherwise write XML into the reply body. Object entries are rendered while the
// store walks the bucket, so the page header, which depends on the outcome, is written afterwards
// and the finished entries are added behind it. The small writers here copy through a raw pointer
// without bounds checks and return the advanced pointer; AppendListEntry must make enough room
// before it calls them.
template <std::size_t N>
char* Put(char* w, const char (&literal)[N]) {
  // N counts the literal's closing NUL, which must not land in the output: "&lt;" has N = 5 and
  // copies 4 bytes.
  std::memcpy(w, literal, N - 1);
  return w + N - 1;
}

char* PutText(char* w, std::string_view text) {
  std::memcpy(w, text.data(), text.size());
  return w + text.size();
}

// Bytes that stay as they are in listed keys.
constexpr std::array<bool, 256> kPlainKeyByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // None of these characters is special in XML, so PutKey can copy them unchanged in both of its
    // modes. The slash is included so that keys keep their path shape.
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~' || c == '/';
  }
  return t;
}();

// Must give the same escapes as AppendXmlEscaped. The longest result is 6 bytes ("&quot;" or
// "&#x1F;"), which is the room AppendListEntry reserves for each key byte; a longer escape would
// need a larger factor there.
char* PutXmlEscapedByte(char* w, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (c) {
    case '&':
      return Put(w, "&amp;");
    case '<':
      return Put(w, "&lt;");
    case '>':
      return Put(w, "&gt;");
    case '"':
      return Put(w, "&quot;");
    case '\'':
      return Put(w, "&apos;");
    default:
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        w = Put(w, "&#x");
        // Only values below 0x20 get here, so the high hex digit is either 1 or left out: 0x1F
        // becomes "&#x1F;" and 0x08 becomes "&#x8;".
        if (c >= 0x10) *w++ = '1';
        *w++ = kHex[c & 0x0f];
        *w++ = ';';
      } else {
        *w++ = static_cast<char>(c);
      }
      return w;
  }
}

char* PutKey(char* w, std::string_view key, bool url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type matters: a byte such as 0xC3 indexes the table at 195 and becomes "%C3",
  // where a signed char could give a negative index.
  for (unsigned char c : key) {
    if (kPlainKeyByte[c]) {
      *w++ = static_cast<char>(c);
    } else if (url) {
      *w++ = '%';
      *w++ = kHex[c >> 4];
      *w++ = kHex[c & 0x0f];
    } else {
      w = PutXmlEscapedByte(w, c);
    }
  }
  return w;
}

// The listing page: its header elements, then the entries.
void WriteListBucketResult(const ZubOperation& op, const ZubListing& listing, std::size_t max_keys,
                           const std::string& items, std::string& x) {
  const QueryList& query = op.target.query;
  const std::string delimiter = QueryValue(query, "delimiter").value_or("");
  // Takes room for the entries and about 512 bytes of header elements at once; a longer prefix or
  // marker only makes the string grow again.
  x.reserve(512 + items.size());
  x = kXmlDeclaration;
  x += "<ListBucketResult>";
  AppendElement(x, "Name", op.target.bucket);
  if (op.encode_url) AppendElement(x, "EncodingType", "url");
  AppendElement(x, "Prefix", op.Encode(QueryValue(query, "prefix").value_or("")));
  AppendElement(x, "Marker", op.Encode(QueryValue(query, "marker").value_or("")));
  AppendElement(x, "MaxKeys", std::to_string(max_keys));
  // An empty delimiter is treated like an absent one and gets no element.
  if (!delimiter.empty()) AppendElement(x, "Delimiter", op.Encode(delimiter));
  AppendElement(x, "IsTruncated", listing.truncated ? "true" : "false");
  if (listing.truncated) AppendElement(x, "NextMarker", op.Encode(listing.next_marker));
  // The entries were encoded or escaped by AppendListEntry, so they go in raw; passing them
  // through AppendElement would escape their tags.
  x += items;
  x += "</ListBucketResult>";
}

void WriteListUploadsResult(const ZubOperation& op, const ZubUploadListing& l,
                            std::size_t max_uploads, std::string& x) {
  const QueryList& query = op.target.query;
  x = kXmlDeclaration;
  x += "<ListMultipartUploadsResult>";
  AppendElement(x, "Bucket", op.target.bucket);
  if (op.encode_url) AppendElement(x, "Encoding-Type", "url");
  AppendElement(x, "KeyMarker", op.Encode(QueryValue(query, "key-marker").value_or("")));
  AppendElement(x, "UploadIdMarker", QueryValue(query, "upload-id-marker").value_or(""));
  // Both next markers are written even when the page is not truncated, unlike NextMarker in the
  // object listing.
  AppendElement(x, "NextKeyMarker", op.Encode(l.next_key_marker));
  AppendElement(x, "NextUploadIdMarker", l.next_upload_id_marker);
  AppendElement(x, "MaxUploads", std::to_string(max_uploads));
  AppendElement(x, "IsTruncated", l.truncated ? "true" : "false");
  AppendElement(x, "Prefix", op.Encode(QueryValue(query, "prefix").value_or("")));
  AppendElement(x, "Delimiter", op.Encode(QueryValue(query, "delimiter").value_or("")));
  for (const auto& u : l.uploads) {
    x += "<Upload>";
    AppendElement(x, "Key", op.Encode(u.key));
    AppendElement(x, "UploadId", u.upload_id);
    AppendElement(x, "StorageClass", "STANDARD");
    AppendElement(x, "Initiated", IsoTime(u.initiated));
    x += "</Upload>";
  }
  for (const auto& cp : l.prefixes) {
    x += "<CommonPrefixes>";
    AppendElement(x, "Prefix", op.Encode(cp));
    x += "</CommonPrefixes>";
  }
  x += "</ListMultipartUploadsResult>";
}

}  // namespace

void AppendListEntry(std::string& out, const std::string& key, const ZubObjectMeta* meta, bool url,
                     std::string_view last_modified) {
  // Written through a pointer into room made beforehand: a page of a
  // thousand entries is built in a few tens of microseconds.
  const std::size_t need = 320 + key.size() * 6 + last_modified.size();
  // The entry starts at the old end. The 320 bytes in the sum above must cover the fixed markup
  // (207 bytes for an object), the size digits and the ETag, so longer markup here may call for a
  // larger constant.
  const std::size_t old = out.size();
  // Growing to at least double keeps the number of reallocations low over a page; reserving just
  // the needed bytes could move the whole buffer for each entry.
  if (out.capacity() < old + need) out.reserve(std::max(out.capacity() * 2, old + need));
  out.resize(old + need);
  // Taken only after reserve and resize, since either may move the buffer.
  char* w = out.data() + old;
  if (meta == nullptr) {
    w = Put(w, "<CommonPrefixes><Prefix>");
    w = PutKey(w, key, url);
    w = Put(w, "</Prefix></CommonPrefixes>");
  } else {
    w = Put(w, "<Contents><Key>");
    w = PutKey(w, key, url);
    w = Put(w, "</Key><LastModified>");
    w = PutText(w, last_modified);
    w = Put(w, "</LastModified><ETag>&quot;");
    // Copied without escaping, unlike the key.
    w = PutText(w, meta->etag.view());
    w = Put(w, "&quot;</ETag><Size>");
    // A 64-bit size has at most 20 digits, so the window of 24 is enough and the error code need
    // not be looked at.
    w = std::to_chars(w, w + 24, meta->size).ptr;
    w = Put(w,
            "</Size><Owner><ID>1250000000</ID><DisplayName>1250000000</DisplayName></Owner>"
            "<StorageClass>STANDARD</StorageClass></Contents>");
  }
  // Cuts off the unused part of the worst-case room, so the next entry starts right behind this
  // one.
  out.resize(static_cast<std::size_t>(w - out.data()));
}

std::optional<ZubError> HeadBucket(ZubOperation& op, ZubReply& reply) {
  // Two answers in one: an empty result means there is no such bucket, and the value inside
  // decides whether the extra header is sent.
  const auto pns = op.store.BucketPns(op.target.bucket);
  if (!pns) return NoSuchBucket();
  if (*pns) reply.Header("X-Zub-Bucket-Arch", "PNS");
  return std::nullopt;
}

std::optional<ZubError> ListObjects(ZubOperation& op, ZubReply& reply) {
  const QueryList& query = op.target.query;
  // Absent gives 1000, "5000" is cut to 1000 on the way to the store, and "abc" or an empty value
  // is refused.
  const auto max = ParseCount(QueryValue(query, "max-keys"), kMaxListKeys);
  if (!max) return ZubError{400, "InvalidArgument", "max-keys must be a number."};
  const std::size_t max_keys = std::min(*max, kMaxListKeys);
  // Entries go straight from the store into the reply text, under its read
  // lock: a page costs its own size whatever the bucket holds.
  std::string items;
  items.reserve(max_keys * 300);
  // Holds the text of the last formatted time, so a run of objects with equal mtime is formatted
  // once.
  std::int64_t cached_time = -1;
  std::string cached_text;
  auto result = op.store.List(op.target.bucket, QueryValue(query, "prefix").value_or(""),
                              QueryValue(query, "delimiter").value_or(""),
                              QueryValue(query, "marker").value_or(""), max_keys,
                              [&](const std::string& key, const ZubObjectMeta* m) {
                                // A grouped prefix comes with a null meta and leaves the cache
                                // alone; AppendListEntry ignores the time text for it.
                                if (m != nullptr && m->mtime != cached_time) {
                                  cached_time = m->mtime;
                                  cached_text = IsoTime(m->mtime);
                                }
                                AppendListEntry(items, key, m, op.encode_url, cached_text);
                              });
  // On an error the collected entries are dropped and the reply body stays untouched.
  if (auto* e = std::get_if<ZubError>(&result)) return *e;
  WriteListBucketResult(op, std::get<ZubListing>(result), max_keys, items, reply.body);
  reply.Header("Content-Type", "application/xml");
  return std::nullopt;
}

std::optional<ZubError> ListUploads(ZubOperation& op, ZubReply& reply) {
  const QueryList& query = op.target.query;
  const auto max = ParseCount(QueryValue(query, "max-uploads"), 1000);
  if (!max) return ZubError{400, "InvalidArgument", "max-uploads must be a number."};
  // The template argument is spelled out because the literal 1000 is an int and would not deduce
  // to the same type as the count.
  const std::size_t max_uploads = std::min<std::size_t>(*max, 1000);
  auto result = op.store.ListUploads(
      op.target.bucket, QueryValue(query, "prefix").value_or(""),
      QueryValue(query, "delimiter").value_or(""), QueryValue(query, "key-marker").value_or(""),
      QueryValue(query, "upload-id-marker").value_or(""), max_uploads);
  if (auto* e = std::get_if<ZubError>(&result)) return *e;
  WriteListUploadsResult(op, std::get<ZubUploadListing>(result), max_uploads, reply.body);
  reply.Header("Content-Type", "application/xml");
  return std::nullopt;
}

}  // namespace kavrel::emulator::internal
