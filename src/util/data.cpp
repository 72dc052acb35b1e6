/*
 * Keeps two process-wide records, each built on first use.
 */
#include "util/data.h"

namespace kavrel::util {

Config& GlobalConfig() {
  static Config config;
  return config;
}

ParamRecord& Param() {
  static ParamRecord param;
  return param;
}

}  // namespace kavrel::util
