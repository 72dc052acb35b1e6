// The in-place decoder of a listing page and its bounds.
#include "zub/list_page.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/reference_list_page.h"

namespace kavrel::zub {
namespace {

// Tests the page that decodes a listing reply and refuses one that is too long or too dense with
// markup. The first test loads a large ordinary page, then two bodies of similar length whose
// markup is excessive; the second checks CountListMarkup on its own. The last is a comparison:
// OddReplies builds bodies with Reply and Entry, a reference decoder and the page both read them,
// and the snapshots of the results must be equal. Pages are loaded more than once on purpose,
// since a load must not show anything of the one before it.
TEST(ListPageTest, PageOfMoreMarkupThanEntriesNeedIsRefused) {
  ListPage page;
  // A page of 1000 entries with 1024-byte keys, every byte url-encoded.
  std::string big = "<ListBucketResult><IsTruncated>false</IsTruncated>";
  // Each key is 1024 x 3 = 3072 bytes of text and each entry adds 215 bytes around it, so the body
  // comes to about 3.3 MB. It holds only 18 '<' per entry, some 18,000 in all, which is why a page
  // this long must still load.
  for (int i = 0; i < 1000; ++i) {
    big += "<Contents><Key>";
    for (int b = 0; b < 1024; ++b) big += "%C3";
    big +=
        "</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>&quot;0&quot;</ETag>"
        "<Size>1</Size><Owner><ID>1</ID><DisplayName>1</DisplayName></Owner>"
        "<StorageClass>STANDARD</StorageClass></Contents>";
  }
  big += "</ListBucketResult>";
  // Staying below the length bound means that only the markup count could stand in the way of the
  // load.
  ASSERT_LT(big.size(), kMaxListReplyBytes);
  ASSERT_TRUE(page.Load(big).ok());
  EXPECT_EQ(page.keys.size(), 1000u);

  // Empty elements, or attributes, cost many times their bytes once parsed.
  std::string elements = "<ListBucketResult>";
  // Each element is 11 bytes long and has one '<', so this body is about as long as the good page
  // above but carries 300,002 markup bytes instead of some 18,000.
  for (int i = 0; i < 300'000; ++i) elements += "<Contents/>";
  elements += "</ListBucketResult>";
  std::string attributes = "<ListBucketResult";
  // The number keeps the attribute names distinct, as XML allows a name once per tag. There is a
  // single '<' here, so the 300,000 '=' signs are what must trip the bound.
  for (int i = 0; i < 300'000; ++i) attributes += " a" + std::to_string(i) + "=''";
  attributes += "/>";
  for (const std::string& hostile : {elements, attributes}) {
    ASSERT_LT(hostile.size(), kMaxListReplyBytes);
    const auto st = page.Load(hostile);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Message().find("elements and attributes, more than a page can"),
              std::string::npos)
        << st.error().Message();
    // A refused load must leave no keys behind. On the first pass the page still held the 1000
    // keys of the successful load.
    EXPECT_TRUE(page.keys.empty());
  }
}

// The markup is counted sixteen and eight bytes at a time, then byte by byte: every
// position of a word and the tail count, and bytes that differ from '<' or
// '=' only in their high bit or by one do not.
TEST(ListPageTest, MarkupCountFindsEveryAngleBracketAndEqualsSign) {
  struct Case {
    std::string body;
    // Expected number of '<' and '=' together. A '>' does not count, so "<a b='1'>x</a>" gives 3.
    std::size_t markup;
  };
  std::string near_misses;
  // 0xbc and 0xbd are '<' (0x3c) and '=' (0x3d) with the high bit set, while ';' (0x3b) and '>'
  // (0x3e) are their neighbours. Appending one char at a time keeps the NUL, where appending a C
  // string would stop. Two copies and an 'x' make 19 bytes, so they fill a sixteen-byte block and
  // leave a tail.
  for (char c : {'\xbc', '\xbd', ';', '>', '\x3e', '\0', '\xff', '\x7f', '\x80'}) near_misses += c;
  // The short bodies put matches at the edges of words: in "<bcdefgh=bcdefgh<" they sit at offsets
  // 0, 8 and 16, so the last one is alone in the tail.
  for (const Case& c : {
           Case{.body = "", .markup = 0},
           Case{.body = "<", .markup = 1},
           Case{.body = "=======", .markup = 7},
           Case{.body = "<<<<<<<<", .markup = 8},
           Case{.body = "<=<=<=<=<", .markup = 9},
           Case{.body = "abcdefg<", .markup = 1},
           Case{.body = "abcdefgh<", .markup = 1},
           Case{.body = "<bcdefgh=bcdefgh<", .markup = 3},
           Case{.body = near_misses + near_misses + "x", .markup = 0},
           Case{.body = "<a b='1'>x</a>", .markup = 3},
           // Long runs, where lane counts are summed before they overflow.
           Case{.body = std::string(4096, '='), .markup = 4096},
           Case{.body = std::string(9000, '<') + std::string(100, 'x') + "=", .markup = 9001},
       }) {
    // Zero to seven leading 'x' bytes move each match through the places of a word and change the
    // length of the tail without adding to the count. In "abcdefg<" the '<' is at offset 7, the
    // end of the first word, and a shift of one moves it to offset 8, in the next.
    for (std::size_t shift = 0; shift < 8; ++shift) {
      const std::string body = std::string(shift, 'x') + c.body;
      EXPECT_EQ(CountListMarkup(body), c.markup) << shift << ": " << body;
    }
  }
}

// A reply of the listing around `inner`, the way the service starts one.
std::string Reply(std::string_view inner) {
  // `inner` goes in unescaped, so a case can pass markup, whether well formed or broken.
  // IsTruncated and NextMarker are left out here; a case that needs one supplies it.
  return "<ListBucketResult><Name>b</Name><Prefix></Prefix><Marker></Marker>"
         "<MaxKeys>1000</MaxKeys>" +
         std::string(inner) + "</ListBucketResult>";
}

std::string Entry(std::string_view key) {
  // The key is pasted in raw, which lets a case put entities, CDATA, elements or a NUL byte inside
  // it.
  return "<Contents><Key>" + std::string(key) +
         "</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>"
         "<ETag>&quot;e&quot;</ETag><Size>1</Size></Contents>";
}

struct OddReply {
  // Printed in the trace when a case fails. Only the pointer is kept, so it must point at
  // something that outlives the table, such as a literal.
  const char* name;
  std::string body;
  // Whether the reference decoder is expected to accept the body. Cases that must be refused set
  // it to false.
  bool loads = true;
};

// Replies no well-behaved service sends but a parser must take the same way
// whatever it does inside: markup in and around the texts a page reads,
// members repeated, missing or out of place, and bodies cut short or broken.
std::vector<OddReply> OddReplies() {
  std::string many;
  // Keys k0 to k999 with ten '<' per entry: some 10,000 markup bytes, which must stay within the
  // bound.
  for (int i = 0; i < 1000; ++i) many += Entry("k" + std::to_string(i));
  std::string nested = "<ListBucketResult><Contents><Key>";
  // The elements open inside a key and close in equal number, so the body is well formed and must
  // load. With the three levels around them the text lies 5003 elements deep, a depth that a
  // decoder recursing once per level would have to survive.
  for (int i = 0; i < 5000; ++i) nested += "<a>";
  nested += "deep";
  for (int i = 0; i < 5000; ++i) nested += "</a>";
  nested += "</Key></Contents></ListBucketResult>";
  // Some bodies depend on exact lengths. The cut at 60 bytes falls inside "</Marker>", just after
  // "</M", because the first 57 bytes of a reply end with "<Marker>". The key with a NUL is built
  // with an explicit length of 3, as the literal alone would end at "a". The two bodies beyond a
  // bound repeat one byte as many times as the bound's value, and what Reply adds around them
  // takes them over it.
  return {
      {.name = "empty body", .body = ""},
      {.name = "only white space", .body = " \r\n\t"},
      {.name = "byte order mark", .body = "\xEF\xBB\xBF" + Reply(Entry("bom"))},
      {.name = "declaration, doctype and entity declaration",
       .body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE x [<!ENTITY e \"v\">]>\n" +
               Reply(Entry("&e;k"))},
      {.name = "entities and character references",
       .body = Reply(Entry("a&amp;b&lt;c&gt;&apos;&quot;&#x41;&#65;&#x1F600;&unknown;&amp"))},
      {.name = "CDATA alone, before and after text",
       .body = Reply(Entry("<![CDATA[<raw>&amp;]]>") + Entry("a<![CDATA[b]]>c") +
                     Entry("<![CDATA[x]]>y") + Entry("<![CDATA[]]>"))},
      {.name = "comments and processing instructions in and between texts",
       .body = Reply("<!--lead-->" + Entry("a<!--c-->b") + Entry("<!--c-->b") +
                     Entry("a<?pi x?>b") + "<!-- between -->" + Entry("<?pi?>"))},
      {.name = "CR, LF and tabs in texts",
       .body = Reply("<IsTruncated>true\r\n</IsTruncated><NextMarker>m\r\nn\rx\r</NextMarker>" +
                     Entry("a\r\nb\rc\n\td"))},
      {.name = "texts of white space only",
       .body = Reply("<NextMarker> </NextMarker>" + Entry("  ") + Entry("\n") +
                     Entry(" <!--c--> ") + Entry(" <b/> ") + Entry(" <![CDATA[ ]]> "))},
      {.name = "a key with elements inside",
       .body = Reply(Entry("x<b>y</b>z") + Entry("<b>y</b>z") + Entry("<b>y</b>") +
                     Entry("<Key>inner</Key>"))},
      {.name = "keys missing, empty, repeated or late",
       .body = Reply("<Contents><Size>1</Size></Contents><Contents><Key/></Contents>"
                     "<Contents><Key>first</Key><Key>second</Key></Contents>"
                     "<Contents><Size>2</Size><ETag>e</ETag><Key>late</Key><Size>3</Size>"
                     "<LastModified>t</LastModified><ETag>f</ETag></Contents>"
                     "<Contents/><Contents>text only</Contents>")},
      {.name = "object members empty, absent or in their own markup",
       .body = Reply("<Contents><Key>k</Key><Size></Size><ETag/><LastModified>"
                     "<![CDATA[t]]></LastModified></Contents><Contents><Key>j</Key>"
                     "<Owner><Size>9</Size></Owner></Contents>")},
      {.name = "attributes everywhere",
       .body = "<ListBucketResult xmlns=\"http://example.com/doc/\" a='1' b=\"x&amp;\t\ny\">"
               "<Contents x=\"1\"><Key k='v'>k</Key><Size s=\"\">1</Size></Contents>"
               "<IsTruncated v=\"false\">true</IsTruncated></ListBucketResult>"},
      {.name = "prefixed names",
       .body = "<ListBucketResult xmlns:s=\"urn:x\"><s:Contents><Key>a</Key></s:Contents>"
               "<Contents><s:Key>b</s:Key></Contents><s:NextMarker>m</s:NextMarker>"
               "</ListBucketResult>"},
      {.name = "a prefixed root",
       .body = "<s:ListBucketResult xmlns:s=\"urn:x\"/>",
       .loads = false},
      {.name = "another root", .body = "<Error><Code>NoSuchBucket</Code></Error>", .loads = false},
      {.name = "IsTruncated spelled every accepted way",
       .body = Reply("<IsTruncated> True\n</IsTruncated><IsTruncated>false</IsTruncated>")},
      {.name = "IsTruncated as CDATA, after the entries",
       .body = Reply(Entry("k") + "<IsTruncated><![CDATA[1]]></IsTruncated>")},
      {.name = "IsTruncated not a boolean",
       .body = Reply("<NextMarker>m</NextMarker>" + Entry("k") + "<IsTruncated>yes</IsTruncated>"),
       .loads = false},
      {.name = "IsTruncated with a tab",
       .body = Reply("<IsTruncated>\ttrue</IsTruncated>"),
       .loads = false},
      {.name = "NextMarker repeated, empty first",
       .body = Reply("<NextMarker/><NextMarker>second</NextMarker>")},
      {.name = "grouped prefixes between entries, several and nested",
       .body = Reply(Entry("a") +
                     "<CommonPrefixes><Prefix>p/</Prefix><Prefix>q/</Prefix>"
                     "<Other>x</Other><Prefix/></CommonPrefixes>" +
                     Entry("b") +
                     "<CommonPrefixes/><CommonPrefixes><Prefix><Prefix>in/</Prefix>"
                     "</Prefix><Prefix>r&amp;/</Prefix></CommonPrefixes>")},
      {.name = "text directly under the root",
       .body = "<ListBucketResult>junk" + Entry("k") +
               "more<NextMarker>m</NextMarker>tail"
               "</ListBucketResult>"},
      {.name = "a NUL byte inside a key",
       .body = Reply(Entry(std::string("a\0b", 3))),
       .loads = false},
      {.name = "bytes that are not UTF-8", .body = Reply(Entry("\xff\xfe\xc3(\x80"))},
      {.name = "a '<' as the last byte", .body = Reply(Entry("k")) + "<", .loads = false},
      {.name = "a NUL inside an element name",
       .body = Reply("<IsTruncated>1</IsTruncated><Ne" + std::string(1, '\0') +
                     "xtMarker>m</NextMarker>" + Entry("k")),
       .loads = false},
      {.name = "cut inside a tag", .body = Reply(Entry("k")).substr(0, 60), .loads = false},
      {.name = "cut inside a text", .body = "<ListBucketResult><Contents><Key>ab", .loads = false},
      {.name = "root never closed", .body = "<ListBucketResult>", .loads = false},
      {.name = "mismatched end tag",
       .body = Reply("<Contents><Key>k</Size></Contents>"),
       .loads = false},
      {.name = "attribute without quotes", .body = "<ListBucketResult a=1/>", .loads = false},
      {.name = "attribute never closed", .body = "<ListBucketResult a='1/>", .loads = false},
      {.name = "a stray angle bracket in a text", .body = Reply(Entry("a < b")), .loads = false},
      {.name = "CDATA never closed", .body = Reply(Entry("<![CDATA[x")), .loads = false},
      {.name = "comment never closed", .body = Reply("<!-- x" + Entry("k")), .loads = false},
      {.name = "junk after the root", .body = Reply(Entry("k")) + "junk<x/>"},
      {.name = "two roots", .body = Reply(Entry("k")) + Reply(Entry("j"))},
      {.name = "text before the root", .body = "junk" + Reply(Entry("k"))},
      {.name = "a thousand entries", .body = Reply("<IsTruncated>true</IsTruncated>" + many)},
      {.name = "elements nested five thousand deep", .body = nested},
      {.name = "markup beyond the bound",
       .body = Reply(std::string(kMaxListPageMarkup, '=')),
       .loads = false},
      {.name = "a body beyond the bound",
       .body = Reply(std::string(kMaxListReplyBytes, 'x')),
       .loads = false},
  };
}

// The page decodes every odd reply exactly as the plain decoding does,
// whether it copies the body or takes it over (its entries outliving the
// parse tree), with or without the object members, and after a full page was
// decoded into it.
TEST(ListPageTest, DecodesOddRepliesAsThePlainDecodingDoes) {
  // Sets truncation, marker, entry and prefix all at once, so whatever a later load fails to clear
  // shows up as a difference in the snapshot.
  const std::string full =
      Reply("<IsTruncated>true</IsTruncated><NextMarker>n</NextMarker>" + Entry("x") +
            "<CommonPrefixes><Prefix>p/</Prefix>"
            "</CommonPrefixes>");
  for (const OddReply& reply : OddReplies()) {
    for (const bool decode_objects : {false, true}) {
      // The leading :: picks GoogleTest's namespace. A plain testing:: in this test is the
      // project's own, which holds the reference decoder.
      SCOPED_TRACE(::testing::Message() << reply.name << (decode_objects ? ", objects" : ""));
      const testing::DecodedListPage expected =
          testing::ReferenceDecode(reply.body, decode_objects);
      // Checks the reference against the table first. Without this, a body that both decoders
      // wrongly accept or refuse would pass the comparisons below.
      EXPECT_EQ(expected.error.empty(), reply.loads) << expected.error;

      ListPage copied;
      copied.decode_objects = decode_objects;
      const platform::Status loaded = copied.Load(reply.body);
      // Refused bodies are compared as well: the status goes into the snapshot together with the
      // page.
      EXPECT_EQ(testing::SnapshotOf(copied, loaded), expected);

      ListPage taken;
      taken.decode_objects = decode_objects;
      ASSERT_TRUE(taken.LoadOwned(full).ok());
      // LoadOwned takes the string over, so it gets a copy and the table's body stays intact for
      // the next pass. The page still holds `full` at this point, and none of it may remain even
      // if this body is refused.
      const platform::Status taken_status = taken.LoadOwned(std::string(reply.body));
      // The entries lie in the reply, not in the parse tree.
      taken.ReleaseParseTree();
      EXPECT_EQ(testing::SnapshotOf(taken, taken_status), expected);
    }
  }
}

}  // namespace
}  // namespace kavrel::zub
