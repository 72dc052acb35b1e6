// `zub ls` run through the built binary against the storage emulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "e2e/run_cli.h"
#include "emulator/emulator.h"

namespace kavrel::e2e {
namespace {

using emulator::ZubFault;

// Drives the built listing command against an emulated storage server and checks its output, exit
// status, log and the requests it sent. Each test creates its bucket, puts objects, optionally
// scripts faults, runs the command and then reads back the recorded requests. Flat buckets are
// listed page by page with markers, while hierarchical ones are walked level by level. The last
// tests run the command on a terminal too, where keys with control characters are quoted, and
// compare that with the raw bytes sent to a pipe.
constexpr const char* kBucket = "bkt-1250000";
constexpr const char* kRegion = "ap-guangzhou";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Moves on by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class ZubLsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_.CliConfigYaml());
  }
  // Shared by Ls and the terminal tests, so both kinds of run reach the same emulator over plain
  // HTTP.
  std::map<std::string, std::string> Env() const {
    return {{"KAVREL_ZUB_DOMAIN", emu_.zub_domain()}, {"KAVREL_ZUB_SCHEME", "http"}};
  }
  CliResult Ls(std::vector<std::string> extra, const std::string& bucket = kBucket) {
    std::vector<std::string> args{"zub",   "ls", "--bucket-name", bucket, "--bucket-region",
                                  kRegion, "-c", config_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return box_.Run(args, "", Env());
  }
  void Put(const std::vector<std::string>& keys, const std::string& bucket = kBucket) {
    for (const auto& k : keys) ASSERT_TRUE(emu_.PutObject(bucket, k, "x").ok()) << k;
  }
  // The emulator records a request before it replies, so once the client is
  // done every request it had answered is on record; `at_least` waits (within
  // a bound) for requests the client gave up on, recorded when the emulator
  // notices.
  std::vector<emulator::ZubRecordedRequest> Settled(std::size_t at_least = 0) const {
    // A timeout marks the test failed but does not stop it, and the requests recorded so far are
    // still returned.
    EXPECT_TRUE(emu_.WaitForZubRequests(at_least, std::chrono::seconds(5)));
    return emu_.ZubRequests();
  }
  // Keeps the GET requests in recorded order and leaves out the HEAD probe. Requests of earlier
  // runs in the same test stay in the list until ClearZubRequests, which is why some checks use
  // back().
  std::vector<emulator::ZubRecordedRequest> Lists() const {
    std::vector<emulator::ZubRecordedRequest> out;
    for (auto& r : Settled()) {
      if (r.method == "GET") out.push_back(r);
    }
    return out;
  }

  emulator::Emulator emu_;
  Sandbox box_;
  std::filesystem::path config_;
};

TEST_F(ZubLsE2E, FlatListingInPagesOfAThousand) {
  ASSERT_TRUE(emu_.CreateBucket(kBucket).ok());
  ASSERT_TRUE(emu_.AddObjects(kBucket, 2500,
                              [](std::size_t i) {
                                char key[32];
                                // Zero padding to five digits makes byte order equal number order,
                                // so the first key is k00000 and the last k02499.
                                std::snprintf(key, sizeof key, "k%05zu", i);
                                return emulator::ZubObjectSpec{key, ""};
                              })
                  .ok());
  CliResult r = Ls({});
  ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 500) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2500u);
  EXPECT_EQ(lines.front(), "k00000");
  EXPECT_EQ(lines.back(), "k02499");
  const auto lists = Lists();
  // 2500 keys at 1000 per page take three requests, the last one for the remaining 500.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].QueryValue("delimiter"), "/");
  EXPECT_EQ(lists[0].QueryValue("encoding-type"), "url");
  EXPECT_EQ(lists[0].QueryValue("max-keys"), "1000");
  EXPECT_EQ(lists[0].QueryValue("marker"), std::nullopt);
  // Each later page starts after the last key of the one before; keys count from 0, so the first
  // page ends at k00999.
  EXPECT_EQ(lists[1].QueryValue("marker"), "k00999");
  EXPECT_EQ(lists[2].QueryValue("marker"), "k01999");
  const std::string log = box_.LogText();
  EXPECT_NE(log.find("start to list zub objects"), std::string::npos);
  EXPECT_NE(log.find("list objects finished"), std::string::npos);
  EXPECT_NE(log.find("[\"list objects finished\"] [isTruncated=false] [limit=0] [total=2500]"),
            std::string::npos)
      << log;
}

