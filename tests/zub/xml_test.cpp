// XML bodies: what the writer produces reads back as the values it was given.
#include "zub/xml.h"

#include <gtest/gtest.h>

#include "zub/bucket.h"
#include "zub/multipart.h"

namespace kavrel::zub {
namespace {

// The completion body carries the parts as the service listed them; every
// character a value can hold must reach the service unchanged.
TEST(XmlTest, CompletionBodyReadsBackWithTheSameValues) {
  for (const std::string etag : {"\"plain\"", "a\rb", "\r\n", "a\nb\tc", "<&>'\"", "\x01\x1f",
                                 "\xc3\xa9 \xe2\x80\xa8", " lead and trail "}) {
    SCOPED_TRACE(testing::PrintToString(etag));
    CompleteMultipartUploadOptions complete;
    Object part;
    part.part_number = 7;
    part.etag = etag;
    complete.parts.push_back(part);
    pugi::xml_document doc;
    ASSERT_TRUE(complete.MarshalXML(doc).ok());
    const std::string body = XmlBytes(doc);
    EXPECT_EQ(body.find('\r'), std::string::npos);

    pugi::xml_document back;
    ASSERT_TRUE(back.load_buffer(body.data(), body.size(),
                                 pugi::parse_default | pugi::parse_ws_pcdata_single));
    Object read;
    ASSERT_TRUE(read.UnmarshalXML(back.document_element().child("Part")).ok());
    EXPECT_EQ(read.etag, etag);
    EXPECT_EQ(read.part_number, 7);
  }
}

TEST(XmlTest, CarriageReturnIsACharacterReference) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("A");
  XmlAdd(root, "B", "x\ry");
  EXPECT_EQ(XmlBytes(doc), "<A><B>x&#13;y</B></A>");
}

}  // namespace
}  // namespace kavrel::zub
