// Option records of the storage requests encode themselves: their fields
// become query parameters (QuerySource) or headers (HeaderSource).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/result.h"

namespace kavrel::zub {

// Collects query parameters; Encode sorts them by name (stable) and escapes
// names and values as query components (space as "+").
class QueryEncoder {
 public:
  // The *Omit forms leave the parameter out when the value is empty or zero.
  void Add(std::string_view name, std::string_view value);
  void AddOmit(std::string_view name, std::string_view value) {
    if (!value.empty()) Add(name, value);
  }
  void AddInt(std::string_view name, std::int64_t value) { Add(name, std::to_string(value)); }
  void AddIntOmit(std::string_view name, std::int64_t value) {
    if (value != 0) AddInt(name, value);
  }
  std::string Encode() const;
  bool empty() const { return params_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// Collects headers: names are stored canonically and values are appended to
// those already present.
class HeaderEncoder {
 public:
  explicit HeaderEncoder(platform::HttpHeaders& out) : out_(out) {}
  void Add(std::string_view name, std::string_view value);
  void AddOmit(std::string_view name, std::string_view value) {
    if (!value.empty()) Add(name, value);
  }
  void AddInt(std::string_view name, std::int64_t value) { Add(name, std::to_string(value)); }
  void AddIntOmit(std::string_view name, std::int64_t value) {
    if (value != 0) AddInt(name, value);
  }
  // Every entry of a header set, values unchanged.
  void AddSet(const std::optional<platform::HttpHeaders>& set);

 private:
  platform::HttpHeaders& out_;
};

// A record whose fields become query parameters.
class QuerySource {
 public:
  virtual ~QuerySource() = default;
  virtual platform::Status EncodeQuery(QueryEncoder& query) const = 0;
};

// A record whose fields become headers.
class HeaderSource {
 public:
  virtual ~HeaderSource() = default;
  virtual platform::Status EncodeHeaders(HeaderEncoder& headers) const = 0;
};

}  // namespace kavrel::zub
