// The configuration record of ~/.kavrel.yaml and the process-wide instance
// that start-up fills before any command handler runs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kavrel::util {

struct BaseCfg {
  std::string SecretID;
  std::string SecretKey;
  std::string SessionToken;
  std::string Scheme;
  std::string Endpoint;
};

struct Config {
  BaseCfg Base;
};

// Credentials given on the command line (--secret-id, --secret-key, --token).
// Each non-empty one overrides its configured counterpart for the remote calls
// of this run; they never change Config and are never printed or logged.
struct ParamRecord {
  std::string SecretId;
  std::string SecretKey;
  std::string SessionToken;
};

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

// Process-wide state; written only on the main thread during start-up.
Config& GlobalConfig();
ParamRecord& Param();

}  // namespace kavrel::util
