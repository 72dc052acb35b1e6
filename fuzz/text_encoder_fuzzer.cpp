// The log's text line encoder over records built from arbitrary bytes: the
// logger name, message, caller, stack, context fields and record fields of
// every kind (texts, numbers, errors with a verbose form, reflected JSON,
// arrays, objects, namespaces) carry fuzzed texts and values.
// Properties: the result is one line (ending in the line break, with no other
// control byte), well-formed UTF-8, and its brackets balance outside
// double-quoted texts, so a reader can split it into sections.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "log/entry.h"
#include "log/field.h"
#include "log/text_encoder.h"

namespace {

using namespace kavrel;

// The two texts are drawn separately, so the encoder can meet different bytes in each. Verbose()
// returns a value even when the text is empty, never nullopt.
class VerboseError final : public platform::ErrorPayload {
 public:
  VerboseError(std::string message, std::string verbose)
      : message_(std::move(message)), verbose_(std::move(verbose)) {}
  std::string Message() const override { return message_; }
  std::optional<std::string> Verbose() const override { return verbose_; }

 private:
  std::string message_;
  std::string verbose_;
};

// Appends the count after the strings, so one array mixes two element kinds, and an empty items
// still yields one element, 0.
class TextArray final : public log::ArrayMarshaler {
 public:
  std::vector<std::string> items;
  platform::Status MarshalLogArray(log::ArrayEncoder& enc) const override {
    for (const std::string& s : items) enc.AppendString(s);
    enc.AppendInt64(static_cast<int64_t>(items.size()));
    return {};
  }
};

// Members are a vector of pairs, not a map, so duplicate and empty keys reach the encoder in the
// order drawn. The namespace is opened last and nothing here closes it, which leaves "inner"
// inside it and the closing to the encoder; an empty ns opens none.
class TextObject final : public log::ObjectMarshaler {
 public:
  std::vector<std::pair<std::string, std::string>> members;
  std::string ns;
  platform::Status MarshalLogObject(log::ObjectEncoder& enc) const override {
    for (const auto& [k, v] : members) enc.AddString(k, v);
    if (!ns.empty()) {
      enc.OpenNamespace(ns);
      enc.AddBool("inner", true);
    }
    return {};
  }
};

// Owns everything the fields of one record refer to.
struct Record {
  // These are deques because fields keep views and references into them, and emplace_back on a
  // deque leaves existing elements in place. A growing vector would move short strings and leave
  // the views dangling.
  std::deque<std::string> texts;
  std::deque<platform::Error> errors;
  std::deque<nlohmann::json> values;
  std::deque<std::vector<std::string>> string_lists;
  std::deque<std::vector<int64_t>> int_lists;
  std::deque<TextArray> arrays;
  std::deque<TextObject> objects;
  std::vector<log::Field> fields;

  // The view stays valid as long as this Record does. Once the input is used up the text is simply
  // empty.
  std::string_view Text(FuzzedDataProvider& in) {
    return texts.emplace_back(in.ConsumeRandomLengthString(64));
  }
};

log::Timestamp PlausibleTime(FuzzedDataProvider& in) {
  // What the clock can give: nanoseconds since 1970 in 64 bits (years 1678
  // to 2261) and real zone offsets.
  constexpr int64_t kSpan = 9000000000LL;
  log::Timestamp t;
  // 9000000000 seconds are 9.0e18 nanoseconds, below the 64-bit limit of about 9.22e18, so the sum
  // cannot overflow even with 999999999 nanoseconds added.
  const int64_t seconds = in.ConsumeIntegralInRange<int64_t>(-kSpan, kSpan);
  // Counts forward even before 1970: -1 second with 999999999 nanoseconds is one nanosecond before
  // the epoch.
  const int64_t nanos = in.ConsumeIntegralInRange<int64_t>(0, 999999999);
  t.utc = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(seconds) +
                                                          std::chrono::nanoseconds(nanos));
  t.offset_seconds = in.ConsumeIntegralInRange<int32_t>(-14 * 3600, 14 * 3600);
  return t;
}

