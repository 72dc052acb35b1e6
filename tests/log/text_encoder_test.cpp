/*
 * Pins the exact bytes log entries turn into: mostly text lines of bracketed sections, plus one
 * JSON line and the writes and syncs of TextIOCore. ExampleEntry supplies a fixed entry and Encode
 * runs it through a new encoder, so a case differs only in its fields, its config or one changed
 * part of the entry. The field table compares what follows kPrefix, while the section tests spell
 * out whole lines. The core test reads its results back from a MemorySink, which keeps writes
 * apart and counts syncs.
 */
#include "log/text_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "log/config.h"
#include "log/format.h"
#include "log/io_core.h"
#include "log/json_encoder.h"
#include "log/test_util.h"

namespace kavrel::log {
namespace {

using testing::ExampleTime;
using testing::MemorySink;

// What ExampleEntry renders to under a default Config, without the newline; the two must change
// together. The message is quoted because it contains spaces.
constexpr std::string_view kPrefix =
    "[2023/03/01 10:20:30.456 +08:00] [INFO] [zub_util.src:120] [\"list objects finished\"]";

Entry ExampleEntry() {
  Entry e;
  e.level = Level::kInfo;
  e.time = ExampleTime();
  e.message = "list objects finished";
  // Text lines show only the last path element and the line number; the directory and the function
  // name do not appear.
  e.caller = Caller{true, "/src/kavrel/util/zub_util.src", 120, "getZubObjects"};
  return e;
}

// The text is copied out because the buffer is held by `line`, which ends with this function. A
// new encoder per call keeps cases from affecting each other.
std::string Encode(const Entry& e, std::vector<Field> fields, Config cfg = {}) {
  auto enc = NewTextEncoder(cfg);
  BufferPtr line = enc->EncodeEntry(e, fields);
  return std::string(line->view());
}

// Carries a message and a separate verbose text, so tests can make the two differ or agree. That
// comparison decides whether an errorVerbose section appears.
class VerboseError final : public platform::ErrorPayload {
 public:
  VerboseError(std::string msg, std::string verbose)
      : msg_(std::move(msg)), verbose_(std::move(verbose)) {}
  std::string Message() const override { return msg_; }
  std::optional<std::string> Verbose() const override { return verbose_; }

 private:
  std::string msg_, verbose_;
};

// Lets a test write an array marshaler as a lambda. The lambda's status is passed on, so it can
// append elements and then fail.
class FuncArray final : public ArrayMarshaler {
 public:
  explicit FuncArray(std::function<platform::Status(ArrayEncoder&)> f) : f_(std::move(f)) {}
  platform::Status MarshalLogArray(ArrayEncoder& enc) const override { return f_(enc); }

 private:
  std::function<platform::Status(ArrayEncoder&)> f_;
};

// The same adapter for objects, whose lambda adds keyed members instead of elements.
class FuncObject final : public ObjectMarshaler {
 public:
  explicit FuncObject(std::function<platform::Status(ObjectEncoder&)> f) : f_(std::move(f)) {}
  platform::Status MarshalLogObject(ObjectEncoder& enc) const override { return f_(enc); }

