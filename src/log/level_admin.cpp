/*
 * Answers HTTP-style requests that read or change a logger's level while the program runs.
 * LevelAdmin finds the level by request header, either from the process-wide properties or from a
 * mutex-guarded map filled by SetLoggerProp, and passes it to ServeLevel. Because the level object
 * is shared, a PUT takes effect without rebuilding the logger. A separate registry maps paths to
 * handlers.
 */
#include "log/level_admin.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "log/log.h"

namespace kavrel::log {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct PropRegistry {
  std::mutex mutex;
  std::map<std::string, LoggerProperties, std::less<>> logger_prop_map;  // guarded by mutex
};

PropRegistry& Props() {
  // Built on first use and never destroyed, so it stays usable during static destruction.
  static auto* props = new PropRegistry();
  return *props;
}

std::string LevelBody(Level level) {
  nlohmann::json j = {{"level", LevelName(level)}};
  return j.dump() + "\n";
}

}  // namespace

// The view points into this request's headers and must not outlive them. A missing header and an
// empty one look the same to the caller.
std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

void HandlerRegistry::HandleFunc(std::string path, HttpHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = std::move(handler);
}

std::optional<HttpHandler> HandlerRegistry::Lookup(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(path);
  if (it == handlers_.end()) return std::nullopt;
  // Returns a copy, so the caller runs the handler without holding mu_.
  return it->second;
}

HandlerRegistry& DefaultServeMux() {
  static auto* registry = new HandlerRegistry();
  return *registry;
}

HttpResponse AnswerErrMsg(std::string_view message, int status) {
  nlohmann::json j = {{"error", message}};
  return HttpResponse{status, j.dump() + "\n"};
}

HttpResponse ServeLevel(AtomicLevel& level, const HttpRequest& req) {
  if (req.method == "GET") return HttpResponse{200, LevelBody(level.Get())};
  if (req.method != "PUT") return AnswerErrMsg("Only GET and PUT are supported.", 405);
  // With exceptions off, malformed text gives a discarded value, which the next check turns into a
  // 400.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  // The order counts: body["level"] is only read once body is known to be an object with that
  // member.
  if (body.is_discarded() || !body.is_object() || !body.contains("level") ||
      !body["level"].is_string()) {
    return AnswerErrMsg("Request body must be a JSON object with a string member \"level\".", 400);
  }
  auto parsed = ParseLevel(body["level"].get<std::string>());
  if (!parsed.ok()) return AnswerErrMsg(parsed.error().Message(), 400);
  level.Set(*parsed);
  // Reads the level again, so the answer can show a value another thread set in between.
  return HttpResponse{200, LevelBody(level.Get())};
}

std::optional<LoggerProperties> GetLoggerProp(std::string_view name) {
  PropRegistry& r = Props();
  std::lock_guard lock(r.mutex);
  auto it = r.logger_prop_map.find(name);
  if (it == r.logger_prop_map.end()) return std::nullopt;
  // The copy shares the level object, which therefore stays alive after the lock is released.
  return it->second;
}

void SetLoggerProp(std::string name, LoggerProperties props) {
  PropRegistry& r = Props();
  std::lock_guard lock(r.mutex);
  // Replaces the properties already stored under the same name.
  r.logger_prop_map[std::move(name)] = std::move(props);
}

HttpResponse LevelAdmin(const HttpRequest& req) {
  constexpr std::string_view kHeader = "LoggerName";
  const std::string_view name = req.Header(kHeader);
  if (name.empty()) return AnswerErrMsg("Request Header " + std::string(kHeader) + " missing", 400);
  std::shared_ptr<AtomicLevel> level;
  // Tested before the map, so an entry registered as "global" is not reachable here. Other names
  // must match the map key exactly, including letter case.
  if (EqualsIgnoreCase(name, "global")) {
    level = GlobalProperties().level;
  } else if (auto props = GetLoggerProp(name)) {
    level = props->level;
  } else {
    return AnswerErrMsg("Logger prop for " + std::string(name) + " not exist", 400);
  }
  // Properties may hold no level; this keeps the dereference below from hitting null.
  if (!level) return AnswerErrMsg("Logger prop for " + std::string(name) + " not exist", 400);
  return ServeLevel(*level, req);
}

}  // namespace kavrel::log