// Adds exactly one field to r, first storing in r whatever the field refers to. With the input
// used up the range call gives its minimum, so the result is case 0 with empty texts.
void AddField(FuzzedDataProvider& in, Record& r) {
  switch (in.ConsumeIntegralInRange<int>(0, 16)) {
    case 0: r.fields.push_back(log::String(r.Text(in), r.Text(in))); break;
    case 1: r.fields.push_back(log::ByteString(r.Text(in), r.Text(in))); break;
    case 2: r.fields.push_back(log::Binary(r.Text(in), r.Text(in))); break;
    case 3: r.fields.push_back(log::Bool(r.Text(in), in.ConsumeBool())); break;
    case 4: r.fields.push_back(log::Int64(r.Text(in), in.ConsumeIntegral<int64_t>())); break;
    case 5: r.fields.push_back(log::Uint64(r.Text(in), in.ConsumeIntegral<uint64_t>())); break;
    case 6: {
      // Raw bits instead of a number from a range, so NaN, infinities and subnormals turn up as
      // well. memcpy is the well-defined way to reinterpret them.
      const uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      static_assert(sizeof d == sizeof bits);
      std::memcpy(&d, &bits, sizeof d);
      r.fields.push_back(in.ConsumeBool() ? log::Float64(r.Text(in), d)
                                          : log::Float32(r.Text(in), static_cast<float>(d)));
      break;
    }
    case 7:
      // The whole 64-bit range is used, including the minimum, whose negation does not fit in the
      // type.
      r.fields.push_back(log::Duration(
          r.Text(in), std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>())));
      break;
    case 8: r.fields.push_back(log::Time(r.Text(in), PlausibleTime(in))); break;
    case 9: {
      std::string message = in.ConsumeRandomLengthString(64);
      std::string verbose = in.ConsumeRandomLengthString(64);
      const platform::Error& e =
          r.errors.emplace_back(platform::Error::Make<VerboseError>(message, verbose));
      r.fields.push_back(in.ConsumeBool() ? log::Err(e) : log::NamedErr(r.Text(in), e));
      break;
    }
    case 10: r.fields.push_back(log::NilErr()); break;
    case 11: {
      nlohmann::json& v = r.values.emplace_back(nlohmann::json::object());
      // The key may itself be "n"; the next line then replaces the text and the object has one
      // member. Texts may be malformed UTF-8, on which nlohmann's dump() throws by default.
      v[std::string(r.Text(in))] = std::string(r.Text(in));
      v["n"] = in.ConsumeIntegral<int64_t>();
      r.fields.push_back(log::Any(r.Text(in), v));
      break;
    }
    case 12: {
      // Filled completely before the field is made, since a later append could move the elements
      // the field refers to.
      auto& list = r.string_lists.emplace_back();
      for (int i = in.ConsumeIntegralInRange<int>(0, 4); i > 0; --i) list.emplace_back(r.Text(in));
      r.fields.push_back(log::Strings(r.Text(in), list));
      break;
    }
    case 13: {
      auto& list = r.int_lists.emplace_back();
      for (int i = in.ConsumeIntegralInRange<int>(0, 4); i > 0; --i) {
        list.push_back(in.ConsumeIntegral<int64_t>());
      }
      r.fields.push_back(log::Ints(r.Text(in), list));
      break;
    }
    case 14: {
      TextArray& a = r.arrays.emplace_back();
      for (int i = in.ConsumeIntegralInRange<int>(0, 4); i > 0; --i) a.items.emplace_back(r.Text(in));
      r.fields.push_back(log::Array(r.Text(in), a));
      break;
    }
    case 15: {
      TextObject& o = r.objects.emplace_back();
      for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
        o.members.emplace_back(r.Text(in), r.Text(in));
      }
      // The drawn text may be empty, in which case MarshalLogObject opens no namespace after all.
      if (in.ConsumeBool()) o.ns = std::string(r.Text(in));
      r.fields.push_back(in.ConsumeBool() ? log::Object(r.Text(in), o) : log::Inline(o));
      break;
    }
    default: r.fields.push_back(log::Namespace(r.Text(in))); break;
  }
}

// Outside double-quoted texts "[" and "]" pair up, so a reader can split the
// line into sections. (Braces cannot be checked: a text with a brace is
// written bare, and a namespace's brace opens inside one section and closes
// after the last, as in "[ns={] [a=1]}".)
bool Balanced(std::string_view line) {
  // Going below zero fails at once, so "][" is refused although its brackets add up to zero.
  long depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Skips the escaped byte, so \" does not end the text. If the backslash is last, the loop
      // ends with quoted still true and the line is refused.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth < 0) {
      return false;
    }
  }
  return depth == 0 && !quoted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto settings = std::make_shared<log::EncoderSettings>();
  if (in.ConsumeBool()) settings->time_key.clear();
  auto base = log::TextEncoder::New(settings, in.ConsumeBool());

  // Declared here so that it outlives the encoding: the context fields refer to texts it owns.
  Record context;
  for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) AddField(in, context);
  base->AddFields(context.fields);
  // Cloning happens after the context fields were added, so the copy of that state is tested too.
  // The other branch moves base away, so nothing below may use it.
  std::unique_ptr<log::TextEncoder> enc = in.ConsumeBool() ? base->Clone() : std::move(base);

  Record record;
  log::Entry entry;
  entry.level = static_cast<log::Level>(in.ConsumeIntegralInRange<int>(-1, 5));
  entry.time = PlausibleTime(in);
  entry.logger_name = record.Text(in);
  entry.message = record.Text(in);
  // The file, line and function are filled in even when this is false, so the encoder also meets
  // caller data marked as undefined.
  entry.caller.defined = in.ConsumeBool();
  entry.caller.file = record.Text(in);
  entry.caller.line = in.ConsumeIntegral<uint32_t>();
  entry.caller.function = record.Text(in);
  if (in.ConsumeBool()) entry.stack = record.Text(in);
  for (int i = in.ConsumeIntegralInRange<int>(0, 12); i > 0; --i) AddField(in, record);

  // out has to stay alive to the end, as line and body are views into its buffer.
  const log::BufferPtr out = enc->EncodeEntry(entry, record.fields);
  const std::string_view line = out->view();
  KAVREL_FUZZ_CHECK(!line.empty() && line.back() == '\n', "a record does not end its line");
  const std::string_view body = line.substr(0, line.size() - 1);
  for (char ch : body) {
    // Also catches a line break inside the record, which is what proves it is a single line. The
    // cast keeps UTF-8 bytes from 0x80 up from comparing as negative.
    KAVREL_FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20, "a record has a raw control byte");
  }
  KAVREL_FUZZ_CHECK(kavrel::fuzz::ValidUtf8(body), "a record is not UTF-8");
  if (!Balanced(body)) {
    // Printed before the check aborts, whose own message would not show the line. The explicit
    // length is needed because body is a view that stops before the line break.
    std::fprintf(stderr, "line: %.*s\n", static_cast<int>(body.size()), body.data());
    KAVREL_FUZZ_CHECK(false, "a record's brackets do not pair up");
  }
  return 0;
}
