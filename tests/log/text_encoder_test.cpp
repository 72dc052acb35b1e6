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

constexpr std::string_view kPrefix =
    "[2023/03/01 10:20:30.456 +08:00] [INFO] [zub_util.src:120] [\"list objects finished\"]";

Entry ExampleEntry() {
  Entry e;
  e.level = Level::kInfo;
  e.time = ExampleTime();
  e.message = "list objects finished";
  e.caller = Caller{true, "/src/kavrel/util/zub_util.src", 120, "getZubObjects"};
  return e;
}

std::string Encode(const Entry& e, std::vector<Field> fields, Config cfg = {}) {
  auto enc = NewTextEncoder(cfg);
  BufferPtr line = enc->EncodeEntry(e, fields);
  return std::string(line->view());
}

class VerboseError final : public platform::ErrorPayload {
 public:
  VerboseError(std::string msg, std::string verbose)
      : msg_(std::move(msg)), verbose_(std::move(verbose)) {}
  std::string Message() const override { return msg_; }
  std::optional<std::string> Verbose() const override { return verbose_; }

 private:
  std::string msg_, verbose_;
};

class FuncArray final : public ArrayMarshaler {
 public:
  explicit FuncArray(std::function<platform::Status(ArrayEncoder&)> f) : f_(std::move(f)) {}
  platform::Status MarshalLogArray(ArrayEncoder& enc) const override { return f_(enc); }

 private:
  std::function<platform::Status(ArrayEncoder&)> f_;
};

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
  static const std::vector<std::string> kStrings = {"a b", "c"};
  static const std::vector<int64_t> kInts = {1, 2};
  static const std::vector<std::string> kNone;
  static const platform::Error kVerbose =
      platform::Error::Make<VerboseError>("boom", "boom\n\tcaused by: disk");
  static const platform::Error kSameVerbose = platform::Error::Make<VerboseError>("same", "same");
  static const nlohmann::json kHtml = {{"a", "<b>&"}};
  static const nlohmann::json kNumber = 5;
  static const nlohmann::json kText = "x";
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

  const std::vector<FieldCase> cases = {
      {"empty string", [] { return std::vector<Field>{String("k", "")}; }, " [k=]"},
      {"key with space", [] { return std::vector<Field>{String("a key", "v")}; }, " [\"a key\"=v]"},
      {"newline and tab", [] { return std::vector<Field>{String("k", "a\nb\tc\r")}; },
       " [k=\"a\\nb\\tc\\r\"]"},
      {"quote and backslash", [] { return std::vector<Field>{String("k", "a\"b\\c")}; },
       " [k=\"a\\\"b\\\\c\"]"},
      {"equals and brackets",
       [] {
         return std::vector<Field>{String("k", "a=b"), String("l", "[x]")};
       },
       " [k=\"a=b\"] [l=\"[x]\"]"},
      {"control byte", [] { return std::vector<Field>{String("k", "\x1b")}; }, " [k=\"\\u001b\"]"},
      {"invalid utf-8",
       [] {
         return std::vector<Field>{String("k",
                                          "a\xff"
                                          "b")};
       },
       " [k=a\\ufffdb]"},
      {"truncated utf-8", [] { return std::vector<Field>{String("k", "a\xe4\xb8")}; },
       " [k=a\\ufffd\\ufffd]"},
      {"chinese and DEL", [] { return std::vector<Field>{String("k", "中文\x7f")}; },
       " [k=中文\x7f]"},
      {"byte string", [] { return std::vector<Field>{ByteString("k", "x y")}; }, " [k=\"x y\"]"},
      {"binary",
       [] {
         return std::vector<Field>{Binary("k", "hi"), Binary("l", "abc")};
       },
       " [k=\"aGk=\"] [l=YWJj]"},
      {"integers",
       [] {
         return std::vector<Field>{Int("i", -7), Uint("u", std::numeric_limits<uint64_t>::max()),
                                   Bool("b", true)};
       },
       " [i=-7] [u=18446744073709551615] [b=true]"},
      {"floats",
       [] {
         return std::vector<Field>{Float64("two", 2), Float64("half", -0.5), Float64("big", 1e21),
                                   Float64("small", 1e-7)};
       },
       " [two=2] [half=-0.5] [big=1000000000000000000000] [small=0.0000001]"},
      {"non-finite floats",
       [] {
         return std::vector<Field>{Float64("n", std::nan("")),
                                   Float64("p", std::numeric_limits<double>::infinity()),
                                   Float64("m", -std::numeric_limits<double>::infinity())};
       },
       " [n=NaN] [p=+Inf] [m=-Inf]"},
      {"float32 keyed and as element",
       [] {
         return std::vector<Field>{Float32("f", 0.1f), Array("a", kFloat32s)};
       },
       " [f=0.10000000149011612] [a=\"[0.1,\\\"x y\\\"]\"]"},
      {"complex",
       [] {
         return std::vector<Field>{Complex128("c", {1, -2}), Complex64("d", {0.5f, 1})};
       },
       " [c=1+-2i] [d=0.5+1i]"},
      {"durations",
       [] {
         using namespace std::chrono;
         return std::vector<Field>{
             Duration("a", milliseconds(1500)), Duration("b", minutes(2)),
             Duration("c", milliseconds(150)),  Duration("d", nanoseconds(0)),
             Duration("e", microseconds(1)),    Duration("f", -hours(1) - nanoseconds(5))};
       },
       " [a=1.5s] [b=2m0s] [c=150ms] [d=0s] [e=1µs] [f=-1h0m0.000000005s]"},
      {"time", [] { return std::vector<Field>{Time("t", ExampleTime())}; },
       " [t=2023/03/01 10:20:30.456 +08:00]"},
      {"utc and negative zone",
       [] {
         Timestamp utc = ExampleTime();
         utc.offset_seconds = 0;
         Timestamp west = ExampleTime();
         west.offset_seconds = -(3 * 3600 + 30 * 60);
         return std::vector<Field>{Time("u", utc), Time("w", west)};
       },
       " [u=2023/03/01 02:20:30.456 +00:00] [w=2023/02/28 22:50:30.456 -03:30]"},
      {"string and int arrays",
       [] {
         return std::vector<Field>{Strings("s", kStrings), Ints("i", kInts), Strings("e", kNone)};
       },
       " [s=\"[\\\"a b\\\",c]\"] [i=\"[1,2]\"] [e=\"[]\"]"},
      {"objects",
       [] {
         return std::vector<Field>{Object("e", kEmptyObject), Object("o", kObject)};
       },
       " [e={}] [o=\"{a=1,b=x}\"]"},
      {"inline object", [] { return std::vector<Field>{Inline(kObject)}; }, " [a=1,b=x]"},
      {"failing array keeps its text and reports",
       [] { return std::vector<Field>{Array("k", kFailing)}; }, " [k=\"[1]\",kError=\"no more\"]"},
      {"namespace closes after the last field",
       [] {
         return std::vector<Field>{Namespace("ns"), Int("a", 1)};
       },
       " [ns={] [a=1]}"},
      {"absent error",
       [] {
         return std::vector<Field>{NilErr(), Err(std::optional<platform::Error>())};
       },
       " [] []"},
      {"error with verbose form", [] { return std::vector<Field>{Err(kVerbose)}; },
       " [error=boom] [errorVerbose=\"boom\\n\\tcaused by: disk\"]"},
      {"verbose form equal to the message", [] { return std::vector<Field>{Err(kSameVerbose)}; },
       " [error=same]"},
      {"reflected object escapes html", [] { return std::vector<Field>{Any("k", kHtml)}; },
       " [k=\"{\\\"a\\\":\\\"\\\\u003cb\\\\u003e\\\\u0026\\\"}\"]"},
      {"reflected scalars",
       [] {
         return std::vector<Field>{Any("n", kNumber), Any("s", kText)};
       },
       " [n=5] [s=\"\\\"x\\\"\"]"},
      {"record keeps declaration order", [] { return std::vector<Field>{Any("args", kRecord)}; },
       " [args=\"{\\\"Bucket\\\":\\\"b1\\\",\\\"Region\\\":\\\"r1\\\",\\\"Prefix\\\":\\\"\\\","
       "\\\"Recursive\\\":true,\\\"Limit\\\":10}\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(ExampleEntry(), c.fields()), std::string(kPrefix) + c.want + "\n") << c.name;
  }
}

