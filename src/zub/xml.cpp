/*
 * Turns pugixml documents into request bytes and reply bytes into records. A reply passes the size
 * limit, the parser and the root name check, in that order, before the record's UnmarshalXML sees
 * the root element. The number and bool readers leave their target alone when the child is absent,
 * so a record's earlier value stands; a failed parse does not change it either. The writers append
 * children to the node they are given.
 */
#include "zub/xml.h"

#include <fmt/format.h>

#include <charconv>
#include <sstream>

namespace kavrel::zub {
namespace {

// The error of an empty stream, as a decoder reports a body without element.
class XmlEmptyError final : public platform::ErrorPayload {
 public:
  std::string Message() const override { return "EOF"; }
};

// Bodies of the storage service are small documents; anything larger is not
// one of its replies.
constexpr std::size_t kMaxXmlBody = 64u << 20;

}  // namespace

std::string XmlBytes(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  std::string text = out.str();
  // pugixml escapes every control character of a text but CR, which a reader
  // turns into LF (end-of-line handling), so a value such as a listed ETag
  // would not reach the service as it was read. Raw output adds no line
  // breaks of its own: every CR here is part of a value.
  if (text.find('\r') == std::string::npos) return text;
  std::string escaped;
  // Each CR grows from one character to five, so the 16 spare bytes hold four of them before the
  // string has to grow again.
  escaped.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\r') {
      // A character reference is resolved after line ends are normalized, so the reader gets a
      // real CR back.
      escaped += "&#13;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

platform::Status XmlUnmarshal(std::string_view body, XmlUnmarshaler& out) {
  // Checked before parsing, so an oversized body never costs a document tree. A body of exactly 64
  // MiB (67108864 bytes) still passes.
  if (body.size() > kMaxXmlBody) {
    return platform::Error::Make<XmlSyntaxError>("XML syntax error: document too large");
  }
  pugi::xml_document doc;
  // By default pugixml drops text made only of whitespace. parse_ws_pcdata_single keeps it where
  // it is the sole content of an element, so a value of one space reads as " " and not as "".
  pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                      pugi::encoding_utf8);
  if (!parsed) {
    // Must be told apart from the other parse failures, since callers may accept an empty body but
    // not a malformed one.
    if (parsed.status == pugi::status_no_document_element) {
      return platform::Error::Make<XmlEmptyError>();
    }
    return platform::Error::Make<XmlSyntaxError>(
        fmt::format("XML syntax error at offset {}: {}", parsed.offset, parsed.description()));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return platform::Error::Make<XmlEmptyError>();
  // pugixml does not resolve namespaces: an xmlns attribute is ignored here, but a prefix is part
  // of the name, so "s:List" does not match "List".
  if (std::string_view(root.name()) != out.XMLName()) {
    return platform::Error(
        fmt::format("expected element type <{}> but have <{}>", out.XMLName(), root.name()));
  }
  // The root is a handle into doc, which is destroyed on return; the record must copy what it
  // keeps and not store nodes.
  return out.UnmarshalXML(root);
}

// XmlEmptyError is local to this file, so this is how other code recognizes it.
bool IsXmlEmptyError(const platform::Error& error) { return error.Is<XmlEmptyError>(); }

std::string XmlText(const pugi::xml_node& node, const char* name) {
  // A missing child is a null node, whose text is "", so absent and empty elements look the same
  // here.
  return node.child(name).text().get();
}

namespace {

template <class T>
platform::Status ParseNumber(const pugi::xml_node& node, const char* name, T& out) {
  pugi::xml_node child = node.child(name);
  // Absent and blank differ: without the child, out keeps its value, while a blank child sets it
  // to 0.
  if (!child) return platform::Status::Ok();
  std::string_view text = child.text().get();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' ||
                           text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.empty()) {
    out = 0;
    return platform::Status::Ok();
  }
  std::string_view digits = text;
  // from_chars takes a minus sign but no plus, so "+5" is passed on as "5".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The error code catches text without digits and values too large for T. The pointer check
  // catches leftovers: "12abc" parses as 12 but stops at "a".
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return platform::Error(
        fmt::format("invalid number \"{}\" in element <{}>", std::string(text), name));
  }
  out = value;
  return platform::Status::Ok();
}

}  // namespace

platform::Status XmlInt64(const pugi::xml_node& node, const char* name, std::int64_t& out) {
  return ParseNumber(node, name, out);
}

platform::Status XmlInt(const pugi::xml_node& node, const char* name, int& out) {
  return ParseNumber(node, name, out);
}

platform::Status XmlBool(const pugi::xml_node& node, const char* name, bool& out) {
  pugi::xml_node child = node.child(name);
  if (!child) return platform::Status::Ok();
  return XmlBoolText(child.text().get(), name, out);
}

platform::Status XmlBoolText(std::string_view text, const char* name, bool& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  if (text == "true" || text == "1" || text == "True" || text == "TRUE" || text == "t" ||
      text == "T") {
    out = true;
  } else if (text == "false" || text == "0" || text == "False" || text == "FALSE" || text == "f" ||
             text == "F" || text.empty()) {
    // Empty text counts as false, so a present but empty element overwrites out, unlike an absent
    // one.
    out = false;
  } else {
    return platform::Error(fmt::format("invalid boolean \"{}\" in element <{}>", text, name));
  }
  return platform::Status::Ok();
}

void XmlAdd(pugi::xml_node& node, const char* name, std::string_view value) {
  // set needs a terminated string, which a string_view does not promise, hence the copy. A second
  // call with the same name adds a second element and does not replace the first.
  node.append_child(name).text().set(std::string(value).c_str());
}

void XmlAddOmit(pugi::xml_node& node, const char* name, std::string_view value) {
  if (!value.empty()) XmlAdd(node, name, value);
}

void XmlAddOmit(pugi::xml_node& node, const char* name, std::int64_t value) {
  // Only zero is left out; negative values are written.
  if (value != 0) XmlAdd(node, name, std::to_string(value));
}

}  // namespace kavrel::zub
