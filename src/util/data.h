// Arguments of `zub ls`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kavrel::util {

// Arguments of `zub ls`.
struct ListZubObjectsArgs {
  std::string Bucket;
  std::string Region;
  std::string Prefix;      // list only keys that begin with it; empty: all
  bool Recursive = false;  // false: one level below Prefix (delimiter "/")
  std::int64_t Limit = 0;  // 0: no limit; else stop after this many entries
  std::string Include;     // RE2 expression an entry must match; empty: none
  std::string Exclude;     // RE2 expression an entry must not match; empty: none
};

// The record as a structured log value, members named as the fields.
nlohmann::ordered_json ToLogValue(const ListZubObjectsArgs& args);

}  // namespace kavrel::util
