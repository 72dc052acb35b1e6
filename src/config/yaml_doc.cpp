#include "config/yaml_doc.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace kavrel::config {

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

bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    std::uint32_t cp = c;
    if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07u;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0Fu;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1Fu;
    } else if (c >= 0x80) {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// Syntax only: can the text stand as a plain scalar after "key: " or "- ",
// or as a key at the start of a line, and be read back unchanged?
bool PlainSafe(std::string_view text) {
  if (text.empty()) return false;
  // Bytes that are not UTF-8 go in quotes: bare at the start of a file, FE FF
  // or FF FE would be taken for the byte order mark of UTF-16.
  if (!ValidUtf8(text)) return false;
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return false;
  if (text.starts_with("...") || text.starts_with("---")) return false;
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  if (space(text.front()) || space(text.back())) return false;
  if (text.back() == ':') return false;
  if (Contains(text, ": ") || Contains(text, " #") || Contains(text, ":\t") ||
      Contains(text, "\t#")) {
    return false;
  }
  for (unsigned char c : text) {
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
  const std::string lower = Lower(text);
  if (std::find(kWords.begin(), kWords.end(), lower) != kWords.end()) return true;
  if (text == "<<" || text == "=") return true;
  std::string_view rest = lower;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  // Integers in any base, floats, sexagesimal numbers and timestamps all start
  // with a digit, or with a dot and a digit.
  if (std::isdigit(static_cast<unsigned char>(rest.front())) != 0) return true;
  if (rest.size() > 1 && rest[0] == '.' && std::isdigit(static_cast<unsigned char>(rest[1])) != 0) {
    return true;
  }
  return rest == ".inf" || rest == ".nan";
}

// Why a document was refused while it was being built; carries the message
// out of the parser's callbacks.
struct Refused {
  std::string message;
};

std::string At(const YAML::Mark& mark, std::string_view what) {
  return fmt::format("error at line {}, column {}: {}", mark.line + 1, mark.column + 1, what);
}

// Builds a YamlValue straight from the parser's events, so aliases are
// expanded under our own limits: an alias to a node that is still open (a
// node that would contain itself) is refused, and so is a document whose
// aliases add more than kMaxAliasNodes nodes or that nests deeper than
// kMaxDepth. Without them, a few lines of aliases expand to gigabytes.
class Builder final : public YAML::EventHandler {
 public:
  YamlValue Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnAnchor(const YAML::Mark&, const std::string& name) override {
    anchor_names_.push_back(name);
  }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Add(mark, YamlValue(), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const std::string name = anchor > 0 && anchor <= anchor_names_.size()
                                 ? "*" + anchor_names_[anchor - 1]
                                 : std::string("alias");
    // An anchor is recorded when its node is complete; until then an alias
    // to it sits inside the node itself.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw Refused{At(mark, fmt::format("{} refers to a node that contains it", name))};
    }
    const std::size_t size = CountNodes(it->second);
    if (size > kMaxAliasNodes - alias_nodes_) {
      throw Refused{At(mark, fmt::format("aliases expand to more than {} nodes", kMaxAliasNodes))};
    }
    if (Depth(it->second) + stack_.size() > kMaxDepth) {
      throw Refused{At(mark, fmt::format("{} nests deeper than {} levels", name, kMaxDepth))};
    }
    alias_nodes_ += size;
    Add(mark, it->second, 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlValue v;
    v.kind = YamlValue::Kind::kScalar;
    v.text = value;
    v.plain = tag != "!" && tag != "tag:yaml.org,2002:str";
    Add(mark, std::move(v), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, YamlValue::Kind::kSequence, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, YamlValue::Kind::kMapping, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  static constexpr std::size_t kMaxAliasNodes = 100000;
  static constexpr std::size_t kMaxDepth = 100;

  struct Frame {
    YamlValue value;
    YAML::anchor_t anchor = 0;
    YAML::Mark mark;
    // Mappings: the key read and waiting for its value, and where each key is.
    std::optional<std::string> key;
    std::unordered_map<std::string, std::size_t> index;
  };

  static std::size_t CountNodes(const YamlValue& v) {
    std::size_t n = 1;
    for (const YamlValue& item : v.items) n += CountNodes(item);
    return n;
  }

  static std::size_t Depth(const YamlValue& v) {
    std::size_t deepest = 0;
    for (const YamlValue& item : v.items) deepest = std::max(deepest, Depth(item));
    return v.items.empty() ? 0 : deepest + 1;
  }

  void Open(const YAML::Mark& mark, YamlValue::Kind kind, YAML::anchor_t anchor) {
    if (stack_.size() >= kMaxDepth) {
      throw Refused{At(mark, fmt::format("nesting deeper than {} levels", kMaxDepth))};
    }
    // A collection as a mapping key has no text to match by.
    if (!stack_.empty() && stack_.back().value.kind == YamlValue::Kind::kMapping &&
        !stack_.back().key) {
      throw Refused{At(mark, "a mapping key must be a scalar")};
    }
    Frame frame;
    frame.value.kind = kind;
    frame.anchor = anchor;
    frame.mark = mark;
    stack_.push_back(std::move(frame));
  }

  void Close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Add(frame.mark, std::move(frame.value), frame.anchor);
  }

  void Add(const YAML::Mark& mark, YamlValue value, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = value;
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.kind == YamlValue::Kind::kSequence) {
      top.value.items.push_back(std::move(value));
      return;
    }
    if (!top.key) {
      if (value.kind == YamlValue::Kind::kSequence || value.kind == YamlValue::Kind::kMapping) {
        throw Refused{At(mark, "a mapping key must be a scalar")};
      }
      top.key = Lower(value.text);
      return;
    }
    // Later duplicates win, also when they differ only in case.
    std::string key = std::move(*top.key);
    top.key.reset();
    auto [it, added] = top.index.try_emplace(key, top.value.items.size());
    if (!added) {
      top.value.items[it->second] = std::move(value);
      return;
    }
    top.value.keys.push_back(std::move(key));
    top.value.items.push_back(std::move(value));
  }

  YamlValue root_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, YamlValue> anchors_;
  std::vector<std::string> anchor_names_;
  std::size_t alias_nodes_ = 0;
};

void EmitScalarText(std::string& out, const YamlValue& v) {
  const bool as_plain = v.plain ? PlainSafe(v.text) : !NeedsQuotes(v.text);
  out += as_plain ? v.text : DoubleQuote(v.text);
}

void EmitKey(std::string& out, const std::string& key) {
  out += NeedsQuotes(key) ? DoubleQuote(key) : key;
}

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
      if (v.items.empty()) {
        out += v.kind == YamlValue::Kind::kSequence ? " []\n" : " {}\n";
        return;
      }
      out += '\n';
      EmitBlock(out, v, indent + 4);
      return;
  }
}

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

const YamlValue* YamlValue::Find(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

YamlValue* YamlValue::Find(std::string_view key) {
  return const_cast<YamlValue*>(std::as_const(*this).Find(key));
}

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

Result<YamlValue> ParseYaml(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder;
    parser.HandleNextDocument(builder);
    return builder.Take();
  } catch (const Refused& refused) {
    return Error(refused.message);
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
      out += fmt::format("\\x{:02X}", c);
      continue;
    }
    // Characters a reader would take as a line break or strip as a byte order mark.
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC2\x85")) {
      out += "\\u0085";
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

}  // namespace kavrel::config