TEST_F(ZubLsE2E, LevelsLimitFiltersAndDecoding) {
  ASSERT_TRUE(emu_.CreateBucket(kBucket).ok());
  Put({"a b.log", "c+d.log", "logs/x.log", "tmp/y.log", "tmp/z/w.log", "u%zz.txt", "é.log"});

  CliResult level = Ls({});
  EXPECT_EQ(level.exit_code, 0);
  // Grouped prefixes come first, then the keys of the level. "u%zz.txt" holds no valid escape and
  // must survive decoding unchanged.
  EXPECT_EQ(level.out, "logs/\ntmp/\na b.log\nc+d.log\nu%zz.txt\né.log\n");

  CliResult deep = Ls({"tmp/", "-r"});
  EXPECT_EQ(deep.out, "tmp/y.log\ntmp/z/w.log\n");
  // A recursive listing of a flat bucket sends no delimiter, so the server returns keys from all
  // depths without grouping them.
  EXPECT_EQ(Lists().back().QueryValue("delimiter"), std::nullopt);
  EXPECT_EQ(Lists().back().QueryValue("prefix"), "tmp/");

  CliResult filtered = Ls({"-r", "--include", R"(\.log$)", "--exclude", "^tmp/"});
  // tmp/y.log matches both expressions and is missing, so an exclusion wins over an inclusion.
  EXPECT_EQ(filtered.out, "a b.log\nc+d.log\nlogs/x.log\né.log\n");

  CliResult limited = Ls({"--limit", "3"});
  // Grouped prefixes count toward the limit: two prefixes and one key make three.
  EXPECT_EQ(limited.out, "logs/\ntmp/\na b.log\n");
  const std::string log = box_.LogText();
  // The newline in the searched text pins the end of the record, so nothing may follow the total.
  EXPECT_NE(log.find("[\"list objects finished\"] [limit=3] [total=3]\n"), std::string::npos)
      << log;

  // A key or prefix that matches nothing prints nothing.
  CliResult none = Ls({"nothing/"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
}

TEST_F(ZubLsE2E, HierarchicalBucketsAreWalkedDepthFirst) {
  ASSERT_TRUE(emu_.CreateBucket(kBucket, /*pns=*/true).ok());
  Put({"a/1.txt", "a/b/2.txt", "c.txt"});

  CliResult all = Ls({"-r"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  // At each level the keys come first, then each prefix followed at once by its own contents. That
  // puts c.txt before a/ although "a" sorts first.
  EXPECT_EQ(all.out, "c.txt\na/\na/1.txt\na/b/\na/b/2.txt\n");
  std::string log = box_.LogText();
  EXPECT_NE(log.find("start to list pns objects"), std::string::npos);
  // One record for each level listed: the top, a/ and a/b/.
  EXPECT_EQ(Count(log, "list current prefix finished"), 3u);
  // Unlike in a flat bucket, the delimiter is sent even with -r, because the walk asks for one
  // level at a time.
  for (const auto& r : Lists()) EXPECT_EQ(r.QueryValue("delimiter"), "/");

  CliResult one = Ls({});
  EXPECT_EQ(one.out, "c.txt\na/\n");

  Settled();
  // Forgets the requests of the two runs above, so the count below covers the limited run only.
  emu_.ClearZubRequests();
  CliResult limited = Ls({"-r", "--limit", "3"});
  EXPECT_EQ(limited.out, "c.txt\na/\na/1.txt\n");
  EXPECT_EQ(Lists().size(), 2u);  // the top level and a/; a/b/ is never asked for
  log = box_.LogText();
  EXPECT_EQ(Count(log, "scan objects finished"), 1u);

  CliResult txt = Ls({"-r", "--include", R"(\.txt$)"});
  // The expression hides the lines of a/ and a/b/ but does not stop the descent into them, so the
  // files below still appear.
  EXPECT_EQ(txt.out, "c.txt\na/1.txt\na/b/2.txt\n");
}

TEST_F(ZubLsE2E, BadExpressionIsRefusedBeforeAnyRequest) {
  CliResult r = Ls({"--exclude", "a(b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "invalid --exclude expression \"a(b\": missing ): a(b\n");
  // Not even the HEAD probe may have been sent.
  EXPECT_TRUE(Settled().empty());
}

TEST_F(ZubLsE2E, FailedProbeEndsWithItsText) {
  CliResult r = Ls({}, "nobucket-1250000");
  EXPECT_EQ(r.exit_code, 1);
  // The failure text of the probe is expected on standard output here, not on standard error.
  EXPECT_EQ(r.out.rfind("HEAD http://nobucket-1250000.zub.", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(": 404 "), std::string::npos) << r.out;
  // Only the probe is on record, so no listing was tried after the 404.
  EXPECT_EQ(Settled().size(), 1u);
}

TEST_F(ZubLsE2E, SecondPageFailingThreeTimesEndsThroughTheFatalRecord) {
  ASSERT_TRUE(emu_.CreateBucket(kBucket).ok());
  ASSERT_TRUE(
      emu_.AddObjects(kBucket, 1500,
                      [](std::size_t i) {
                        // Starting at 100000 keeps all names the same length, so they sort in the
                        // order of i.
                        return emulator::ZubObjectSpec{"k" + std::to_string(100000 + i), ""};
                      })
          .ok());
  // 3 tries of up to 3 attempts each.
  emu_.ScriptZub(ZubFault::Status(503).On("GET").WithQuery("marker").Times(9));
  CliResult r = Ls({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Lines(r.out).size(), 1000u);
  const std::string log = box_.LogText();
  // One record per try, not per attempt: nine failed requests leave three records.
  EXPECT_EQ(Count(log, "get bucket failed"), 3u);
  EXPECT_NE(log.find("list objects error"), std::string::npos);
  EXPECT_NE(log.find("Retry limit exceeded"), std::string::npos);
  // One good first page plus nine failed requests for the second.
  EXPECT_EQ(Lists().size(), 10u);
}

TEST_F(ZubLsE2E, PageFailingItsTriesIsNamedOnStandardError) {
  for (bool pns : {false, true}) {
    SCOPED_TRACE(pns ? "scan" : "flat");
    const std::string bucket = pns ? "pns-1250000" : "flat-1250000";
    ASSERT_TRUE(emu_.CreateBucket(bucket, pns).ok());
    Put({"a"}, bucket);
    // Limited to GET so that the HEAD probe still succeeds and the failure falls on the listing.
    // The nine replies are used up by this run, so the second bucket scripts its own.
    emu_.ScriptZub(ZubFault::Status(503).On("GET").Times(9));
    CliResult r = Ls({}, bucket);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // One line: the failure and what its last try ran into.
    EXPECT_EQ(r.err.rfind("list objects failed: Retry limit exceeded; last try: GET http://" +
                              bucket + ".zub.",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find(": 503 ServiceUnavailable"), std::string::npos) << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    ASSERT_FALSE(r.err.empty());
    // Together with the count of one, this puts the only newline at the very end.
    EXPECT_EQ(r.err.back(), '\n');
    // The fatal record stays as it was.
    EXPECT_NE(box_.LogText().find("[\"list objects error\"] [error=\"Retry limit exceeded\"]"),
              std::string::npos)
        << box_.LogText();
  }
}

TEST_F(ZubLsE2E, CredentialFlagsOverrideTheConfiguration) {
  ASSERT_TRUE(emu_.CreateBucket(kBucket).ok());
  Put({"one"});
  const auto key = emu_.keys().front();
  // Overwrites the file that Ls passes with -c, so from here on a run without credential flags
  // signs with an unknown id.
  box_.Write(config_, emu_.CliConfigYaml({"AKIDnobody", "wrong", ""}));
  CliResult refused = Ls({});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find(": 403 "), std::string::npos) << refused.out;

  // The configuration still holds the wrong pair, so success shows that the flags took precedence.
  CliResult ok = Ls({"-i", key.secret_id, "--secret-key", key.secret_key});
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
  EXPECT_EQ(ok.out, "one\n");
  // The log covers the run that was given the secret on its command line, and the secret must not
  // appear in it.
  EXPECT_EQ(box_.LogText().find(key.secret_key), std::string::npos);
}

// Keys that would drive a terminal: on a terminal each is shown in the
// shell's quoted form, one line per key; elsewhere every key is written
// byte for byte, as scripts and pipes expect.
struct ShownKey {
  std::string key;
  std::string on_terminal;
};

// Listed in byte order of the keys, the order in which they are printed. Quoted bytes use three
// octal digits: 0x9b is 155, written \233. The literal for that key is split because "31" would
// otherwise be read as more hexadecimal digits. A space or valid non-ASCII text alone does not
// cause quoting.
const std::vector<ShownKey> kHostileKeys = {
    {.key = "a b.txt", .on_terminal = "a b.txt"},
    {.key = "bad\xff.txt", .on_terminal = "$'bad\\377.txt'"},
    {.key = "c1\xc2\x9b"
            "31m",
     .on_terminal = "$'c1\\302\\23331m'"},
    {.key = "cr\rfake success", .on_terminal = "$'cr\\rfake success'"},
    {.key = "esc\x1b[2J\x1b]0;title\x07", .on_terminal = "$'esc\\033[2J\\033]0;title\\a'"},
    {.key = "it's\\\x7f", .on_terminal = "$'it\\'s\\\\\\177'"},
    {.key = "two\nlines", .on_terminal = "$'two\\nlines'"},
    {.key = "\xe6\x97\xa5\xe6\x9c\xac.txt", .on_terminal = "\xe6\x97\xa5\xe6\x9c\xac.txt"},
};

// Ends every element with a newline, the last one too, and leaves newlines inside a key alone, so
// the result can be compared with raw output.
std::string JoinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(ZubLsE2E, KeysWithControlCharactersAreQuotedOnATerminal) {
  ASSERT_TRUE(emu_.CreateBucket(kBucket).ok());
  std::vector<std::string> keys, shown;
  for (const auto& k : kHostileKeys) {
    keys.push_back(k.key);
    shown.push_back(k.on_terminal);
  }
  Put(keys);
  // Spelled out here because Ls runs the command without a terminal.
  std::vector<std::string> args{"zub",   "ls", "--bucket-name", kBucket, "--bucket-region",
                                kRegion, "-c", config_.string()};
  CliResult r = box_.RunOnTerminal(args, Env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, JoinedLines(shown));

  // The same listing into a pipe: byte for byte.
  r = Ls({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, JoinedLines(keys));
}

TEST_F(ZubLsE2E, HierarchicalScanQuotesPrefixesAndKeysOnATerminal) {
  const std::string bucket = "pns-1250000";
  ASSERT_TRUE(emu_.CreateBucket(bucket, /*pns=*/true).ok());
  // The escape byte sits in the directory name, so it shows up both in the prefix line and in the
  // key below it.
  Put({"dir\x1b/in\nner", "top\r"}, bucket);
  std::vector<std::string> args{"zub", "ls", "--bucket-name", bucket, "--bucket-region", kRegion,
                                "-r",  "-c", config_.string()};
  CliResult r = box_.RunOnTerminal(args, Env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole path is quoted as one string, not part by part. "top" comes before "dir" because
  // keys of a level precede its prefixes.
  EXPECT_EQ(r.out, "$'top\\r'\n$'dir\\033/'\n$'dir\\033/in\\nner'\n");

  r = Ls({"-r"}, bucket);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "top\r\ndir\x1b/\ndir\x1b/in\nner\n");
}

}  // namespace
}  // namespace kavrel::e2e
