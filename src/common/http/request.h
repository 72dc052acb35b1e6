// The request model of the cloud API: the common base of every action's
// request record, the abstract interface through which the send pipeline
// handles any action, and the encodings of parameters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/context.h"
#include "platform/result.h"

namespace kavrel::common::http {

// Visits the parameter fields of an action record in declaration order.
// The JSON name and the form name of a field are the same.
class ParamVisitor {
 public:
  virtual ~ParamVisitor() = default;
  virtual void Visit(std::string_view name, const std::optional<std::string>& value) = 0;
  virtual void Visit(std::string_view name, const std::optional<std::int64_t>& value) = 0;
  virtual void Visit(std::string_view name, const std::optional<std::uint64_t>& value) = 0;
  virtual void Visit(std::string_view name, const std::optional<bool>& value) = 0;
  virtual void Visit(std::string_view name, const std::optional<double>& value) = 0;
};

using StringMap = std::map<std::string, std::string>;

class Request {
 public:
  virtual ~Request() = default;

  virtual std::string GetAction() const = 0;
  virtual const std::string& GetBody() const = 0;
  virtual std::string GetBodyReader() const = 0;
  virtual std::string GetContentType() const = 0;
  virtual platform::Context GetContext() const = 0;
  virtual std::string GetDomain() const = 0;
  virtual const std::optional<StringMap>& GetHeader() const = 0;
  virtual std::string GetHttpMethod() const = 0;
  virtual StringMap& GetParams() = 0;
  virtual const StringMap& GetParams() const = 0;
  virtual std::string GetPath() const = 0;
  virtual std::string GetRootDomain() const = 0;
  virtual std::string GetScheme() const = 0;
  virtual std::string GetService() const = 0;
  virtual std::string GetServiceDomain(std::string_view service) const = 0;
  virtual bool GetSkipSign() const = 0;
  virtual std::string GetUrl() const = 0;
  virtual std::string GetVersion() const = 0;
  virtual void SetBody(std::string body) = 0;
  virtual void SetContentType(std::string content_type) = 0;
  virtual void SetContext(platform::Context context) = 0;
  virtual void SetDomain(std::string domain) = 0;
  virtual void SetHeader(std::optional<StringMap> header) = 0;
  virtual void SetHttpMethod(std::string_view method) = 0;
  virtual void SetPath(std::string path) = 0;
  virtual void SetRootDomain(std::string root_domain) = 0;
  virtual void SetScheme(std::string_view scheme) = 0;
  virtual void SetSkipSign(bool skip) = 0;

  // The action's own parameter fields, for the JSON body and form encoding.
  virtual void VisitParams(ParamVisitor& visitor) const = 0;
  // The record's "ClientToken" field when it has one, else nullptr.
  virtual std::optional<std::string>* ClientTokenField() { return nullptr; }
};

class BaseRequest : public Request {
 public:
  BaseRequest& Init();
  BaseRequest& WithApiInfo(std::string service, std::string version, std::string action);
  BaseRequest& WithContentType(std::string content_type);

  std::string GetAction() const override { return action_; }
  const std::string& GetBody() const override { return body_; }
  std::string GetBodyReader() const override;
  std::string GetContentType() const override { return content_type_; }
  platform::Context GetContext() const override;
  std::string GetDomain() const override { return domain_; }
  const std::optional<StringMap>& GetHeader() const override { return header_; }
  std::string GetHttpMethod() const override { return http_method_; }
  StringMap& GetParams() override { return params_; }
  const StringMap& GetParams() const override { return params_; }
  std::string GetPath() const override { return path_; }
  std::string GetRootDomain() const override { return root_domain_; }
  std::string GetScheme() const override { return scheme_; }
  std::string GetService() const override { return service_; }
  std::string GetServiceDomain(std::string_view service) const override;
  bool GetSkipSign() const override { return skip_sign_; }
  std::string GetUrl() const override;
  std::string GetVersion() const override { return version_; }
  void SetBody(std::string body) override { body_ = std::move(body); }
  void SetContentType(std::string content_type) override {
    content_type_ = std::move(content_type);
  }
  void SetContext(platform::Context context) override { context_ = std::move(context); }
  void SetDomain(std::string domain) override { domain_ = std::move(domain); }
  void SetHeader(std::optional<StringMap> header) override;
  void SetHttpMethod(std::string_view method) override;
  void SetPath(std::string path) override { path_ = std::move(path); }
  void SetRootDomain(std::string root_domain) override { root_domain_ = std::move(root_domain); }
  void SetScheme(std::string_view scheme) override;
  void SetSkipSign(bool skip) override { skip_sign_ = skip; }

  void VisitParams(ParamVisitor&) const override {}

  const StringMap& GetFormParams() const { return form_params_; }

 private:
  std::optional<platform::Context> context_;
  std::string http_method_;
  std::string scheme_;
  std::string root_domain_;
  std::string domain_;
  std::string path_;
  bool skip_sign_ = false;
  StringMap params_;
  StringMap form_params_;
  std::optional<StringMap> header_;
  std::string service_;
  std::string version_;
  std::string action_;
  std::string content_type_;
  std::string body_;
};

// A generic request whose parameters are a free JSON object instead of typed
// fields. With a caller-set header "Content-Type: application/octet-stream"
// and an octet-stream body it is sent in raw-body mode: the bytes are the
// body and the caller's headers go along unfiltered.
class CommonRequest : public BaseRequest {
 public:
  CommonRequest(std::string service, std::string version, std::string action);

  // The parameters must form a JSON object.
  platform::Status SetActionParameters(json::Json parameters);
  const json::Json& GetActionParameters() const { return action_parameters_; }
  void SetOctetStreamBody(std::string body) { octet_stream_body_ = std::move(body); }
  const std::optional<std::string>& GetOctetStreamBody() const { return octet_stream_body_; }

  // Top-level scalar parameters only; nested values travel in the JSON body.
  void VisitParams(ParamVisitor& visitor) const override;

 private:
  json::Json action_parameters_ = json::Json::object();
  std::optional<std::string> octet_stream_body_;
};

// The request body: the action's present parameters as one compact JSON
// object in declaration order ("{}" when none is set).
platform::Result<std::string> ToJsonBody(const Request& request);

// Flattens the present parameters into the request's params (GET requests
// and the parameter-signing scheme).
platform::Status ConstructParams(Request& request);

// Adds "Region", "Version", "Action", "Timestamp", "Nonce", "RequestClient".
void CompleteCommonParams(Request& request, std::string_view region,
                          std::string_view request_client, std::int64_t unix_seconds,
                          std::uint64_t nonce);

// The client identification: "SDK_CPP_1.0.965", plus ": " and the extra
// text when that is non-empty.
std::string RequestClientValue(std::string_view request_client);

// application/x-www-form-urlencoded text of a map, keys in byte order.
std::string GetUrlQueriesEncoded(const StringMap& params);

}  // namespace kavrel::common::http
