// Small request and response records for tests of the generic pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/http/request.h"
#include "common/http/response.h"

namespace kavrel::testing {

// Holds one optional field for each of five value types, so a test can tell a value that was never
// set from a zero, a false or an empty text.
class TestRequest : public common::http::BaseRequest {
 public:
  TestRequest() { Init().WithApiInfo("kavra", "2022-05-19", "TestAction"); }
  std::optional<std::string> Name;
  std::optional<std::int64_t> Count;
  std::optional<std::uint64_t> Size;
  std::optional<bool> Flag;
  std::optional<double> Ratio;

  void VisitParams(common::http::ParamVisitor& v) const override {
    v.Visit("Name", Name);
    v.Visit("Count", Count);
    v.Visit("Size", Size);
    v.Visit("Flag", Flag);
    v.Visit("Ratio", Ratio);
  }
};

// A record that carries a client token, so network retries apply to it.
class TokenRequest : public TestRequest {
 public:
  std::optional<std::string> ClientToken;
  void VisitParams(common::http::ParamVisitor& v) const override {
    // The inherited fields are visited first; without this call they would be missing from a
    // TokenRequest.
    TestRequest::VisitParams(v);
    v.Visit("ClientToken", ClientToken);
  }
  // Hands out the address of the member, so a caller can fill in a token. The pointer is valid
  // only while this request lives.
  std::optional<std::string>* ClientTokenField() override { return &ClientToken; }
};

// Decodes in two levels: the handler for "Response" decodes the inner object, whose handlers write
// straight into the members through the captured this. The status of the inner call is returned
// through the outer handler.
class TestResponse : public common::http::BaseResponse {
 public:
  std::optional<std::string> Value;
  std::optional<std::string> RequestId;
  platform::Status FromJsonValue(const common::json::Json& doc) override {
    namespace json = common::json;
    return json::DecodeObject(
        doc, "", {{"Response", [this](const json::Json& r) {
                     return json::DecodeObject(
                         r, "Response",
                         {
                             {"Value",
                              [this](const json::Json& x) {
                                return json::Decode(x, "Response.Value", Value);
                              }},
                             {"RequestId",
                              [this](const json::Json& x) {
                                return json::Decode(x, "Response.RequestId", RequestId);
                              }},
                         });
                   }}});
  }
};

}  // namespace kavrel::testing
