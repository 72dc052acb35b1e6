// A listing page decoded the plain way, to hold zub::ListPage against: a
// copy of the body parsed in place with text in nodes of their own and every
// member looked up by name, the markup counted byte by byte. Tests and the listing
// fuzzer compare the two over odd and hostile replies.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "zub/list_page.h"
#include "zub/xml.h"

namespace kavrel::testing {

// Everything a page shows its callers, as owned values.
struct DecodedListPage {
  std::string error;  // empty when the page loaded
  bool is_truncated = false;
  std::string next_marker;
  std::vector<std::string> keys;
  std::vector<std::string> common_prefixes;
  struct Object {
    std::optional<std::string> size;
    std::optional<std::string> last_modified;
    std::optional<std::string> etag;
    bool operator==(const Object&) const = default;
  };
  std::vector<Object> objects;
  bool operator==(const DecodedListPage&) const = default;
};

// The page as a test failure shows it.
inline std::string DescribePage(const DecodedListPage& page) {
  const auto text = [](const std::optional<std::string>& t) { return t ? "'" + *t + "'" : "-"; };
  std::string out = fmt::format("error '{}', truncated {}, next marker '{}', keys", page.error,
                                page.is_truncated, page.next_marker);
  for (const std::string& key : page.keys) out += " '" + key + "'";
  out += ", prefixes";
  for (const std::string& prefix : page.common_prefixes) out += " '" + prefix + "'";
  out += ", objects";
  for (const DecodedListPage::Object& o : page.objects) {
    out += fmt::format(" [{} {} {}]", text(o.size), text(o.last_modified), text(o.etag));
  }
  return out;
}

// For googletest's messages.
inline void PrintTo(const DecodedListPage& page, std::ostream* out) { *out << DescribePage(page); }

inline std::optional<std::string> OwnedText(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// What `page` shows after a load that returned `status`.
inline DecodedListPage SnapshotOf(const zub::ListPage& page, const platform::Status& status) {
  DecodedListPage out;
  if (!status.ok()) out.error = status.error().Message();
  out.is_truncated = page.is_truncated;
  out.next_marker = page.next_marker;
  out.keys.assign(page.keys.begin(), page.keys.end());
  out.common_prefixes.assign(page.common_prefixes.begin(), page.common_prefixes.end());
  for (const zub::ListedObject& object : page.objects) {
    out.objects.push_back({.size = OwnedText(object.size),
                           .last_modified = OwnedText(object.last_modified),
                           .etag = OwnedText(object.etag)});
  }
  return out;
}

namespace reference_detail {

inline void Decode(const pugi::xml_node& root, bool decode_objects, DecodedListPage& out) {
  out.next_marker = root.child("NextMarker").text().get();
  for (pugi::xml_node item = root.child("Contents"); item; item = item.next_sibling("Contents")) {
    out.keys.emplace_back(item.child("Key").text().get());
    if (!decode_objects) continue;
    const auto member = [&](const char* name) -> std::optional<std::string> {
      const pugi::xml_node node = item.child(name);
      if (!node) return std::nullopt;
      return std::string(node.text().get());
    };
    out.objects.push_back(
        {.size = member("Size"), .last_modified = member("LastModified"), .etag = member("ETag")});
  }
  for (pugi::xml_node group = root.child("CommonPrefixes"); group;
       group = group.next_sibling("CommonPrefixes")) {
    for (pugi::xml_node p = group.child("Prefix"); p; p = p.next_sibling("Prefix")) {
      out.common_prefixes.emplace_back(p.text().get());
    }
  }
}

}  // namespace reference_detail

// The page `body` makes, decoded the plain way.
inline DecodedListPage ReferenceDecode(std::string_view body, bool decode_objects) {
  DecodedListPage out;
  if (body.size() > zub::kMaxListReplyBytes) {
    out.error = "XML syntax error: document too large";
    return out;
  }
  const auto markup = static_cast<std::size_t>(
      std::count_if(body.begin(), body.end(), [](char c) { return c == '<' || c == '='; }));
  if (markup > zub::kMaxListPageMarkup) {
    out.error =
        fmt::format("list page of {} bytes holds {} elements and attributes, more than a page can",
                    body.size(), markup);
    return out;
  }
  // Parsed in place, like the page: a buffer parsed where it lies ends at its
  // last byte, where a copy pugixml makes itself ends at an added NUL (a
  // trailing '<' or a NUL inside the body reads differently).
  std::string copy(body);
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer_inplace(
      copy.data(), copy.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
      pugi::encoding_utf8);
  if (!parsed) {
    if (parsed.status != pugi::status_no_document_element) {
      out.error =
          fmt::format("XML syntax error at offset {}: {}", parsed.offset, parsed.description());
    }
    return out;
  }
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "ListBucketResult") {
    out.error = fmt::format("expected element type <ListBucketResult> but have <{}>", root.name());
    return out;
  }
  bool truncated = false;
  if (platform::Status read = zub::XmlBool(root, "IsTruncated", truncated); !read.ok()) {
    out.error = read.error().Message();
    return out;
  }
  out.is_truncated = truncated;
  reference_detail::Decode(root, decode_objects, out);
  return out;
}

}  // namespace kavrel::testing
