// `zub ls --output ndjson` run through the built binary against the storage
// emulator: the entries of the text listing, in its order and with its
// filter and limit, one JSON object per line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/run_cli.h"
#include "emulator/emulator.h"

namespace kavrel::e2e {
namespace {

// Compares two output forms of the same listing: the built command runs once as text and once as
// ndjson on the same bucket, and the names parsed from the JSON must equal the text lines in
// order. The fixture starts an emulator and writes a configuration for it before each test; the
// test then creates its buckets, puts one-byte objects and lists them. Because each body is "x",
// size and ETag are fixed values. Odd keys are checked down to the written bytes, and a refused
// output value must leave the emulator's request counters at zero.
constexpr const char* kRegion = "ap-guangzhou";
// MD5 of the one-byte body "x", as the listing quotes it.
constexpr const char* kEtagOfX = "\"9dd4e461268c8034f5c8564e155c67a6\"";

// getline drops the newline and adds no empty element after a final one, so "a\nb\n" gives two
// lines and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ZubLsNdjsonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_.CliConfigYaml());
  }
  CliResult Ls(const std::string& bucket, std::vector<std::string> extra) {
    std::vector<std::string> args{"zub",   "ls", "--bucket-name", bucket, "--bucket-region",
                                  kRegion, "-c", config_.string()};
    // The caller's arguments go last, so a positional prefix such as "tmp/" follows the fixed
    // options.
    args.insert(args.end(), extra.begin(), extra.end());
    return box_.Run(args, "",
                    {{"KAVREL_ZUB_DOMAIN", emu_.zub_domain()}, {"KAVREL_ZUB_SCHEME", "http"}});
  }
  void Put(const std::string& bucket, const std::vector<std::string>& keys) {
    for (const auto& k : keys) ASSERT_TRUE(emu_.PutObject(bucket, k, "x").ok()) << k;
  }

  emulator::Emulator emu_;
  Sandbox box_;
  std::filesystem::path config_;
};

struct SameEntriesCase {
  const char* name;
  std::vector<std::string> flags;
};

// For each set of flags: the ndjson entries name, in order, exactly the lines
// of the text listing; objects carry their size, time and ETag, grouped
// prefixes only themselves.
TEST_F(ZubLsNdjsonE2E, SameEntriesAsTheTextListingFlatAndHierarchical) {
  // A space, a plus, a percent sign that starts no valid escape and a non-ASCII letter would all
  // come out changed if the URL encoding of a page were undone wrongly.
  const std::vector<std::string> keys = {"a b.log",     "c+d.log",  "logs/x.log", "tmp/y.log",
                                         "tmp/z/w.log", "u%zz.txt", "é.log"};
  const SameEntriesCase cases[] = {
      {.name = "one level", .flags = {}},
      {.name = "recursive below a prefix", .flags = {"tmp/", "-r"}},
      {.name = "filtered", .flags = {"-r", "--include", R"(\.log$)", "--exclude", "^tmp/"}},
      {.name = "limited", .flags = {"--limit", "3"}},
      {.name = "limited and recursive", .flags = {"-r", "--limit", "4"}},
      {.name = "prefixes filtered", .flags = {"--include", "/$"}},
  };
  for (const bool pns : {false, true}) {
    const std::string bucket = pns ? "pns-1250000" : "flat-1250000";
    ASSERT_TRUE(emu_.CreateBucket(bucket, pns).ok());
    Put(bucket, keys);
    for (const SameEntriesCase& c : cases) {
      SCOPED_TRACE(bucket + ": " + c.name);
      CliResult text = Ls(bucket, c.flags);
      // Copied because the same case runs again for the second bucket and must not keep the added
      // flags.
      std::vector<std::string> flags = c.flags;
      flags.insert(flags.end(), {"--output", "ndjson"});
      CliResult json = Ls(bucket, flags);
      ASSERT_EQ(text.exit_code, 0) << text.err;
      ASSERT_EQ(json.exit_code, 0) << json.err;
      EXPECT_EQ(json.err, "");
      std::vector<std::string> named;
      for (const std::string& line : Lines(json.out)) {
        // Without exceptions a malformed line parses to a discarded value, which is not an object,
        // so the assertion below fails and shows the line.
        const auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        ASSERT_TRUE(entry.is_object()) << line;
        if (entry.contains("prefix")) {
          EXPECT_EQ(entry.size(), 1u) << line;
          named.push_back(entry["prefix"]);
          continue;
        }
        // The three members checked below plus "key" make four, so an extra member fails here.
        EXPECT_EQ(entry.size(), 4u) << line;
        EXPECT_EQ(entry["size"], 1) << line;
        EXPECT_EQ(entry["etag"], kEtagOfX) << line;
        EXPECT_TRUE(entry["lastModified"].is_string()) << line;
        named.push_back(entry["key"]);
      }
      EXPECT_EQ(named, Lines(text.out)) << json.out;
      // Two empty listings would compare equal, so at least one entry is required.
      EXPECT_FALSE(named.empty());
    }
  }
  // The argument record keeps its members.
  EXPECT_EQ(box_.LogText().find("utput"), std::string::npos);
}

struct OddKeyCase {
  std::string key;
  std::string written;  // the "key" member as written, quotes included
};

TEST_F(ZubLsNdjsonE2E, KeysWithAnyBytesAreValidJson) {
  const OddKeyCase cases[] = {
      {.key = "bad\xff.txt", .written = R"("bad\u00ff.txt")"},
      {.key = "cr\rfake", .written = R"("cr\rfake")"},
      {.key = "esc\x1b[2J", .written = R"("esc\u001b[2J")"},
      {.key = "it's\\\x7f\"", .written = R"("it's\\\u007f\"")"},
      {.key = "two\nlines", .written = R"("two\nlines")"},
      {.key = "\xe6\x97\xa5\xe6\x9c\xac.txt", .written = "\"\xe6\x97\xa5\xe6\x9c\xac.txt\""},
  };
  const std::string bucket = "odd-1250000";
  ASSERT_TRUE(emu_.CreateBucket(bucket).ok());
  for (const OddKeyCase& c : cases) Put(bucket, {c.key});
  CliResult r = Ls(bucket, {"--output", "ndjson"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  // A newline written raw would split its entry in two and give seven lines for six keys.
  ASSERT_EQ(lines.size(), std::size(cases)) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].written);
    // Matches only the start of the line, up to the value of lastModified, because that time
    // differs between runs.
    EXPECT_EQ(lines[i].rfind("{\"key\":" + cases[i].written + ",\"size\":1,\"lastModified\":", 0),
              0u)
        << lines[i];
    EXPECT_FALSE(nlohmann::json::parse(lines[i], nullptr, false).is_discarded()) << lines[i];
  }
}

// No bucket is needed here, as the run has to end while both request counters are still zero.
TEST_F(ZubLsNdjsonE2E, BadOutputValueIsRefusedBeforeAnyRequest) {
  CliResult r = Ls("any-1250000", {"--output", "json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: --output must be text or ndjson, not \"json\"\n");
  EXPECT_EQ(emu_.ZubRequestCount(), 0u);
  EXPECT_EQ(emu_.RequestCount(), 0u);
}

}  // namespace
}  // namespace kavrel::e2e
