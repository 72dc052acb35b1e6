/*
 * Moves values between JSON text and typed fields in both directions. Inward, Parse builds a
 * document and DecodeObject walks its members, calling for each match a callback that ends in a
 * Decode overload or in another DecodeObject. Outward, ObjectWriter builds an object from single
 * fields and Serialize writes a whole document; both use AppendString and FormatNumber, so text
 * and floating-point numbers look the same from either. Failures come back as results, with the
 * field path in type errors.
 */
#include "common/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/http.h"
#include "platform/json_nesting.h"

namespace kavrel::common::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  // Plain char may be signed, so bytes from 0x80 up have to be compared as unsigned.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The bounds test comes first, so a sequence cut off at the end of the text is invalid and is
  // not read past.
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // The lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    // Below 0x90 the value would fit in three bytes; in the next test, above 0x8F it would pass
    // U+10FFFF, the last code point.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Gives texts such as "json: cannot unmarshal number 5 into field Response.RequestId of type
// string".
platform::Error TypeError(const Json& v, std::string_view path, std::string_view type) {
  return platform::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(v), path, type));
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // The index advances in the body, by one byte for ASCII or an invalid byte and by the whole
  // sequence otherwise.
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = Utf8Len(text, i);
    // Only one byte is skipped, so that valid text right after it is kept. A three-byte sequence
    // cut to E2 82 at the end gives two replacement characters.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in script; keep them escaped.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The two code points are E2 80 A8 and E2 80 A9, so the last byte alone tells them apart.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

platform::Result<std::string> FormatNumber(double value) {
  if (std::isnan(value) || std::isinf(value)) {
    return platform::Error(fmt::format("json: unsupported value: {}", value));
  }
  double abs = std::fabs(value);
  char buf[64];
  std::to_chars_result r;
  // Very small and very large magnitudes take an exponent: 0.000001 stays fixed, 1e-7 and 1e+21 do
  // not. Zero is excluded because it would otherwise count as very small. The fixed branch
  // therefore stays short enough for the buffer.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
    // A negative exponent has no leading zero: 1e-7, not 1e-07.
    std::string text(buf, r.ptr);
    const std::size_t e = text.find("e-0");
    // Exactly four characters from the "e" on means a one-digit exponent padded with a zero.
    // Erasing the character at e + 2 turns "e-07" into "e-7"; "e-10" does not match.
    if (e != std::string::npos && text.size() - e == 4) text.erase(e + 2, 1);
    return text;
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  }
  return std::string(buf, r.ptr);
}

std::string FormatFloatPlain(double value) {
  // The largest double has 309 digits before the point and the smallest ones need over 300
  // decimals, so a short buffer would not do.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, r.ptr);
}

// Calls itself for each member and element, and the first failure inside ends the whole text. The
// ordered document type keeps members in insertion order.
platform::Result<std::string> Serialize(const Json& v) {
  std::string out;
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, it.key());
        out.push_back(':');
        auto member = Serialize(it.value());
        if (!member.ok()) return member;
        out += *member;
      }
      out.push_back('}');
      return out;
    }
    case Json::value_t::array: {
      out.push_back('[');
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        auto element = Serialize(v[i]);
        if (!element.ok()) return element;
        out += *element;
      }
      out.push_back(']');
      return out;
    }
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return out;
    case Json::value_t::number_float:
      // The library's own dump would write 1.0 as "1.0" and NaN as null; this path gives "1" and
      // an error.
      return FormatNumber(v.get<double>());
    default:
      return v.dump();
  }
}

platform::Result<Json> Parse(std::string_view text) {
  KAVREL_RETURN_IF_ERROR(platform::CheckJsonNesting(text));
  try {
    // The library reports bad text by an exception, which is turned into a returned error here.
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg.front() == '[') {
      auto close = msg.find("] ");
      if (close != std::string::npos) msg = msg.substr(close + 2);
    }
    return platform::Error(msg);
  }
}

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
      return fmt::format("number {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("number {}", v.dump());
    default:
      return "value";
  }
}

platform::Status Decode(const Json& v, std::string_view path, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return TypeError(v, path, "string");
  out = v.get<std::string>();
  return {};
}

platform::Status Decode(const Json& v, std::string_view path, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, path, "string");
  out = v.get<std::string>();
  return {};
}

