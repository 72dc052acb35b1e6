/*
 * Turns a request's parameters into a JSON body or into URL-encoded text. Visitors walk the
 * parameter fields: one writes JSON and leaves the request as it was, the other copies values into
 * the request's params map. CompleteCommonParams adds the common fields to that same map, which
 * GetUrl encodes for GET and GetBodyReader for POST. The map must therefore be filled, and the
 * method set, before either is read; Init empties the map.
 */
#include "common/http/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/json.h"
#include "kavrel/build_settings.h"
#include "platform/encoding.h"

namespace kavrel::common::http {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The request's parameters as one JSON object, through the one object writer.
class JsonBodyWriter final : public ParamVisitor {
 public:
  void Visit(std::string_view name, const std::optional<std::string>& v) override {
    writer_.Add(name, v);
  }
  void Visit(std::string_view name, const std::optional<std::int64_t>& v) override {
    writer_.Add(name, v);
  }
  void Visit(std::string_view name, const std::optional<std::uint64_t>& v) override {
    writer_.Add(name, v);
  }
  void Visit(std::string_view name, const std::optional<bool>& v) override {
    writer_.Add(name, v);
  }
  void Visit(std::string_view name, const std::optional<double>& v) override {
    writer_.Add(name, v);
  }

  platform::Result<std::string> Finish() const { return writer_.Finish(); }

 private:
  json::ObjectWriter writer_;
};

// Writes into the caller's map by reference, so the map must outlive the visitor; a parameter
// replaces an entry of the same name.
class FormFlattener final : public ParamVisitor {
 public:
  explicit FormFlattener(StringMap& params) : params_(params) {}
  void Visit(std::string_view name, const std::optional<std::string>& v) override {
    // An empty string is left out just like an absent one, whereas the other overloads keep 0 and
    // false because they test presence only.
    if (v && !v->empty()) params_[std::string(name)] = *v;
  }
  void Visit(std::string_view name, const std::optional<std::int64_t>& v) override {
    if (v) params_[std::string(name)] = std::to_string(*v);
  }
  void Visit(std::string_view name, const std::optional<std::uint64_t>& v) override {
    if (v) params_[std::string(name)] = std::to_string(*v);
  }
  void Visit(std::string_view name, const std::optional<bool>& v) override {
    if (v) params_[std::string(name)] = *v ? "true" : "false";
  }
  void Visit(std::string_view name, const std::optional<double>& v) override {
    if (v) params_[std::string(name)] = json::FormatFloatPlain(*v);
  }

 private:
  StringMap& params_;
};

}  // namespace

// Resets only the domain, path and parameter maps; the method, scheme, headers, body and API info
// keep their values.
BaseRequest& BaseRequest::Init() {
  domain_.clear();
  path_ = "/";
  params_.clear();
  form_params_.clear();
  return *this;
}

BaseRequest& BaseRequest::WithApiInfo(std::string service, std::string version,
                                      std::string action) {
  service_ = std::move(service);
  version_ = std::move(version);
  action_ = std::move(action);
  return *this;
}

BaseRequest& BaseRequest::WithContentType(std::string content_type) {
  content_type_ = std::move(content_type);
  return *this;
}

platform::Context BaseRequest::GetContext() const {
  return context_ ? *context_ : platform::Context::Background();
}

// With service "abc" and root domain "example.com" the result is "abc.example.com"; the build's
// default root applies when none was set.
std::string BaseRequest::GetServiceDomain(std::string_view service) const {
  return fmt::format("{}.{}", service,
                     root_domain_.empty() ? std::string(build::kDefaultRootDomain) : root_domain_);
}

// GET carries the params in the query and POST leaves them to GetBodyReader. The method is empty
// until SetHttpMethod runs, and the URL is then empty too.
std::string BaseRequest::GetUrl() const {
  if (http_method_ == "GET") {
    return fmt::format("{}://{}{}?{}", scheme_, domain_, path_, GetUrlQueriesEncoded(params_));
  }
  if (http_method_ == "POST") return fmt::format("{}://{}{}", scheme_, domain_, path_);
  return "";
}

std::string BaseRequest::GetBodyReader() const {
  if (http_method_ == "POST") return GetUrlQueriesEncoded(params_);
  return "";
}

