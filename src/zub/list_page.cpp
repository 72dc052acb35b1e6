#include "zub/list_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "zub/xml.h"

namespace kavrel::zub {

std::size_t CountListMarkup(std::string_view body) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
  // The high bit of each byte of `w` that is zero, and no other bit: no
  // carry crosses a byte.
  const auto zero_bytes = [](std::uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); };
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= body.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t w = 0;
    std::memcpy(&w, body.data() + i, sizeof w);
    // One bit per matching byte, at the bottom of its byte; the product sums
    // the bytes into the top one (at most 8, so nothing carries out).
    const std::uint64_t found =
        (zero_bytes(w ^ (kOnes * '<')) | zero_bytes(w ^ (kOnes * '='))) >> 7;
    count += static_cast<std::size_t>((found * kOnes) >> 56);
  }
  for (; i < body.size(); ++i) count += body[i] == '<' || body[i] == '=';
  return count;
}

platform::Status ListPage::Load(std::string_view body) {
  is_truncated = false;
  next_marker.clear();
  keys.clear();
  common_prefixes.clear();
  objects.clear();
  if (body.size() > kMaxListReplyBytes) {
    return platform::Error("XML syntax error: document too large");
  }
  const std::size_t markup = CountListMarkup(body);
  if (markup > kMaxListPageMarkup) {
    return platform::Error(
        fmt::format("list page of {} bytes holds {} elements and attributes, more than a page can",
                    body.size(), markup));
  }
  buf_.assign(body);
  const pugi::xml_parse_result parsed = doc_.load_buffer_inplace(
      buf_.data(), buf_.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
      pugi::encoding_utf8);
  if (!parsed) {
    if (parsed.status == pugi::status_no_document_element) return platform::Status::Ok();
    return platform::Error(
        fmt::format("XML syntax error at offset {}: {}", parsed.offset, parsed.description()));
  }
  const pugi::xml_node root = doc_.document_element();
  if (std::string_view(root.name()) != "ListBucketResult") {
    return platform::Error(
        fmt::format("expected element type <ListBucketResult> but have <{}>", root.name()));
  }
  KAVREL_RETURN_IF_ERROR(XmlBool(root, "IsTruncated", is_truncated));
  next_marker = root.child("NextMarker").text().get();
  for (pugi::xml_node item = root.child("Contents"); item; item = item.next_sibling("Contents")) {
    keys.emplace_back(item.child("Key").text().get());
    if (decode_objects) {
      const auto member = [&](const char* name) -> std::optional<std::string_view> {
        const pugi::xml_node node = item.child(name);
        if (!node) return std::nullopt;
        return std::string_view(node.text().get());
      };
      objects.push_back({.size = member("Size"),
                         .last_modified = member("LastModified"),
                         .etag = member("ETag")});
    }
  }
  for (pugi::xml_node group = root.child("CommonPrefixes"); group;
       group = group.next_sibling("CommonPrefixes")) {
    for (pugi::xml_node p = group.child("Prefix"); p; p = p.next_sibling("Prefix")) {
      common_prefixes.emplace_back(p.text().get());
    }
  }
  return platform::Status::Ok();
}

}  // namespace kavrel::zub
