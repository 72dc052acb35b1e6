// The run-time level endpoint and the process-wide registry of HTTP handlers
// it is registered in. The program serves no HTTP: the registry only lets a
// future admin server find the handler under "/debug/log/level".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/config.h"
#include "log/level.h"

namespace kavrel::log {

struct HttpRequest {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, matched without regard to letter case.
  std::string_view Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Path to handler. Thread-safe.
class HandlerRegistry {
 public:
  void HandleFunc(std::string path, HttpHandler handler);
  std::optional<HttpHandler> Lookup(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, HttpHandler, std::less<>> handlers_;  // guarded by mu_
};

HandlerRegistry& DefaultServeMux();

inline constexpr std::string_view kLevelAdminPath = "/debug/log/level";

// The level of one logger over HTTP: GET answers {"level":"info"}, PUT takes
// the same form and sets it. Other methods get 405.
HttpResponse ServeLevel(AtomicLevel& level, const HttpRequest& req);

// Picks the logger by the "LoggerName" header ("global" in any case is the
// process-wide logger) and lets its level handle the request.
HttpResponse LevelAdmin(const HttpRequest& req);

// The status and {"error": message} followed by a newline.
HttpResponse AnswerErrMsg(std::string_view message, int status);

// loggerPropMap, guarded by its own mutex.
std::optional<LoggerProperties> GetLoggerProp(std::string_view name);
void SetLoggerProp(std::string name, LoggerProperties props);

}  // namespace kavrel::log
