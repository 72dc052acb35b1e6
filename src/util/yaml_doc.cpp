/*
 * Parses YAML text into a tree of YamlValue nodes and prints such a tree as block-style YAML.
 * yaml-cpp handles the syntax for ParseYaml and Convert copies its nodes recursively; EmitYaml
 * descends through EmitBlock and EmitAfterIndicator, which call each other once per nesting level.
 * Convert lower-cases mapping keys, so Find, which compares exactly, needs lower-case names. Each
 * scalar remembers whether it was written plain, so a number read from a file is not written back
 * as a quoted string.
 */
#include "util/yaml_doc.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace kavrel::util {

using platform::Error;
using platform::Result;

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool Contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

// Syntax only: can the text stand as a plain scalar after "key: " or "- ",
// or as a key at the start of a line, and be read back unchanged?
bool PlainSafe(std::string_view text) {
  // An empty plain scalar would be read back as null.
  if (text.empty()) return false;
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return false;
  if (text.starts_with("...") || text.starts_with("---")) return false;
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  if (space(text.front()) || space(text.back())) return false;
  if (text.back() == ':') return false;
  // "a: b" would turn into a mapping and "a #b" would lose everything from the "#". "a:b" is fine,
  // since no blank follows the colon.
  if (Contains(text, ": ") || Contains(text, " #") || Contains(text, ":\t") ||
      Contains(text, "\t#")) {
    return false;
  }
  for (unsigned char c : text) {
    // Bytes from 0x80 up pass, so ordinary UTF-8 text needs no quotes.
    if (c < 0x20 || c == 0x7F) return false;
    // Flow indicators are harmless in block context, but some readers disagree.
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
  }
  // Byte order mark, next line (a YAML 1.1 line break), line and paragraph separators.
  for (std::string_view special : {"\xEF\xBB\xBF", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (Contains(text, special)) return false;
  }
  return true;
}

// Would a YAML 1.1 or 1.2 reader resolve this plain scalar to something other
// than a string?
bool ResolvesToOtherType(std::string_view text) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "y", "n", "yes", "no", "true", "false", "on", "off", "null", "~", ""};
  // Readers accept several spellings of these words, so "NO" and "True" have to match as well.
  const std::string lower = Lower(text);
  if (std::find(kWords.begin(), kWords.end(), lower) != kWords.end()) return true;
  if (text == "<<" || text == "=") return true;
  std::string_view rest = lower;
  // Drops one sign so that "+.5" is tested as ".5" and "+.inf" as ".inf".
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  // A lone sign is a string.
  if (rest.empty()) return false;
  // Integers in any base, floats, sexagesimal numbers and timestamps all start
  // with a digit, or with a dot and a digit.
  if (std::isdigit(static_cast<unsigned char>(rest.front())) != 0) return true;
  if (rest.size() > 1 && rest[0] == '.' && std::isdigit(static_cast<unsigned char>(rest[1])) != 0) {
    return true;
  }
  return rest == ".inf" || rest == ".nan";
}

// Recursive copy that stops at the first error. An undefined or null node gives a
// default-constructed value, which stands for null.
Result<YamlValue> Convert(const YAML::Node& node) {
  YamlValue v;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return v;
    case YAML::NodeType::Scalar: {
      v.kind = YamlValue::Kind::kScalar;
      v.text = node.Scalar();
      const std::string& tag = node.Tag();
      // yaml-cpp tags a quoted scalar "!", so 8080 is recorded as plain and "8080" in quotes is
      // not; EmitScalarText relies on this to keep the two apart.
      v.plain = tag != "!" && tag != "tag:yaml.org,2002:str";
      return v;
    }
    case YAML::NodeType::Sequence:
      v.kind = YamlValue::Kind::kSequence;
      for (const auto& item : node) {
        auto converted = Convert(item);
        if (!converted.ok()) return converted;
        v.items.push_back(std::move(converted).value());
      }
      return v;
    case YAML::NodeType::Map:
      v.kind = YamlValue::Kind::kMapping;
      for (const auto& member : node) {
        if (!member.first.IsScalar() && !member.first.IsNull()) {
          // yaml-cpp counts lines and columns from 0, the message from 1.
          return Error(fmt::format("error at line {}, column {}: a mapping key must be a scalar",
                                   member.first.Mark().line + 1, member.first.Mark().column + 1));
        }
        auto converted = Convert(member.second);
        if (!converted.ok()) return converted;
        // Later duplicates win, also when they differ only in case.
        v.Set(Lower(member.first.IsNull() ? "" : member.first.Scalar()),
              std::move(converted).value());
      }
      return v;
  }
  return v;
}

void EmitScalarText(std::string& out, const YamlValue& v) {
  // A scalar that was plain in its source only has to be syntactically sound, so 8080 or yes is
  // written bare and keeps its type. Other text is quoted also when a reader would take it for a
  // number, boolean or null.
  const bool as_plain = v.plain ? PlainSafe(v.text) : !NeedsQuotes(v.text);
  out += as_plain ? v.text : DoubleQuote(v.text);
}

