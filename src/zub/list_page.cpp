#include "zub/list_page.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <utility>

#include "zub/xml.h"

namespace kavrel::zub {
namespace {

// What a page is parsed with. Text is stored in its element rather than in
// a node of its own: half the nodes, and the same text as each element's
// first text child, which is all a page reads.
constexpr unsigned kListParseOptions =
    pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata;

// Whether the node's name is `name`; stops at the first byte that differs
// (most names of a page differ from the one sought in their first).
bool NameIs(const pugi::xml_node& node, std::string_view name) {
  const char* own = node.name();
  for (const char c : name) {
    if (*own != c) return false;
    ++own;
  }
  return *own == '\0';
}

// The markup of body[i, end) eight bytes at a time.
std::size_t CountMarkupWords(std::string_view body, std::size_t& i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
  // The high bit of each byte of `w` that is zero, and no other bit: no
  // carry crosses a byte.
  const auto zero_bytes = [](std::uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); };
  std::size_t count = 0;
  for (; i + sizeof(std::uint64_t) <= body.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t w = 0;
    std::memcpy(&w, body.data() + i, sizeof w);
    // One bit per matching byte, at the bottom of its byte; the product sums
    // the bytes into the top one (at most 8, so nothing carries out).
    const std::uint64_t found =
        (zero_bytes(w ^ (kOnes * '<')) | zero_bytes(w ^ (kOnes * '='))) >> 7;
    count += static_cast<std::size_t>((found * kOnes) >> 56);
  }
  return count;
}

#if defined(__SSE2__)
// The markup of body[i, end) sixteen bytes at a time: each byte lane counts
// its matches (at most 255 steps before the lanes are summed).
std::size_t CountMarkupBlocks(std::string_view body, std::size_t& i) {
  constexpr std::size_t kBlock = sizeof(__m128i);
  constexpr int kMaxStepsPerSum = 255;
  const __m128i angle = _mm_set1_epi8('<');
  const __m128i equals = _mm_set1_epi8('=');
  std::size_t count = 0;
  while (i + kBlock <= body.size()) {
    __m128i lanes = _mm_setzero_si128();
    for (int step = 0; step < kMaxStepsPerSum && i + kBlock <= body.size(); ++step, i += kBlock) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(body.data() + i));
      // 0xff (minus one) in each matching lane.
      const __m128i found =
          _mm_or_si128(_mm_cmpeq_epi8(bytes, angle), _mm_cmpeq_epi8(bytes, equals));
      lanes = _mm_sub_epi8(lanes, found);
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  return count;
}
#endif

}  // namespace

std::size_t CountListMarkup(std::string_view body) {
  std::size_t i = 0;
  std::size_t count = 0;
#if defined(__SSE2__)
  count += CountMarkupBlocks(body, i);
#endif
  count += CountMarkupWords(body, i);
  for (; i < body.size(); ++i) count += body[i] == '<' || body[i] == '=';
  return count;
}

namespace {

// The bounds a body must keep to be parsed at all.
platform::Status CheckListBody(std::string_view body) {
  if (body.size() > kMaxListReplyBytes) {
    return platform::Error("XML syntax error: document too large");
  }
  const std::size_t markup = CountListMarkup(body);
  if (markup > kMaxListPageMarkup) {
    return platform::Error(
        fmt::format("list page of {} bytes holds {} elements and attributes, more than a page can",
                    body.size(), markup));
  }
  return platform::Status::Ok();
}

}  // namespace

void ListPage::Clear() {
  is_truncated = false;
  next_marker.clear();
  keys.clear();
  common_prefixes.clear();
  objects.clear();
}

platform::Status ListPage::Load(std::string_view body) {
  Clear();
  KAVREL_RETURN_IF_ERROR(CheckListBody(body));
  buf_.assign(body);
  return Decode();
}

platform::Status ListPage::LoadOwned(std::string body) {
  Clear();
  KAVREL_RETURN_IF_ERROR(CheckListBody(body));
  // The previous parse tree points into the buffer given up here.
  doc_.reset();
  buf_ = std::move(body);
  return Decode();
}

void ListPage::AddContents(const pugi::xml_node& item) {
  // The first child of each name counts, as a lookup by name finds it.
  pugi::xml_node key;
  pugi::xml_node size;
  pugi::xml_node last_modified;
  pugi::xml_node etag;
  for (pugi::xml_node child = item.first_child(); child; child = child.next_sibling()) {
    if (!key && NameIs(child, "Key")) {
      key = child;
      if (!decode_objects) break;
    } else if (!decode_objects) {
      continue;
    } else if (!size && NameIs(child, "Size")) {
      size = child;
    } else if (!last_modified && NameIs(child, "LastModified")) {
      last_modified = child;
    } else if (!etag && NameIs(child, "ETag")) {
      etag = child;
    }
  }
  keys.emplace_back(key.text().get());
  if (!decode_objects) return;
  const auto member = [](const pugi::xml_node& node) -> std::optional<std::string_view> {
    if (!node) return std::nullopt;
    return std::string_view(node.text().get());
  };
  objects.push_back(
      {.size = member(size), .last_modified = member(last_modified), .etag = member(etag)});
}

platform::Status ListPage::Decode() {
  const pugi::xml_parse_result parsed =
      doc_.load_buffer_inplace(buf_.data(), buf_.size(), kListParseOptions, pugi::encoding_utf8);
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
  // One walk over the root's children; of the single members the first of
  // each name counts.
  pugi::xml_node truncated;
  pugi::xml_node marker;
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (NameIs(child, "Contents")) {
      AddContents(child);
    } else if (NameIs(child, "CommonPrefixes")) {
      for (pugi::xml_node p = child.child("Prefix"); p; p = p.next_sibling("Prefix")) {
        common_prefixes.emplace_back(p.text().get());
      }
    } else if (!truncated && NameIs(child, "IsTruncated")) {
      truncated = child;
    } else if (!marker && NameIs(child, "NextMarker")) {
      marker = child;
    }
  }
  if (truncated) {
    if (platform::Status read = XmlBoolText(truncated.text().get(), "IsTruncated", is_truncated);
        !read.ok()) {
      Clear();
      return read;
    }
  }
  next_marker = marker.text().get();
  return platform::Status::Ok();
}

}  // namespace kavrel::zub