TEST(TextEncoder, Sections) {
  Entry no_message = ExampleEntry();
  no_message.message = "";
  Entry one_word = ExampleEntry();
  one_word.message = "done";
  Entry with_stack = ExampleEntry();
  with_stack.stack = "main\n\t/bin/x+0x10";
  Entry no_caller = ExampleEntry();
  no_caller.caller = Caller{};
  Entry named = ExampleEntry();
  named.logger_name = "sub";
  Entry weird_file = ExampleEntry();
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
  EXPECT_EQ(Encode(with_stack, {Namespace("ns"), Int("a", 1)}),
            std::string(kPrefix) + " [ns={] [a=1]} [stack=\"main\\n\\t/bin/x+0x10\"]\n");

  Entry error = ExampleEntry();
  error.level = Level::kError;
  const std::string line = Encode(error, {});
  EXPECT_EQ(line.substr(0, 42), "[2023/03/01 10:20:30.456 +08:00] [ERROR] [");
}

TEST(TextEncoder, ErrorVerboseCanBeDisabled) {
  const platform::Error e = platform::Error::Make<VerboseError>("boom", "boom with cause");
  Config cfg;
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
  auto with = core.With(ctx);

  const Field own[] = {Int("total", 25)};
  ASSERT_TRUE(with->Write(ExampleEntry(), own).ok());
  // The context does not leak back into the core it came from.
  ASSERT_TRUE(core.Write(ExampleEntry(), own).ok());

  const std::string big(3000, 'x');
  const Field long_field[] = {String("big", big)};
  ASSERT_TRUE(core.Write(ExampleEntry(), long_field).ok());

  auto writes = sink->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], std::string(kPrefix) + " [op=ls] [n=1] [total=25]\n");
  EXPECT_EQ(writes[1], std::string(kPrefix) + " [total=25]\n");
  EXPECT_EQ(writes[2], std::string(kPrefix) + " [big=" + big + "]\n");
  EXPECT_EQ(sink->syncs(), 0);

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
  EXPECT_TRUE(nlohmann::json::accept(line->view()));
}

}  // namespace
}  // namespace kavrel::log
