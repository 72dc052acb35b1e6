// The YAML document of a configuration file as the program keeps it between
// reading and rewriting: mapping keys in lower case (keys are matched without
// regard to case), scalars with their text exactly as written, and for each
// scalar whether it was plain, so values the program does not own are written
// back with the type they were read with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kavrel::config {

struct YamlValue {
  enum class Kind { kNull, kScalar, kSequence, kMapping };

  Kind kind = Kind::kNull;
  std::string text;               // scalar text after unquoting, never normalised
  bool plain = false;             // written unquoted and untagged: its type is the reader's guess
  std::vector<std::string> keys;  // mapping keys, lower case, parallel to `items`
  std::vector<YamlValue> items;   // sequence items or mapping values

  // A text scalar: written quoted whenever a reader would take it for another type.
  static YamlValue Text(std::string text);
  static YamlValue Mapping();

  // Mapping member by its lower-case key; nullptr when absent or not a mapping.
  const YamlValue* Find(std::string_view key) const;
  YamlValue* Find(std::string_view key);
  // Replaces a member in place, or appends it; turns a non-mapping into a mapping.
  YamlValue& Set(std::string_view key, YamlValue value);
};

// Parses the first document of a YAML text. An empty document is a null
// value. The error's message is the parser's own text.
platform::Result<YamlValue> ParseYaml(std::string_view text);

// Block-style YAML with four blanks of indentation per level.
std::string EmitYaml(const YamlValue& root);

// Whether a text must be quoted to be read back as the same text: it would
// resolve under YAML 1.1 or 1.2 to a null, boolean, number, timestamp or
// merge key, or it cannot be written as a plain scalar at all. Errs towards
// quoting: anything that starts like a number is quoted.
bool NeedsQuotes(std::string_view text);

// A double-quoted YAML scalar.
std::string DoubleQuote(std::string_view text);

}  // namespace kavrel::config
