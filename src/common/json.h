// JSON encoding and decoding as the cloud API expects it.
//
// Encoding writes compact JSON with "<", ">", "&", U+2028 and U+2029 escaped
// (so a body can be embedded in HTML or script without change) and invalid
// UTF-8 replaced by U+FFFD. Decoding matches members to fields by exact name
// first and otherwise without regard to ASCII letter case, ignores unknown
// members, and treats a member of the wrong JSON type as a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kavrel::common::json {

using Json = nlohmann::ordered_json;

// Appends the JSON string literal for text (with quotes) to out.
void AppendString(std::string& out, std::string_view text);

// Shortest decimal text of a double as a JSON number; error for NaN/Inf.
platform::Result<std::string> FormatNumber(double value);
// Shortest decimal text without exponent (form parameters).
std::string FormatFloatPlain(double value);

// Writes one compact JSON object, member by member in the order added, with
// the escaping above: the one writer of request bodies and of the action
// records' text. Absent optional members are left out; present ones are
// written with their JSON type (text quoted, booleans true/false, numbers in
// their shortest form). A NaN or infinite number fails Finish.
class ObjectWriter {
 public:
  void Add(std::string_view name, const std::optional<std::string>& v);
  void Add(std::string_view name, const std::optional<std::int64_t>& v);
  void Add(std::string_view name, const std::optional<std::uint64_t>& v);
  void Add(std::string_view name, const std::optional<bool>& v);
  void Add(std::string_view name, const std::optional<double>& v);
  // A member whose value is already JSON text (a nested object).
  void AddRaw(std::string_view name, std::string_view json_text);

  platform::Result<std::string> Finish() const;

 private:
  void Key(std::string_view name);

  std::string out_;
  std::optional<platform::Error> error_;
};

// Compact text of a whole document with the escaping above; error for a
// NaN or infinite number.
platform::Result<std::string> Serialize(const Json& value);

// Parses one JSON document nested at most platform::kMaxJsonDepth deep (a
// deeper one fails before it is parsed); the error text comes from the
// parser without its library-specific prefix.
platform::Result<Json> Parse(std::string_view text);

// Field decoders; path names the field in error texts ("Response.Status").
// null leaves a plain field unchanged and resets an optional one.
platform::Status Decode(const Json& v, std::string_view path, std::optional<std::string>& out);
platform::Status Decode(const Json& v, std::string_view path, std::optional<std::int64_t>& out);
platform::Status Decode(const Json& v, std::string_view path, std::optional<std::uint64_t>& out);
platform::Status Decode(const Json& v, std::string_view path, std::optional<bool>& out);
platform::Status Decode(const Json& v, std::string_view path, std::optional<double>& out);
platform::Status Decode(const Json& v, std::string_view path, std::string& out);
platform::Status Decode(const Json& v, std::string_view path, std::int64_t& out);

struct Member {
  std::string_view name;
  std::function<platform::Status(const Json&)> decode;
};

// Decodes an object member by member into the given fields. A null value is
// no change; another non-object is a type error. Decoding goes on after a
// type error so that later fields are still filled; the first error is
// returned.
platform::Status DecodeObject(const Json& v, std::string_view path,
                              const std::vector<Member>& members);

// The JSON type name used in error texts.
std::string TypeName(const Json& v);

}  // namespace kavrel::common::json
