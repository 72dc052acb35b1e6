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

// Process-wide state; written only on the main thread during start-up.
Config& GlobalConfig();
ParamRecord& Param();

}  // namespace kavrel::util
