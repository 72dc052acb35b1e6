/*
 * Follows configuration text through its whole round: parsing, decoding into a record, putting a
 * record back into a document, and writing that to a file. Decoding is lenient about key case and
 * missing groups but strict about shapes, and the tests fix both sides. The Put functions edit a
 * parsed document in place, so their results are checked as emitted text, where key order,
 * indentation and quoting are visible.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config_file.h"
#include "support/temp_dir.h"

namespace kavrel::config {
namespace {

namespace fs = std::filesystem;
using platform::Status;

// Uses EXPECT because the ASSERT macros return without a value, which a function with a result
// doesn't allow. If decoding fails, the caller gets an empty record and its own checks go on.
Config Decoded(const std::string& text) {
  auto doc = ParseYaml(text);
  EXPECT_TRUE(doc.ok()) << text;
  auto config = DecodeConfig(*doc);
  EXPECT_TRUE(config.ok()) << text << ": " << config.error().Message();
  return config.ok() ? *config : Config{};
}

TEST(DecodeConfig, MatchesKeysWithoutRegardToCase) {
  Config c = Decoded(
      "KAVREL:\n  Base:\n    SECRETID: id\n    SecretKey: key\n    sessionToken: tok\n"
      "    Scheme: https\n    ENDPOINT: kavra.region.example\n");
  EXPECT_EQ(c.base.secret_id, "id");
  EXPECT_EQ(c.base.secret_key, "key");
  EXPECT_EQ(c.base.session_token, "tok");
  EXPECT_EQ(c.base.scheme, "https");
  EXPECT_EQ(c.base.endpoint, "kavra.region.example");
}

// Unquoted values keep their spelling: 0x1F does not become 31, and 00123 keeps its zeros, which
// matters for a key made of digits. Quotes and escapes are resolved, so '007' gives 007, while ~,
// null and nothing at all give an empty text.
TEST(DecodeConfig, NumbersAndBooleansKeepTheirWrittenText) {
  struct Case {
    std::string written, want;
  } cases[] = {
      {"0x1F", "0x1F"},   {"00123", "00123"},    {"1e3", "1e3"},   {".5", ".5"},
      {"1_000", "1_000"}, {"yes", "yes"},        {"True", "True"}, {"-0", "-0"},
      {"'007'", "007"},   {"\"a\\tb\"", "a\tb"}, {"~", ""},        {"null", ""},
      {"", ""},           {"12:30", "12:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decoded("kavrel:\n  base:\n    secretkey: " + c.written + "\n").base.secret_key,
              c.want)
        << c.written;
  }
}

TEST(DecodeConfig, MissingOrEmptyGroupsGiveAnEmptyRecord) {
  // The cases stop at each level in turn: an empty document, no kavrel key, kavrel without a value
  // or with an empty map, an empty base, and only an unrelated key inside kavrel.
  for (const char* text : {"", "other: 1\n", "kavrel:\n", "kavrel: {}\n", "kavrel:\n  base:\n",
                           "kavrel:\n  other: x\n"}) {
    Config c = Decoded(text);
    EXPECT_EQ(c.base.secret_id, "") << text;
    EXPECT_EQ(c.base.scheme, "") << text;
  }
}

TEST(DecodeConfig, WrongShapesFail) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"kavrel: 5\n", "'kavrel' expected a map, got a scalar"},
      {"kavrel: [a]\n", "'kavrel' expected a map, got a sequence"},
      {"kavrel:\n  base: text\n", "'kavrel.base' expected a map, got a scalar"},
      {"kavrel:\n  base:\n    secretid: [a]\n",
       "'kavrel.base.secretid' expected a text, got a sequence"},
      {"kavrel:\n  base:\n    scheme: {a: b}\n",
       "'kavrel.base.scheme' expected a text, got a mapping"},
  };
  for (const auto& c : cases) {
    // Each text is valid YAML, so parsing must succeed and the error must come from DecodeConfig.
    // It names the dotted path, the expected shape and the one found.
    auto doc = ParseYaml(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    auto config = DecodeConfig(*doc);
    ASSERT_FALSE(config.ok()) << c.text;
    EXPECT_EQ(config.error().Message(), c.message);
  }
}

// The values follow the member order: id, key, token, scheme, endpoint. The key 0123 looks like a
// number and the token is empty, so both must come out in quotes to remain texts.
BaseConfig SampleBase() { return {"AKID", "0123", "", "https", "kavra.internal.example"}; }

TEST(PutBase, ReplacesOnlyTheBaseGroup) {
  auto doc =
      ParseYaml("top: 1\nkavrel:\n  base:\n    secretid: old\n    stale: gone\n  region: r1\n");
  ASSERT_TRUE(doc.ok());
  // The base group is replaced as a whole, so its unknown key "stale" goes, while "region" beside
  // it and "top" outside it stay in their places.
  PutBase(*doc, SampleBase());
  EXPECT_EQ(EmitYaml(*doc),
            "top: 1\n"
            "kavrel:\n"
            "    base:\n"
            "        secretid: AKID\n"
            "        secretkey: \"0123\"\n"
            "        sessiontoken: \"\"\n"
            "        scheme: https\n"
            "        endpoint: kavra.internal.example\n"
            "    region: r1\n");
}

TEST(PutKavrel, ReplacesTheWholeGroupAndKeepsOtherKeys) {
  auto doc = ParseYaml("kavrel:\n  region: r1\nzz: [1]\n");
  ASSERT_TRUE(doc.ok());
  // Here "region" goes as well, since all of kavrel is replaced; only keys outside that group
  // survive.
  PutKavrel(*doc, Config{SampleBase()});
  EXPECT_EQ(EmitYaml(*doc),
            "kavrel:\n"
            "    base:\n"
            "        secretid: AKID\n"
            "        secretkey: \"0123\"\n"
            "        sessiontoken: \"\"\n"
            "        scheme: https\n"
            "        endpoint: kavra.internal.example\n"
            "zz:\n"
            "    - 1\n");
  // A default-constructed value has no map yet, so the call has to create one. Unset fields are
  // written as empty texts, not left out.
  YamlValue empty;
  PutKavrel(empty, Config{});
  EXPECT_EQ(EmitYaml(empty),
            "kavrel:\n    base:\n        secretid: \"\"\n        secretkey: \"\"\n"
            "        sessiontoken: \"\"\n        scheme: \"\"\n        endpoint: \"\"\n");
}

class WriteConfigFileTest : public testing::Test {
 protected:
  testing_support::TempDir tmp_{"kavrel-cfg"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(WriteConfigFileTest, ChoosesTheFormatByExtension) {
  YamlValue doc;
  PutKavrel(doc, Config{SampleBase()});
  // The dot that starts ".kavrel" does not begin an extension, so that name passes like "config",
  // while "x." has an empty extension and is refused. Case is ignored: "c.YAML" passes.
  struct Case {
    std::string name;
    std::string error;  // "" when the write succeeds
  } cases[] = {
      {".kavrel", ""},
      {"config", ""},
      {"a.yaml", ""},
      {"b.yml", ""},
      {"c.YAML", ""},
      {"x.conf", "Unsupported Config Type \"conf\""},
      {"x.json", "Unsupported Config Type \"json\""},
      {".kavrel.toml", "Unsupported Config Type \"toml\""},
      {"x.", "Unsupported Config Type \"\""},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / c.name;
    Status s = WriteConfigFile(path.string(), doc);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Message();
      std::ifstream in(path);
      std::stringstream content;
      content << in.rdbuf();
      EXPECT_EQ(content.str(), EmitYaml(doc)) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().Message(), c.error);
      // The refusal must come before anything is created on disk.
      EXPECT_FALSE(fs::exists(path)) << c.name;
    }
  }
}

}  // namespace
}  // namespace kavrel::config
