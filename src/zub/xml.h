// XML bodies of the object storage protocol over pugixml: records encode
// themselves into a document and decode themselves from their root element.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kavrel::zub {

// A record sent as an XML request body.
class XmlMarshaler {
 public:
  virtual ~XmlMarshaler() = default;
  // Appends the record's root element to `doc`.
  virtual platform::Status MarshalXML(pugi::xml_document& doc) const = 0;
};

// A record filled from an XML reply.
class XmlUnmarshaler {
 public:
  virtual ~XmlUnmarshaler() = default;
  // The expected name of the root element.
  virtual std::string_view XMLName() const = 0;
  // Fills the record from the root element (whose name was checked).
  virtual platform::Status UnmarshalXML(const pugi::xml_node& root) = 0;
};

// The error of a body that is not well-formed XML.
class XmlSyntaxError final : public platform::ErrorPayload {
 public:
  explicit XmlSyntaxError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// Writes the document without declaration or indentation.
std::string XmlBytes(const pugi::xml_document& doc);

// Decodes `body` into `out`. An empty body (no root element) is reported as
// the error of an empty stream, which callers that allow it can tell by
// isXmlEmptyError; a malformed body gives an XmlSyntaxError; a root element of
// another name gives "expected element type <X> but have <Y>".
platform::Status XmlUnmarshal(std::string_view body, XmlUnmarshaler& out);
bool IsXmlEmptyError(const platform::Error& error);

// Field readers: the text of the first child of that name ("" when absent),
// and its value as a number or bool. A child that is present but does not
// parse is an error naming the element.
std::string XmlText(const pugi::xml_node& node, const char* name);
platform::Status XmlInt64(const pugi::xml_node& node, const char* name, std::int64_t& out);
platform::Status XmlInt(const pugi::xml_node& node, const char* name, int& out);
platform::Status XmlBool(const pugi::xml_node& node, const char* name, bool& out);
// The text of a child named `name`, already found, read as XmlBool reads it.
platform::Status XmlBoolText(std::string_view text, const char* name, bool& out);

// Field writers: a child with the text; the *Omit forms leave it out when
// empty or zero.
void XmlAdd(pugi::xml_node& node, const char* name, std::string_view value);
void XmlAddOmit(pugi::xml_node& node, const char* name, std::string_view value);
void XmlAddOmit(pugi::xml_node& node, const char* name, std::int64_t value);

}  // namespace kavrel::zub