 private:
  std::function<platform::Status(ObjectEncoder&)> f_;
};

TEST(TextEncoder, ExampleLinesRenderByteForByte) {
  const platform::Error err("Retry limit exceeded");
  EXPECT_EQ(
      Encode(ExampleEntry(), {Bool("isTruncated", false), Int("limit", 1000), Int("total", 25)}),
      "[2023/03/01 10:20:30.456 +08:00] [INFO] [zub_util.src:120] [\"list objects finished\"] "
      "[isTruncated=false] [limit=1000] [total=25]\n");
  // A slash or a dot needs no quotes, but the spaces in the error message do.
  EXPECT_EQ(
      Encode(ExampleEntry(), {String("zubKey", "dir/a.txt"), Int("retry", 2), Err(err)}),
      "[2023/03/01 10:20:30.456 +08:00] [INFO] [zub_util.src:120] [\"list objects finished\"] "
      "[zubKey=dir/a.txt] [retry=2] [error=\"Retry limit exceeded\"]\n");
}

struct FieldCase {
  std::string name;
  std::function<std::vector<Field>()> fields;  // fields may refer to statics below
  std::string want;                            // everything after the message section
};

TEST(TextEncoder, FieldKindsQuotingAndEscaping) {
  // Static storage lets the captureless lambdas in the table name these values, and keeps them
  // alive for fields that merely refer to them.
  static const std::vector<std::string> kStrings = {"a b", "c"};
  static const std::vector<int64_t> kInts = {1, 2};
  static const std::vector<std::string> kNone;
  static const platform::Error kVerbose =
      platform::Error::Make<VerboseError>("boom", "boom\n\tcaused by: disk");
  // The verbose text adds nothing to the message, so the line gets no errorVerbose section.
  static const platform::Error kSameVerbose = platform::Error::Make<VerboseError>("same", "same");
  static const nlohmann::json kHtml = {{"a", "<b>&"}};
  static const nlohmann::json kNumber = 5;
  static const nlohmann::json kText = "x";
  // ordered_json keeps insertion order, where nlohmann::json would sort the keys and put Limit
  // before Prefix.
  static nlohmann::ordered_json kRecord;
  kRecord["Bucket"] = "b1";
  kRecord["Region"] = "r1";
  kRecord["Prefix"] = "";
  kRecord["Recursive"] = true;
  kRecord["Limit"] = 10;
  static const FuncArray kFloat32s([](ArrayEncoder& e) {
    e.AppendFloat32(0.1f);
    e.AppendString("x y");
    return platform::Status();
  });
  // The element appended before the failure is kept, and the error follows inside the same
  // brackets under the field's key plus "Error": k gives kError.
  static const FuncArray kFailing([](ArrayEncoder& e) {
    e.AppendInt64(1);
    return platform::Status(platform::Error("no more"));
  });
  static const FuncObject kEmptyObject([](ObjectEncoder&) { return platform::Status(); });
  static const FuncObject kObject([](ObjectEncoder& e) {
    e.AddInt64("a", 1);
    e.AddString("b", "x");
    return platform::Status();
  });

  // Each `want` begins with the space that separates sections. Values stay bare unless they hold
  // something like a space, quote, backslash, '=', square bracket or control character; an empty
  // string, Chinese text and DEL stay bare too. A double backslash in these literals is a single
  // one in the log.
  const std::vector<FieldCase> cases = {
      {.name = "empty string",
       .fields = [] { return std::vector<Field>{String("k", "")}; },
       .want = " [k=]"},
      {.name = "key with space",
       .fields = [] { return std::vector<Field>{String("a key", "v")}; },
       .want = " [\"a key\"=v]"},
      {.name = "newline and tab",
       .fields = [] { return std::vector<Field>{String("k", "a\nb\tc\r")}; },
       .want = " [k=\"a\\nb\\tc\\r\"]"},
      {.name = "quote and backslash",
       .fields = [] { return std::vector<Field>{String("k", "a\"b\\c")}; },
       .want = " [k=\"a\\\"b\\\\c\"]"},
      {.name = "equals and brackets",
       .fields =
           [] {
             // '=' and square brackets delimit fields, so they force quotes even without a space,
             // but they are not escaped.
             return std::vector<Field>{String("k", "a=b"), String("l", "[x]")};
           },
       .want = " [k=\"a=b\"] [l=\"[x]\"]"},
      {.name = "control byte",
       .fields = [] { return std::vector<Field>{String("k", "\x1b")}; },
       .want = " [k=\"\\u001b\"]"},
      {.name = "invalid utf-8",
       .fields =
           [] {
             return std::vector<Field>{String("k",
                                              "a\xff"
                                              "b")};
           },
       .want = " [k=a\\ufffdb]"},
      {.name = "truncated utf-8",
       .fields = [] { return std::vector<Field>{String("k", "a\xe4\xb8")}; },
       .want = " [k=a\\ufffd\\ufffd]"},
      {.name = "chinese and DEL",
       .fields = [] { return std::vector<Field>{String("k", "中文\x7f")}; },
       .want = " [k=中文\x7f]"},
      {.name = "byte string",
       .fields = [] { return std::vector<Field>{ByteString("k", "x y")}; },
       .want = " [k=\"x y\"]"},
      {.name = "binary",
       .fields =
           [] {
             // Binary is written as base64. "hi" encodes to aGk=, whose padding '=' forces quotes,
             // while "abc" encodes to YWJj and stays bare.
             return std::vector<Field>{Binary("k", "hi"), Binary("l", "abc")};
           },
       .want = " [k=\"aGk=\"] [l=YWJj]"},
      {.name = "integers",
       .fields =
           [] {
             // The largest uint64_t, 2^64 - 1, would come out wrong if it passed through a signed
             // integer or a double.
             return std::vector<Field>{
                 Int("i", -7), Uint("u", std::numeric_limits<uint64_t>::max()), Bool("b", true)};
           },
       .want = " [i=-7] [u=18446744073709551615] [b=true]"},
      {.name = "floats",
       .fields =
           [] {
             // Floats never switch to exponent form here: 1e21 is written with all its digits and
             // 1e-7 as 0.0000001. A whole number gets no decimal point.
             return std::vector<Field>{Float64("two", 2), Float64("half", -0.5),
                                       Float64("big", 1e21), Float64("small", 1e-7)};
           },
       .want = " [two=2] [half=-0.5] [big=1000000000000000000000] [small=0.0000001]"},
      {.name = "non-finite floats",
       .fields =
           [] {
             return std::vector<Field>{Float64("n", std::nan("")),
                                       Float64("p", std::numeric_limits<double>::infinity()),
                                       Float64("m", -std::numeric_limits<double>::infinity())};
           },
       .want = " [n=NaN] [p=+Inf] [m=-Inf]"},
      {.name = "float32 keyed and as element",
       .fields =
           [] {
             // A keyed float32 is widened to double first, which exposes its rounding as
             // 0.10000000149011612; as an array element it keeps the short form 0.1. The element
             // "x y" is quoted inside the array, and quoting the whole array then escapes those
             // inner quotes.
             return std::vector<Field>{Float32("f", 0.1f), Array("a", kFloat32s)};
           },
       .want = " [f=0.10000000149011612] [a=\"[0.1,\\\"x y\\\"]\"]"},
      {.name = "complex",
       .fields =
           [] {
             // The '+' between the parts is fixed, so a negative imaginary part gives 1+-2i.
             return std::vector<Field>{Complex128("c", {1, -2}), Complex64("d", {0.5f, 1})};
           },
       .want = " [c=1+-2i] [d=0.5+1i]"},
      {.name = "durations",
       .fields =
           [] {
             using namespace std::chrono;
             // Below a second the unit drops to ms or µs. From a minute up the smaller units are
             // written even when zero, as in 2m0s, and the sign stands once in front. Nanoseconds
             // survive as a fraction: an hour and 5ns ends in 0.000000005s.
             return std::vector<Field>{
                 Duration("a", milliseconds(1500)), Duration("b", minutes(2)),
                 Duration("c", milliseconds(150)),  Duration("d", nanoseconds(0)),
                 Duration("e", microseconds(1)),    Duration("f", -hours(1) - nanoseconds(5))};
           },
       .want = " [a=1.5s] [b=2m0s] [c=150ms] [d=0s] [e=1µs] [f=-1h0m0.000000005s]"},
      {.name = "time",
       .fields = [] { return std::vector<Field>{Time("t", ExampleTime())}; },
       .want = " [t=2023/03/01 10:20:30.456 +08:00]"},
      {.name = "utc and negative zone",
       .fields =
           [] {
             Timestamp utc = ExampleTime();
             utc.offset_seconds = 0;
             Timestamp west = ExampleTime();
             // The offset changes only how the instant is shown: 02:20:30 UTC less 3h30m is
             // 22:50:30 on the day before, which crosses into February.
             west.offset_seconds = -(3 * 3600 + 30 * 60);
             return std::vector<Field>{Time("u", utc), Time("w", west)};
           },
       .want = " [u=2023/03/01 02:20:30.456 +00:00] [w=2023/02/28 22:50:30.456 -03:30]"},
      {.name = "string and int arrays",
       .fields =
           [] {
             // Elements are quoted one by one, then the array as a whole. Its square brackets
             // force the outer quotes even when it is empty.
             return std::vector<Field>{Strings("s", kStrings), Ints("i", kInts),
                                       Strings("e", kNone)};
           },
       .want = " [s=\"[\\\"a b\\\",c]\"] [i=\"[1,2]\"] [e=\"[]\"]"},
      {.name = "objects",
       .fields =
           [] {
             // Braces alone don't force quotes, so an empty object stays bare; the '=' inside
             // {a=1,b=x} does.
             return std::vector<Field>{Object("e", kEmptyObject), Object("o", kObject)};
           },
       .want = " [e={}] [o=\"{a=1,b=x}\"]"},
      {.name = "inline object",
       .fields = [] { return std::vector<Field>{Inline(kObject)}; },
       .want = " [a=1,b=x]"},
      {.name = "failing array keeps its text and reports",
       .fields = [] { return std::vector<Field>{Array("k", kFailing)}; },
       .want = " [k=\"[1]\",kError=\"no more\"]"},
      {.name = "namespace closes after the last field",
       .fields =
           [] {
             // The namespace is written as a field that opens a brace. The brace closes after the
             // last field's bracket, not inside it.
             return std::vector<Field>{Namespace("ns"), Int("a", 1)};
           },
       .want = " [ns={] [a=1]}"},
      {.name = "absent error",
       .fields =
           [] {
             // An absent error still takes up a section in the text form, as empty brackets.
             return std::vector<Field>{NilErr(), Err(std::optional<platform::Error>())};
           },
       .want = " [] []"},
      {.name = "error with verbose form",
       .fields = [] { return std::vector<Field>{Err(kVerbose)}; },
       .want = " [error=boom] [errorVerbose=\"boom\\n\\tcaused by: disk\"]"},
      {.name = "verbose form equal to the message",
       .fields = [] { return std::vector<Field>{Err(kSameVerbose)}; },
       .want = " [error=same]"},
      {.name = "reflected object escapes html",
       .fields = [] { return std::vector<Field>{Any("k", kHtml)}; },
       .want = " [k=\"{\\\"a\\\":\\\"\\\\u003cb\\\\u003e\\\\u0026\\\"}\"]"},
      {.name = "reflected scalars",
       .fields =
           [] {
             // A reflected string keeps its JSON quotes, which are then escaped, so it reads
             // differently from the same text passed through String.
             return std::vector<Field>{Any("n", kNumber), Any("s", kText)};
           },
       .want = " [n=5] [s=\"\\\"x\\\"\"]"},
      {.name = "record keeps declaration order",
       .fields = [] { return std::vector<Field>{Any("args", kRecord)}; },
       .want =
           " [args=\"{\\\"Bucket\\\":\\\"b1\\\",\\\"Region\\\":\\\"r1\\\",\\\"Prefix\\\":\\\"\\\","
           "\\\"Recursive\\\":true,\\\"Limit\\\":10}\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(ExampleEntry(), c.fields()), std::string(kPrefix) + c.want + "\n") << c.name;
  }
}

TEST(TextEncoder, Sections) {
  Entry no_message = ExampleEntry();
  // An empty message drops its whole section, while an empty string field still prints as [k=].
  no_message.message = "";
  Entry one_word = ExampleEntry();
  one_word.message = "done";
  Entry with_stack = ExampleEntry();
  with_stack.stack = "main\n\t/bin/x+0x10";
  Entry no_caller = ExampleEntry();
  // A caller that is not defined leaves no section behind, although GetCallerString on its own
  // returns <unknown>.
  no_caller.caller = Caller{};
  Entry named = ExampleEntry();
  named.logger_name = "sub";
  Entry weird_file = ExampleEntry();
  // Spaces and parentheses are dropped from the file name instead of being quoted, so "my
  // file(1).src" becomes myfile1.src.
  weird_file.caller.file = "/a b/my file(1).src";
  weird_file.caller.line = 7;
  Config no_time;
  no_time.disable_timestamp = true;

  EXPECT_EQ(Encode(no_message, {Int("a", 1)}),
            "[2023/03/01 10:20:30.456 +08:00] [INFO] [zub_util.src:120] [a=1]\n");
  EXPECT_EQ(Encode(one_word, {}),
            "[2023/03/01 10:20:30.456 +08:00] [INFO] [zub_util.src:120] [done]\n");
  EXPECT_EQ(Encode(no_caller, {}),
            "[2023/03/01 10:20:30.456 +08:00] [INFO] [\"list objects finished\"]\n");
  EXPECT_EQ(Encode(named, {}),
            "[2023/03/01 10:20:30.456 +08:00] [INFO] [sub] [zub_util.src:120] [\"list objects "
            "finished\"]\n");
  EXPECT_EQ(
      Encode(weird_file, {}),
      "[2023/03/01 10:20:30.456 +08:00] [INFO] [myfile1.src:7] [\"list objects finished\"]\n");
  EXPECT_EQ(Encode(ExampleEntry(), {}, no_time),
            "[INFO] [zub_util.src:120] [\"list objects finished\"]\n");
  // The stack comes after the namespace's closing brace, so it is not nested under ns.
  EXPECT_EQ(Encode(with_stack, {Namespace("ns"), Int("a", 1)}),
            std::string(kPrefix) + " [ns={] [a=1]} [stack=\"main\\n\\t/bin/x+0x10\"]\n");

  Entry error = ExampleEntry();
  error.level = Level::kError;
  const std::string line = Encode(error, {});
  // 42 characters are 32 for the time section, 8 for " [ERROR]" and 2 for the " [" that opens the
  // caller.
  EXPECT_EQ(line.substr(0, 42), "[2023/03/01 10:20:30.456 +08:00] [ERROR] [");
}

TEST(TextEncoder, ErrorVerboseCanBeDisabled) {
  const platform::Error e = platform::Error::Make<VerboseError>("boom", "boom with cause");
  Config cfg;
  // The two texts of this error differ, so without the flag the line would also carry
  // errorVerbose.
  cfg.disable_error_verbose = true;
  EXPECT_EQ(Encode(ExampleEntry(), {Err(e)}, cfg), std::string(kPrefix) + " [error=boom]\n");
}

TEST(TextEncoder, CallerText) {
  EXPECT_EQ(GetCallerString(Caller{}), "<unknown>");
  EXPECT_EQ(GetCallerString(Caller{true, "util/zub_util.src", 120, ""}), "zub_util.src:120");
  EXPECT_EQ(GetCallerString(Caller{true, "plain.cpp", 3, ""}), "plain.cpp:3");
}

TEST(TextIOCore, ContextLongLinesAndSyncs) {
  auto sink = std::make_shared<MemorySink>();
  auto level = std::make_shared<AtomicLevel>(Level::kDebug);
  TextIOCore core(level, NewTextEncoder(Config{}), sink);
  const Field ctx[] = {String("op", "ls"), Int("n", 1)};
  // With returns a separate core whose context fields come before those of the entry.
  auto with = core.With(ctx);

  const Field own[] = {Int("total", 25)};
  ASSERT_TRUE(with->Write(ExampleEntry(), own).ok());
  // The context does not leak back into the core it came from.
  ASSERT_TRUE(core.Write(ExampleEntry(), own).ok());

  // Much longer than a usual line, to show that it reaches the sink whole and in one write.
  const std::string big(3000, 'x');
  const Field long_field[] = {String("big", big)};
  ASSERT_TRUE(core.Write(ExampleEntry(), long_field).ok());

  auto writes = sink->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], std::string(kPrefix) + " [op=ls] [n=1] [total=25]\n");
  EXPECT_EQ(writes[1], std::string(kPrefix) + " [total=25]\n");
  EXPECT_EQ(writes[2], std::string(kPrefix) + " [big=" + big + "]\n");
  EXPECT_EQ(sink->syncs(), 0);

