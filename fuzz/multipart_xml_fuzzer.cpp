// Replies of the multipart requests over arbitrary bytes: the start and the
// completion replies through the decoding their requests apply (XML with the
// pattern-based fallback), the part list and the upload list as XML records.
// The first byte picks the decoder, the rest is the body.
// Properties: a completion judged successful has an ETag; the parts the
// service lists, sent back in a completion body, read back with the same
// numbers and ETags in ascending order (what a resumed upload relies on).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "zub/bucket.h"
#include "zub/multipart.h"
#include "zub/xml.h"

namespace {

using namespace kavrel::zub;

void CheckCompletionBody(const ObjectListPartsResult& listed) {
  CompleteMultipartUploadOptions complete;
  complete.parts = listed.parts;
  SortObjectList(complete.parts);
  for (std::size_t i = 1; i < complete.parts.size(); ++i) {
    KAVREL_FUZZ_CHECK(complete.parts[i - 1].part_number <= complete.parts[i].part_number,
                      "sorted parts are out of order");
  }
  pugi::xml_document doc;
  KAVREL_FUZZ_CHECK(complete.MarshalXML(doc).ok(), "a completion body cannot be written");
  const std::string text = XmlBytes(doc);
  pugi::xml_document back;
  KAVREL_FUZZ_CHECK(back.load_buffer(text.data(), text.size(),
                                     pugi::parse_default | pugi::parse_ws_pcdata_single,
                                     pugi::encoding_utf8),
                    "a completion body is not well-formed XML");
  std::size_t i = 0;
  for (pugi::xml_node node : back.document_element().children("Part")) {
    KAVREL_FUZZ_CHECK(i < complete.parts.size(), "a completion body has more parts than given");
    Object part;
    KAVREL_FUZZ_CHECK(part.UnmarshalXML(node).ok(), "a part of a completion body does not decode");
    KAVREL_FUZZ_CHECK(part.part_number == complete.parts[i].part_number &&
                          part.etag == complete.parts[i].etag,
                      "a part of a completion body reads back changed");
    ++i;
  }
  KAVREL_FUZZ_CHECK(i == complete.parts.size(), "a completion body lost parts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = kavrel::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      InitiateMultipartUploadResult result;
      (void)DecodeInitiateMultipartUploadReply(body, result);
      break;
    }
    case 1: {
      CompleteMultipartUploadResult result;
      const kavrel::platform::Status s = DecodeCompleteMultipartUploadReply(body, result);
      if (s.ok()) KAVREL_FUZZ_CHECK(!result.etag.empty(), "a completion without ETag passed");
      break;
    }
    case 2: {
      ObjectListPartsResult result;
      if (XmlUnmarshal(body, result).ok()) CheckCompletionBody(result);
      break;
    }
    default: {
      ObjectListUploadsResult result;
      (void)XmlUnmarshal(body, result);
      break;
    }
  }
  return 0;
}
