// One page of a bucket listing, decoded in place, and the decoding of the
// url-encoded entries it holds.
#pragma once

#include <cstddef>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kavrel::ops {

// Query-component decoding into `out`: "%XX" becomes the byte XX and "+" a
// blank. A text with a malformed escape is appended as received. Returns
// false in that case.
bool AppendDecoded(std::string& out, std::string_view text);

// Markup a listing page may hold, counted as its "<" and "=" characters:
// every element, text node and attribute needs one of its own, and a page of
// 1000 entries needs a few tens of thousands. A page with more is refused
// before it is parsed, which keeps what a page costs to a small multiple of
// its size, whatever it is made of.
inline constexpr std::size_t kMaxListPageMarkup = 200'000;

// One page of a listing, decoded in place: the entries are views into the
// page's own copy of the reply body and stay valid until the next Load.
// Only what the walks read is decoded; a page is reused from request to
// request, so listing allocates nothing per key.
class ListPage {
 public:
  // Decodes a "ListBucketResult" reply; an empty body is an empty page. A
  // body beyond zub::kMaxListReplyBytes or kMaxListPageMarkup is refused.
  platform::Status Load(std::string_view body);

  bool is_truncated = false;
  std::string next_marker;
  std::vector<std::string_view> keys;             // Contents/Key, in reply order
  std::vector<std::string_view> common_prefixes;  // CommonPrefixes/Prefix, in reply order

 private:
  std::string buf_;
  pugi::xml_document doc_;
};

}  // namespace kavrel::ops