void EmitKey(std::string& out, const std::string& key) {
  // Keys carry no record of their original quoting, so a key such as true comes out quoted, and an
  // empty key as a pair of quotes.
  out += NeedsQuotes(key) ? DoubleQuote(key) : key;
}

// Declared ahead because EmitAfterIndicator and EmitBlock call each other.
void EmitBlock(std::string& out, const YamlValue& v, int indent);

// The part of a line after "key:" or "-": inline for scalars and empty
// collections, otherwise a line break and a block indented one level deeper.
void EmitAfterIndicator(std::string& out, const YamlValue& v, int indent) {
  switch (v.kind) {
    case YamlValue::Kind::kNull:
      out += " null\n";
      return;
    case YamlValue::Kind::kScalar:
      out += ' ';
      EmitScalarText(out, v);
      out += '\n';
      return;
    case YamlValue::Kind::kSequence:
    case YamlValue::Kind::kMapping:
      // Needs its own form: a key with no lines below it would be read back as null.
      if (v.items.empty()) {
        out += v.kind == YamlValue::Kind::kSequence ? " []\n" : " {}\n";
        return;
      }
      out += '\n';
      // With kavrel, base and scheme nested, the keys start at columns 0, 4 and 8.
      EmitBlock(out, v, indent + 4);
      return;
  }
}

// For a mapping, keys[i] belongs to items[i], so both vectors must have the same length; a
// sequence uses items alone.
void EmitBlock(std::string& out, const YamlValue& v, int indent) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    out += pad;
    if (v.kind == YamlValue::Kind::kMapping) {
      EmitKey(out, v.keys[i]);
      out += ':';
    } else {
      out += '-';
    }
    EmitAfterIndicator(out, v.items[i], indent);
  }
}

}  // namespace

YamlValue YamlValue::Text(std::string text) {
  YamlValue v;
  v.kind = Kind::kScalar;
  v.text = std::move(text);
  return v;
}

YamlValue YamlValue::Mapping() {
  YamlValue v;
  v.kind = Kind::kMapping;
  return v;
}

// Linear search that gives nullptr on anything but a mapping, so lookups can be chained without
// checking the kind. The pointer leads into `items` and is invalid once Set appends to the same
// mapping.
const YamlValue* YamlValue::Find(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

YamlValue* YamlValue::Find(std::string_view key) {
  // Casting const away is legal because this overload runs on a non-const object.
  return const_cast<YamlValue*>(std::as_const(*this).Find(key));
}

// On a value that is not a mapping the old content is discarded. An existing key keeps its
// position and only its value changes; a new one goes to the end of both vectors. The returned
// reference lasts until the next append.
YamlValue& YamlValue::Set(std::string_view key, YamlValue value) {
  if (kind != Kind::kMapping) *this = Mapping();
  if (YamlValue* existing = Find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  keys.emplace_back(key);
  items.push_back(std::move(value));
  return items.back();
}

// Turns the exceptions of yaml-cpp into Error values. Its own type is caught first because it
// derives from std::exception, and its message loses the library prefix.
Result<YamlValue> ParseYaml(std::string_view text) {
  try {
    return Convert(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    std::string message = e.what();
    constexpr std::string_view kPrefix = "yaml-cpp: ";
    if (message.starts_with(kPrefix)) message.erase(0, kPrefix.size());
    return Error(message);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

std::string EmitYaml(const YamlValue& root) {
  std::string out;
  switch (root.kind) {
    case YamlValue::Kind::kNull:
      return "null\n";
    case YamlValue::Kind::kScalar:
      EmitScalarText(out, root);
      out += '\n';
      return out;
    case YamlValue::Kind::kSequence:
    case YamlValue::Kind::kMapping:
      if (root.items.empty()) return root.kind == YamlValue::Kind::kSequence ? "[]\n" : "{}\n";
      EmitBlock(out, root, 0);
      return out;
  }
  return out;
}

bool NeedsQuotes(std::string_view text) { return !PlainSafe(text) || ResolvesToOtherType(text); }

std::string DoubleQuote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since with a signed char the bytes from 0x80 up would be negative and pass for
    // control characters below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      // Two hex digits, as in \x1B for byte 0x1B.
      out += fmt::format("\\x{:02X}", c);
      continue;
    }
    // Characters a reader would take as a line break or strip as a byte order mark.
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC2\x85")) {
      out += "\\u0085";
      // Together with the loop's own ++i this skips both bytes of the sequence; the three-byte
      // ones below add 2.
      i += 1;
    } else if (rest.starts_with("\xE2\x80\xA8")) {
      out += "\\u2028";
      i += 2;
    } else if (rest.starts_with("\xE2\x80\xA9")) {
      out += "\\u2029";
      i += 2;
    } else if (rest.starts_with("\xEF\xBB\xBF")) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace kavrel::util
