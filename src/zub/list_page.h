// One page of a bucket listing: the request that asks for it and the page
// decoded in place from the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kavrel::zub {

// Largest reply body of a listing request: a page of 1000 entries whose keys
// are 1024 bytes, url-encoded, with their metadata takes a few MiB.
inline constexpr std::uint64_t kMaxListReplyBytes = std::uint64_t{8} << 20;

// Markup a listing page may hold, counted as its "<" and "=" characters:
// every element, text node and attribute needs one of its own, and a page of
// 1000 entries needs a few tens of thousands. A page with more is refused
// before it is parsed, which keeps what a page costs to a small multiple of
// its size, whatever it is made of.
inline constexpr std::size_t kMaxListPageMarkup = 200'000;

// The markup of `body` as kMaxListPageMarkup counts it: its '<' and '='
// characters (eight bytes at a time).
std::size_t CountListMarkup(std::string_view body);

// What one listing request asks for; empty fields and a zero max_keys are
// left out of the query.
struct ListRequest {
  std::string prefix = "";         // "prefix"
  std::string delimiter = "";      // "delimiter"
  std::string marker = "";         // "marker"
  int max_keys = 0;                // "max-keys"
  std::string encoding_type = "";  // "encoding-type"
};

// What a page says of one object besides its key, as received; a member the
// reply leaves out is absent.
struct ListedObject {
  std::optional<std::string_view> size;           // Contents/Size
  std::optional<std::string_view> last_modified;  // Contents/LastModified
  std::optional<std::string_view> etag;           // Contents/ETag
};

// One page of a listing, decoded in place: the entries are views into the
// reply body the page holds and stay valid until the next Load or
// LoadOwned (or until the page is destroyed or assigned). Only what the
// walks read is decoded; a page is reused from request to request, so
// listing allocates nothing per key.
class ListPage {
 public:
  // Decodes a "ListBucketResult" reply from a copy of `body`; an empty body
  // is an empty page. A body beyond kMaxListReplyBytes or kMaxListPageMarkup
  // is refused.
  platform::Status Load(std::string_view body);
  // The same for a body handed over to the page: decoded where it lies,
  // without a copy. A refused body is dropped.
  platform::Status LoadOwned(std::string body);
  // Frees the parse tree of the last load; the entries stay valid (they lie
  // in the reply the page holds). For a page kept a while after it was
  // decoded: a page loaded again at once reuses its tree's memory instead.
  void ReleaseParseTree() { doc_.reset(); }

  bool is_truncated = false;
  std::string next_marker;
  std::vector<std::string_view> keys;             // Contents/Key, in reply order
  std::vector<std::string_view> common_prefixes;  // CommonPrefixes/Prefix, in reply order
  // Set to have Load fill `objects` too: one per key, in the same order.
  // Left unset, `objects` stays empty.
  bool decode_objects = false;
  std::vector<ListedObject> objects;

 private:
  // Forgets the previous page's entries.
  void Clear();
  // Decodes buf_ (already within the bounds) in place.
  platform::Status Decode();
  // Adds one "Contents" element's key (and its object when asked).
  void AddContents(const pugi::xml_node& item);

  std::string buf_;
  pugi::xml_document doc_;
};

}  // namespace kavrel::zub