platform::Status Decode(const Json& v, std::string_view path, std::optional<std::int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // The library counts unsigned numbers as integers too and stores non-negative parsed ones as
  // unsigned. This branch therefore takes negative numbers from parsed text, along with signed
  // values set in code.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // A value above 9223372036854775807 falls through to the type error instead of wrapping to a
    // negative number. Numbers written as 1.0 or 1e3 are floating-point and end there as well.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  }
  return TypeError(v, path, "int64");
}

platform::Status Decode(const Json& v, std::string_view path, std::int64_t& out) {
  if (v.is_null()) return {};
  std::optional<std::int64_t> tmp;
  if (auto s = Decode(v, path, tmp); !s.ok()) return s;
  // Null was handled above and a successful decode of any other value sets tmp, so it holds a
  // value here. On failure out keeps its old value.
  out = *tmp;
  return {};
}

platform::Status Decode(const Json& v, std::string_view path, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  // Reached by values held as signed: a non-negative one is converted, while -1 goes on to the
  // type error.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return {};
  }
  return TypeError(v, path, "uint64");
}

platform::Status Decode(const Json& v, std::string_view path, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_boolean()) return TypeError(v, path, "bool");
  out = v.get<bool>();
  return {};
}

platform::Status Decode(const Json& v, std::string_view path, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Integers are accepted too; those beyond 2^53 may be rounded.
  if (!v.is_number()) return TypeError(v, path, "float64");
  out = v.get<double>();
  return {};
}

// Walks the members of the document and not the field list, so a field whose member is absent is
// not touched. If "code" and "CODE" both match one field, the later one in the document wins.
platform::Status DecodeObject(const Json& v, std::string_view path,
                              const std::vector<Member>& members) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, path.empty() ? "(top level)" : path, "object");
  std::optional<platform::Error> first;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Member* match = nullptr;
    for (const auto& m : members) {
      if (m.name == key) {
        match = &m;
        break;
      }
    }
    if (match == nullptr) {
      // Runs only after the whole list had no exact match, so a field that differs only in case
      // cannot take a member from its exact namesake.
      for (const auto& m : members) {
        if (platform::EqualFoldAscii(m.name, key)) {
          match = &m;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    platform::Status s = match->decode(it.value());
    if (!s.ok() && !first) first = s.error();
  }
  if (first) return *first;
  return {};
}

void ObjectWriter::Key(std::string_view name) {
  // out_ holds the members without the outer braces, so being empty means that this is the first
  // one and needs no comma.
  if (!out_.empty()) out_.push_back(',');
  AppendString(out_, name);
  out_.push_back(':');
}

void ObjectWriter::Add(std::string_view name, const std::optional<std::string>& v) {
  if (!v) return;
  Key(name);
  AppendString(out_, *v);
}

void ObjectWriter::Add(std::string_view name, const std::optional<std::int64_t>& v) {
  if (!v) return;
  Key(name);
  out_ += std::to_string(*v);
}

void ObjectWriter::Add(std::string_view name, const std::optional<std::uint64_t>& v) {
  if (!v) return;
  Key(name);
  out_ += std::to_string(*v);
}

void ObjectWriter::Add(std::string_view name, const std::optional<bool>& v) {
  if (!v) return;
  Key(name);
  out_ += *v ? "true" : "false";
}

void ObjectWriter::Add(std::string_view name, const std::optional<double>& v) {
  if (!v) return;
  Key(name);
  auto text = FormatNumber(*v);
  if (!text.ok()) {
    // Keeps the first error, as later members may still be added before Finish reports it.
    if (!error_) error_ = text.error();
    out_ += "null";  // never seen: Finish fails
    return;
  }
  out_ += *text;
}

// The text goes in unchecked and unescaped. It must be one complete JSON value, as an empty text
// would leave the name without a value.
void ObjectWriter::AddRaw(std::string_view name, std::string_view json_text) {
  Key(name);
  out_ += json_text;
}

// Adds the braces to a copy, so the writer is unchanged and no members give "{}".
platform::Result<std::string> ObjectWriter::Finish() const {
  if (error_) return *error_;
  return "{" + out_ + "}";
}

}  // namespace kavrel::common::json
