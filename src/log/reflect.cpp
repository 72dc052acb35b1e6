#include "log/internal/reflect.h"

#include <string>

namespace kavrel::log {
namespace {

template <class Json>
platform::Status Reflect(Buffer& buf, const Json& v) {
  std::string text;
  try {
    // Invalid UTF-8 in a text becomes U+FFFD instead of failing the record.
    text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return platform::Error(e.what());
  }
  // "<", ">" and "&" occur only inside JSON strings, where \u escapes mean
  // the same characters.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* esc = nullptr;
    switch (text[i]) {
      case '<':
        esc = "\\u003c";
        break;
      case '>':
        esc = "\\u003e";
        break;
      case '&':
        esc = "\\u0026";
        break;
      default:
        continue;
    }
    buf.Append(std::string_view(text).substr(start, i - start));
    buf.Append(esc);
    start = i + 1;
  }
  buf.Append(std::string_view(text).substr(start));
  return {};
}

}  // namespace

platform::Status AppendReflectedJson(Buffer& buf, const nlohmann::json& v) {
  return Reflect(buf, v);
}
platform::Status AppendReflectedJson(Buffer& buf, const nlohmann::ordered_json& v) {
  return Reflect(buf, v);
}

}  // namespace kavrel::log