  // Each of these levels syncs the sink once after its write, while the INFO entries above caused
  // none. The core only writes: even for kFatal it returns and the loop goes on.
  for (Level l : {Level::kDPanic, Level::kPanic, Level::kFatal}) {
    Entry e = ExampleEntry();
    e.level = l;
    ASSERT_TRUE(core.Write(e, {}).ok());
  }
  EXPECT_EQ(sink->syncs(), 3);
}

TEST(JsonEncoder, MemberOrderAndValues) {
  auto enc = JsonEncoder::New(NewEncoderSettings(Config{}), false);
  Entry e = ExampleEntry();
  e.stack = "s";
  const platform::Error err("bad <thing>");
  static const nlohmann::json kAny = {{"x", 1}};
  // Fields keep their given order between the message and the stack. NaN has no JSON number, so it
  // becomes a string, as the duration does, and NilErr adds no member at all. Unlike a reflected
  // value, the error text keeps its angle brackets.
  const Field fields[] = {
      Int("n", 1),      String("s", "a\"b"),          Err(err),
      Any("any", kAny), Float64("nan", std::nan("")), Duration("d", std::chrono::seconds(90)),
      NilErr()};
  BufferPtr line = enc->EncodeEntry(e, fields);
  EXPECT_EQ(line->view(),
            "{\"level\":\"INFO\",\"time\":\"2023/03/01 10:20:30.456 +08:00\",\"caller\":"
            "\"zub_util.src:120\",\"message\":\"list objects finished\",\"n\":1,\"s\":\"a\\\"b\","
            "\"error\":\"bad <thing>\",\"any\":{\"x\":1},\"nan\":\"NaN\",\"d\":\"1m30s\","
            "\"stack\":\"s\"}\n");
  // Also parses the line, newline included, since matching the expected text alone does not show
  // that it is valid JSON.
  EXPECT_TRUE(nlohmann::json::accept(line->view()));
}

}  // namespace
}  // namespace kavrel::log
