// Replies of the bucket listing ("ListBucketResult") over arbitrary bytes,
// through the storage client's in-place page decoder (zub::ListPage).
// Properties: the page reads what the plain decoding of the same body reads
// (copied, or taken over and read after the parse tree is freed, with or
// without the object members); a page loaded twice reads the same; each key
// it reads is a listed object's key as the object record reads it; the
// command's key decoding agrees with decodeURIComponent; a listed object
// written back as XML (as a completion's part list writes it) reads back the
// same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/encoding.h"
#include "support/reference_list_page.h"
#include "zub/bucket.h"
#include "zub/list_page.h"
#include "zub/url.h"
#include "zub/xml.h"

namespace {

using kavrel::zub::Object;

void CheckDecoding(std::string_view raw) {
  std::string out = "x";
  const bool ok =
      kavrel::platform::AppendPercentDecoded(out, raw, kavrel::platform::PlusSign::kSpace);
  const kavrel::zub::DecodedText expected = kavrel::zub::DecodeUriComponent(raw);
  KAVREL_FUZZ_CHECK(ok == !expected.err,
                    "in-place key decoding and decodeURIComponent disagree on validity");
  KAVREL_FUZZ_CHECK(out.substr(1) == expected.text,
                    "in-place key decoding and decodeURIComponent decode differently");
}

bool SameObject(const Object& a, const Object& b) {
  const bool same_owner =
      a.owner.has_value() == b.owner.has_value() &&
      (!a.owner || (a.owner->uin == b.owner->uin && a.owner->id == b.owner->id &&
                    a.owner->display_name == b.owner->display_name));
  return a.key == b.key && a.etag == b.etag && a.size == b.size && a.part_number == b.part_number &&
         a.last_modified == b.last_modified && a.storage_class == b.storage_class &&
         a.version_id == b.version_id && a.storage_tier == b.storage_tier &&
         a.restore_status == b.restore_status && same_owner;
}

void CheckObjectRoundTrip(const Object& object) {
  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("Contents");
  object.MarshalXML(node);
  const std::string text = kavrel::zub::XmlBytes(doc);
  pugi::xml_document back;
  const pugi::xml_parse_result parsed =
      back.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                       pugi::encoding_utf8);
  KAVREL_FUZZ_CHECK(parsed, "a written object is not well-formed XML");
  Object again;
  KAVREL_FUZZ_CHECK(again.UnmarshalXML(back.document_element()).ok(),
                    "a written object does not decode");
  KAVREL_FUZZ_CHECK(SameObject(object, again), "a written object reads back changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = kavrel::fuzz::AsText(data, size);

  for (const bool decode_objects : {false, true}) {
    const kavrel::testing::DecodedListPage expected =
        kavrel::testing::ReferenceDecode(body, decode_objects);
    kavrel::zub::ListPage copied;
    copied.decode_objects = decode_objects;
    const kavrel::platform::Status copied_status = copied.Load(body);
    KAVREL_FUZZ_CHECK(kavrel::testing::SnapshotOf(copied, copied_status) == expected,
                      "the page and the plain decoding read a copied body differently");
    kavrel::zub::ListPage taken;
    taken.decode_objects = decode_objects;
    const kavrel::platform::Status taken_status = taken.LoadOwned(std::string(body));
    taken.ReleaseParseTree();
    KAVREL_FUZZ_CHECK(kavrel::testing::SnapshotOf(taken, taken_status) == expected,
                      "the page and the plain decoding read a body taken over differently");
  }

  kavrel::zub::ListPage page;
  const kavrel::platform::Status loaded = page.Load(body);
  if (!loaded.ok()) {
    KAVREL_FUZZ_CHECK(!loaded.error().Message().empty(), "a refused page must say why");
    return 0;
  }
  const std::vector<std::string> keys(page.keys.begin(), page.keys.end());
  const std::vector<std::string> prefixes(page.common_prefixes.begin(), page.common_prefixes.end());
  const bool truncated = page.is_truncated;
  const std::string next = page.next_marker;
  KAVREL_FUZZ_CHECK(page.Load(body).ok(), "a page that loaded once fails the second time");
  KAVREL_FUZZ_CHECK(std::vector<std::string>(page.keys.begin(), page.keys.end()) == keys &&
                        std::vector<std::string>(page.common_prefixes.begin(),
                                                 page.common_prefixes.end()) == prefixes &&
                        page.is_truncated == truncated && page.next_marker == next,
                    "a page reused for the same reply reads differently");
  for (std::string_view key : page.keys) CheckDecoding(key);
  for (std::string_view prefix : page.common_prefixes) CheckDecoding(prefix);
  CheckDecoding(page.next_marker);

  // The page's own copy of the reply, parsed again as a document: each
  // listed object read by the object record has the key the page read.
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                       pugi::encoding_utf8)) {
    return 0;
  }
  std::size_t i = 0;
  for (pugi::xml_node item = doc.document_element().child("Contents"); item;
       item = item.next_sibling("Contents"), ++i) {
    Object object;
    if (!object.UnmarshalXML(item).ok()) continue;
    KAVREL_FUZZ_CHECK(i < page.keys.size() && object.key == page.keys[i],
                      "the page and the object record read different keys");
    CheckObjectRoundTrip(object);
  }
  return 0;
}
