/*
 * Checks that configuration text survives the trip between YAML and the YamlValue tree: ParseYaml
 * builds the tree, Set edits it and EmitYaml writes it out. Three tables sort sample texts by
 * whether NeedsQuotes must say yes, and the round-trip test feeds all of them through EmitYaml and
 * back through both yaml-cpp and ParseYaml. The remaining tests pin key case, null handling,
 * duplicate keys, alias copies and the limits on nesting and expansion. Each test builds its own
 * documents, so they can run in any order.
 */
#include "config/yaml_doc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cctype>

namespace kavrel::config {
namespace {

// Texts a YAML 1.1 or 1.2 reader would take for another type unless quoted.
const char* const kOtherTypes[] = {
    "123",  "-7",    "+5",    "0x1F",       "0o17",
    "017",  "0b101", "1_000", "1e3",        "1E-3",
    ".5",   "-.5",   "3.14",  "1:20",       "190:20:30.15",
    ".inf", "-.INF", ".NaN",  "2001-12-14", "2001-12-14t21:59:43.10-05:00",
    "y",    "Y",     "n",     "N",          "yes",
    "Yes",  "YES",   "yEs",   "no",         "NO",
    "on",   "On",    "OFF",   "off",        "true",
    "True", "TRUE",  "tRuE",  "false",      "FALSE",
    "null", "Null",  "NULL",  "~",          "<<",
    "=",    "",
};

// Texts that cannot stand as a plain scalar and be read back unchanged.
const char* const kNotPlain[] = {
    " lead",
    "trail ",
    "a: b",
    "a #b",
    "ends:",
    "#c",
    "-x",
    "- x",
    "?x",
    ":x",
    "@at",
    "`t",
    "!t",
    "&a",
    "*a",
    "|",
    ">",
    "'q",
    "\"q",
    "%p",
    "[a",
    "a,b",
    "{a}",
    "line\nbreak",
    "tab\there",
    "cr\r",
    "---",
    "...",
    "--- doc",
    "\x01",
    "del\x7f",
    "nel\xC2\x85x",
    "ls\xE2\x80\xA8x",
    "ps\xE2\x80\xA9x",
    "\xEF\xBB\xBF"
    "bom",
    // Not UTF-8; bare at the start of a file, FE FF / FF FE read as a UTF-16 mark.
    "\xFE\xFF"
    "key",
    "\xFF\xFE"
    "key",
    "caf\xE9",
};

// Ordinary texts stay plain.
const char* const kPlain[] = {"AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE",
                              "https",
                              "http",
                              "kavra.region.api.example",
                              "abc-123",
                              "a:b",
                              "a#b",
                              "yess",
                              "nope",
                              "tru",
                              "x.5",
                              "caf\xC3\xA9",
                              "a b",
                              "_x",
                              "/path/to",
                              "a\\b",
                              "q\"uote\""};

// The first two tables need quotes for different reasons, a change of type or a change of text,
// but NeedsQuotes gives one answer for both. The third table guards the other side: quoting too
// much, for example "yess" or "a:b", fails here too.
TEST(NeedsQuotes, Table) {
  for (const char* s : kOtherTypes) EXPECT_TRUE(NeedsQuotes(s)) << s;
  for (const char* s : kNotPlain) EXPECT_TRUE(NeedsQuotes(s)) << s;
  for (const char* s : kPlain) EXPECT_FALSE(NeedsQuotes(s)) << s;
}

// Whatever the text, a reader gets exactly it back, as a string.
TEST(EmitYaml, TextsRoundTripAsStrings) {
  std::vector<std::string> all;
  for (const char* s : kOtherTypes) all.emplace_back(s);
  for (const char* s : kNotPlain) all.emplace_back(s);
  for (const char* s : kPlain) all.emplace_back(s);
  for (const std::string& s : all) {
    // Each text is tried in both places it can occur, as a value under "v" and as a key. Set
    // replaces an existing key, so a table entry "v" would overwrite the value under test; no
    // table has one.
    YamlValue doc = YamlValue::Mapping();
    doc.Set("v", YamlValue::Text(s));
    doc.Set(s, YamlValue::Text("key"));
    const std::string text = EmitYaml(doc);
    // yaml-cpp reads the output first, as a judge that does not depend on ParseYaml, so a mistake
    // shared by ParseYaml and EmitYaml cannot hide.
    YAML::Node back;
    ASSERT_NO_THROW(back = YAML::Load(text)) << text;
    ASSERT_TRUE(back.IsMap()) << text;
    const YAML::Node v = back["v"];
    ASSERT_TRUE(v.IsScalar()) << text;
    EXPECT_EQ(v.Scalar(), s) << text;
    // yaml-cpp tags a quoted scalar "!" and a plain one "?". Comparing that with NeedsQuotes
    // checks both directions: "yes" must come out quoted and "a b" must not.
    EXPECT_EQ(v.Tag() == "!", NeedsQuotes(s)) << text;
    // And through our own reader, which is what start-up uses.
    auto ours = ParseYaml(text);
    ASSERT_TRUE(ours.ok()) << text;
    ASSERT_NE(ours->Find("v"), nullptr);
    EXPECT_EQ(ours->Find("v")->text, s);
    std::string key = s;  // keys come back in lower case
    // tolower is undefined for negative values, and bytes such as the E9 in "caf\xE9" are negative
    // where char is signed, hence the cast to unsigned char first.
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(ours->Find(key), nullptr) << text;
  }
}

// The first key of a file is its first bytes: one that is not UTF-8 must
// not be taken for an encoding mark when the file is read again.
TEST(EmitYaml, FirstKeyThatIsNotUtf8ReadsBack) {
  // The first two keys start with the UTF-16 marks FE FF and FF FE. The third starts with the
  // UTF-8 mark EF BB BF, which a reader could drop as a mark instead of keeping as part of the
  // key.
  for (const std::string key : {"\xFE\xFFsecre\xFFtkey", "\xFF\xFE", "\xEF\xBB\xBFk"}) {
    YamlValue doc = YamlValue::Mapping();
    doc.Set(key, YamlValue::Text("yes"));
    const std::string text = EmitYaml(doc);
    // With a quote as the first byte, the key's own bytes no longer stand where a reader looks for
    // an encoding mark.
    EXPECT_EQ(text.front(), '"') << text;
    auto back = ParseYaml(text);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    ASSERT_EQ(back->kind, YamlValue::Kind::kMapping) << text;
    ASSERT_EQ(back->keys.size(), 1u);
    // The key can be compared without folding its case because its ASCII letters are already lower
    // case.
    EXPECT_EQ(back->keys[0], key);
    EXPECT_EQ(back->items[0].text, "yes");
  }
}

TEST(ParseYaml, KeysLowerCasedScalarsKeptAsWritten) {
  auto doc = ParseYaml(
      "Kavrel:\n"
      "  BASE:\n"
      "    SecretID: 0x1F\n"
      "    secretKEY: 00123\n"
      "    sessiontoken: 'yes'\n"
      "    scheme: ~\n"
      "    endpoint:\n"
      "    extra: 1.50\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // Joining the two lookups turns a missing outer mapping into null, so the assertion below stops
  // the test before base is dereferenced.
  const YamlValue* base = doc->Find("kavrel") ? doc->Find("kavrel")->Find("base") : nullptr;
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->Find("secretid")->text, "0x1F");
  // The plain flag records that a scalar was written without quotes. It lets EmitYaml later tell a
  // number from a string that looks like one, although both are held as text.
  EXPECT_TRUE(base->Find("secretid")->plain);
  EXPECT_EQ(base->Find("secretkey")->text, "00123");
  EXPECT_EQ(base->Find("sessiontoken")->text, "yes");
  EXPECT_FALSE(base->Find("sessiontoken")->plain);
  // A tilde and a key with nothing after it both become kNull, not empty text.
  EXPECT_EQ(base->Find("scheme")->kind, YamlValue::Kind::kNull);
  EXPECT_EQ(base->Find("endpoint")->kind, YamlValue::Kind::kNull);
  EXPECT_EQ(base->Find("extra")->text, "1.50");
}

// A document without content is a success with a null root, not an error, so callers must check
// the kind before they treat the root as a mapping.
TEST(ParseYaml, EmptyDocumentIsNull) {
  for (const char* text : {"", "\n", "# only a comment\n", "---\n"}) {
    auto doc = ParseYaml(text);
    ASSERT_TRUE(doc.ok()) << text;
    EXPECT_EQ(doc->kind, YamlValue::Kind::kNull) << text;
  }
}

// The flow sequence is never closed. The message has to give a position for the user, but must not
// name the library underneath.
TEST(ParseYaml, ReportsTheParserText) {
  auto doc = ParseYaml("kavrel: [1,\nbase: x\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().Message().find("line"), std::string::npos) << doc.error().Message();
  EXPECT_EQ(doc.error().Message().find("yaml-cpp"), std::string::npos);
}

// Values the program does not own are written back with the type they had:
// a plain number stays a number, a quoted number stays a string.
TEST(EmitYaml, FourBlankIndentAndForeignValuesKeepTheirType) {
  auto doc = ParseYaml(
      "Other:\n"
      "  Port: 8080\n"
      "  Name: \"8080\"\n"
      "  Flag: yes\n"
      "  List: [a, 2, 'off']\n"
      "  Nested: {deep: {x: 1}}\n"
      "  Empty: {}\n"
      "  None: []\n"
      "  Nothing:\n"
      "  Items:\n"
      "    - k: v\n"
      "      j: 2\n"
      "    - [x]\n"
      "top: plain text\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // Flow collections come out in block form, except empty ones, which stay {} and []. "Flag: yes"
  // stays bare although NeedsQuotes("yes") is true, because it was plain when read; 'off' was
  // quoted and so keeps quotes, now double ones.
  const std::string want =
      "other:\n"
      "    port: 8080\n"
      "    name: \"8080\"\n"
      "    flag: yes\n"
      "    list:\n"
      "        - a\n"
      "        - 2\n"
      "        - \"off\"\n"
      "    nested:\n"
      "        deep:\n"
      "            x: 1\n"
      "    empty: {}\n"
      "    none: []\n"
      "    nothing: null\n"
      "    items:\n"
      "        -\n"
      "            k: v\n"
      "            j: 2\n"
      "        -\n"
      "            - x\n"
      "top: plain text\n";
  const std::string got = EmitYaml(*doc);
  EXPECT_EQ(got, want);
  // Reading the output and writing it again must change nothing, or a file would drift with each
  // rewrite.
  auto again = ParseYaml(got);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(EmitYaml(*again), want);
}

// B and b fold to one key, so the later value 3 wins but stays in the place of the first, between
// a and c. Set follows the same rule for a, and appends the new key d.
TEST(YamlValue, SetReplacesInPlaceAndLaterDuplicatesWin) {
  auto doc = ParseYaml("a: 1\nB: 2\nb: 3\nc: 4\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(EmitYaml(*doc), "a: 1\nb: 3\nc: 4\n");
  doc->Set("a", YamlValue::Text("x"));
  doc->Set("d", YamlValue::Text(""));
  EXPECT_EQ(EmitYaml(*doc), "a: x\nb: 3\nc: 4\nd: \"\"\n");
}

// Anchors and aliases do not survive a rewrite: each alias becomes a full copy of its node, for
// mappings and scalars alike.
TEST(ParseYaml, AliasesExpandToCopies) {
  auto doc = ParseYaml("a: &x\n  k: v\nb: *x\nc: &s text\nd: *s\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(EmitYaml(*doc), "a:\n    k: v\nb:\n    k: v\nc: text\nd: text\n");
}

TEST(ParseYaml, RefusesRecursiveAndExplosiveAliases) {
  // Nine levels of ten aliases each: a billion scalars if expanded.
  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Level i stands for ten times the scalars of level i-1: 10 in l0, 100 in l1, 1000 in l2. The
  // text itself stays tiny, so only a count of expanded nodes can stop it.
  for (int i = 1; i <= 9; ++i) {
    laughs += fmt::format("l{0}: &l{0} [", i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    laughs += "]\n";
  }
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "[";
  for (int i = 0; i < 150; ++i) deep += "]";
  std::string deep_alias = "a: &a [[[[[[[[[[x]]]]]]]]]]\n";
  // Each line wraps the previous one in ten more brackets, so a0 is 20 deep, a8 is 100 and a9 is
  // 110. No line is written deeper than ten, so depth must be counted through aliases.
  for (int i = 0; i < 12; ++i) {
    deep_alias +=
        fmt::format("a{0}: &a{0} [[[[[[[[[[*a{1}]]]]]]]]]]\n", i, i ? std::to_string(i - 1) : "");
  }
  struct Case {
    std::string text, message;
  } cases[] = {
      {"kavrel: &k\n  base: *k\n",
       "error at line 2, column 9: *k refers to a node that contains it"},
      {"a: &s [1, [2, *s]]\n", "error at line 1, column 15: *s refers to a node that contains it"},
      {laughs, "aliases expand to more than 100000 nodes"},
      {deep, "nesting deeper than 100 levels"},
      {deep_alias, "nests deeper than 100 levels"},
  };
  for (const Case& c : cases) {
    auto doc = ParseYaml(c.text);
    // The label is cut to 60 characters because the generated documents are long.
    ASSERT_FALSE(doc.ok()) << c.text.substr(0, 60);
    EXPECT_NE(doc.error().Message().find(c.message), std::string::npos) << doc.error().Message();
    // Whatever limit was hit, the message must begin with a position; rfind with start 0 matches
    // only at the very beginning.
    EXPECT_EQ(doc.error().Message().rfind("error at line ", 0), 0u) << doc.error().Message();
  }
}

// The second document reaches its mapping key through an alias, so the refusal must look at the
// node the alias stands for.
TEST(ParseYaml, CollectionKeysAreRefused) {
  for (const char* text : {"? [a]\n: v\n", "x: &m {a: 1}\n*m : v\n"}) {
    auto doc = ParseYaml(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_NE(doc.error().Message().find("a mapping key must be a scalar"), std::string::npos)
        << doc.error().Message();
  }
}

}  // namespace
}  // namespace kavrel::config
