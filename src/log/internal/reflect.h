// Reflected values: compact JSON with "<", ">" and "&" escaped, so a value
// copied from a log line into a web page stays inert.
#pragma once

#include <nlohmann/json.hpp>

#include "log/buffer.h"
#include "platform/result.h"

namespace kavrel::log {

platform::Status AppendReflectedJson(Buffer& buf, const nlohmann::json& v);
platform::Status AppendReflectedJson(Buffer& buf, const nlohmann::ordered_json& v);

}  // namespace kavrel::log