// Passing nullopt keeps the headers already set, while an empty map replaces them.
void BaseRequest::SetHeader(std::optional<StringMap> header) {
  if (header) header_ = std::move(header);
}

// Case is ignored, and whatever is not POST becomes GET: "post" gives "POST", "put" gives "GET".
// GetUrl and GetBodyReader rely on this exact upper-case spelling.
void BaseRequest::SetHttpMethod(std::string_view method) {
  std::string m = Upper(method);
  http_method_ = m == "POST" ? "POST" : "GET";
}

// Falls back to https, so plain http is used only when asked for by name, in either case.
void BaseRequest::SetScheme(std::string_view scheme) {
  scheme_ = Lower(scheme) == "http" ? "http" : "https";
}

CommonRequest::CommonRequest(std::string service, std::string version, std::string action) {
  Init().WithApiInfo(std::move(service), std::move(version), std::move(action));
}

platform::Status CommonRequest::SetActionParameters(json::Json parameters) {
  // Checked before the assignment, so a rejected value leaves the earlier parameters in place.
  if (!parameters.is_object()) {
    return platform::Error("action parameters must be a JSON object, not " +
                           json::TypeName(parameters));
  }
  action_parameters_ = std::move(parameters);
  return {};
}

// Nulls, arrays and objects match no branch and are skipped without an error.
void CommonRequest::VisitParams(ParamVisitor& v) const {
  for (auto it = action_parameters_.begin(); it != action_parameters_.end(); ++it) {
    const json::Json& x = it.value();
    if (x.is_string()) {
      v.Visit(it.key(), std::optional<std::string>(x.get<std::string>()));
    } else if (x.is_boolean()) {
      v.Visit(it.key(), std::optional<bool>(x.get<bool>()));
    } else if (x.is_number_unsigned()) {
      v.Visit(it.key(), std::optional<std::uint64_t>(x.get<std::uint64_t>()));
    } else if (x.is_number_integer()) {
      v.Visit(it.key(), std::optional<std::int64_t>(x.get<std::int64_t>()));
    } else if (x.is_number_float()) {
      v.Visit(it.key(), std::optional<double>(x.get<double>()));
    }
  }
}

platform::Result<std::string> ToJsonBody(const Request& request) {
  // A CommonRequest is serialized whole, because its VisitParams passes on only scalars and nested
  // values would be lost from the body.
  if (const auto* common = dynamic_cast<const CommonRequest*>(&request)) {
    return json::Serialize(common->GetActionParameters());
  }
  JsonBodyWriter writer;
  request.VisitParams(writer);
  return writer.Finish();
}

// Adds to the params map without clearing it, so entries from an earlier call remain unless a
// present parameter overwrites them.
platform::Status ConstructParams(Request& request) {
  FormFlattener flattener(request.GetParams());
  request.VisitParams(flattener);
  return {};
}

// An extra text of "tool" gives "SDK_CPP_1.0.965: tool".
std::string RequestClientValue(std::string_view request_client) {
  std::string value = "SDK_CPP_1.0.965";
  if (!request_client.empty()) value += fmt::format(": {}", request_client);
  return value;
}

// Assigns by key, so a parameter already flattened under one of these names is overwritten, and a
// repeated call refreshes the timestamp and nonce. An empty version adds no entry, though an older
// one stays; an empty region is still written.
void CompleteCommonParams(Request& request, std::string_view region,
                          std::string_view request_client, std::int64_t unix_seconds,
                          std::uint64_t nonce) {
  StringMap& params = request.GetParams();
  params["Region"] = std::string(region);
  if (!request.GetVersion().empty()) params["Version"] = request.GetVersion();
  params["Action"] = request.GetAction();
  params["Timestamp"] = std::to_string(unix_seconds);
  params["Nonce"] = std::to_string(nonce);
  params["RequestClient"] = RequestClientValue(request_client);
}

// The map's ordering fixes the output whatever the insertion order: B=2 added before A=1 still
// gives "A=1&B=2". An empty map gives an empty string.
std::string GetUrlQueriesEncoded(const StringMap& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Testing the output is enough to spot the first pair, since each pair appends at least "=".
    if (!out.empty()) out.push_back('&');
    out += platform::QueryEscape(k);
    out.push_back('=');
    out += platform::QueryEscape(v);
  }
  return out;
}

}  // namespace kavrel::common::http
