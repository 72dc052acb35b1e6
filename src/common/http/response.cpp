/*
 * Turns a finished HTTP reply into either a filled response record or an error. A JSON body passes
 * through the read check, the status check, the service error check and the decoding, in that
 * order, and the first failure ends the path. An event stream skips that path: it is split into
 * events and handed to the record whole. TryReadErr lets a caller run the service error check
 * without a record, and BaseResponse reaches the same decision through DecideError. No state is
 * kept between calls.
 */
#include "common/http/response.h"

#include <fmt/format.h>

#include <charconv>

#include "common/errors/errors.h"

namespace kavrel::common::http {
namespace {

using errors::NewNorvaleCloudSDKError;

// Serves both for text that is not JSON and for JSON whose members have the wrong type. The
// request id stays empty because the body that would carry it could not be decoded.
platform::Error ParseJsonError(std::string_view body, const platform::Error& cause) {
  return NewNorvaleCloudSDKError(
      "ClientError.ParseJsonError",
      fmt::format("Fail to parse json content: {}, because: {}", body, cause.Message()), "");
}

bool IsStreamType(const platform::HttpResponse& reply) {
  auto ct = reply.headers.Get("Content-Type");
  return ct && (*ct == "text/event-stream" || *ct == "application/octet-stream");
}

// The status is checked before the body is parsed, so an HTML error page from a proxy is reported
// with its status and text and not as a JSON syntax error.
platform::Status ParseFromJson(const platform::HttpResponse& reply, Response& response) {
  if (reply.body_error) {
    return NewNorvaleCloudSDKError(
        "ClientError.IOError",
        fmt::format("Fail to read response body because {}", reply.body_error->Message()), "");
  }
  if (reply.status_code != 200) {
    return NewNorvaleCloudSDKError(
        "ClientError.HttpStatusCodeError",
        fmt::format("Request fail with http status code: {}, with body: {}", reply.status,
                    reply.body),
        "");
  }
  // A service error can arrive with status 200. It must be found before the record is decoded,
  // since unknown members are ignored and an error body could otherwise pass as a record with
  // unset fields.
  if (auto s = response.ParseErrorFromHTTPResponse(reply.body); !s.ok()) return s;
  // The error check takes text and hands back only a status, so the body is parsed again here for
  // the record.
  auto doc = json::Parse(reply.body);
  if (!doc.ok()) return ParseJsonError(reply.body, doc.error());
  if (auto s = response.FromJsonValue(*doc); !s.ok()) return ParseJsonError(reply.body, s.error());
  return {};
}

platform::Status ParseFromSSE(const platform::HttpResponse& reply, Response& response) {
  // The cast gives null for a record that is not an SSEResponse. The request id then comes from
  // the header, as the event stream itself is not decoded.
  auto* sse = dynamic_cast<SSEResponse*>(&response);
  if (sse == nullptr) {
    return NewNorvaleCloudSDKError("ClientError.TypeError",
                                   "Response type does not implement SSEResponse",
                                   reply.headers.Value("X-QX-RequestId"));
  }
  sse->SetEventsChannel(ParseEventStream(reply.body));
  return {};
}

}  // namespace

// The nested callbacks follow the nesting of the document and run before this call returns, so
// capturing this is enough. A missing member leaves its field empty:
// {"Response":{"RequestId":"r1"}} sets only request_id, and the empty code means no error.
platform::Status ErrorResponse::FromJsonValue(const json::Json& doc) {
  return json::DecodeObject(
      doc, "", {{"Response", [this](const json::Json& r) {
                   return json::DecodeObject(
                       r, "Response",
                       {
                           {"Error",
                            [this](const json::Json& e) {
                              return json::DecodeObject(
                                  e, "Response.Error",
                                  {
                                      {"Code",
                                       [this](const json::Json& v) {
                                         return json::Decode(v, "Response.Error.Code",
                                                             response.error.code);
                                       }},
                                      {"Message",
                                       [this](const json::Json& v) {
                                         return json::Decode(v, "Response.Error.Message",
                                                             response.error.message);
                                       }},
                                  });
                            }},
                           {"RequestId",
                            [this](const json::Json& v) {
                              return json::Decode(v, "Response.RequestId", response.request_id);
                            }},
                       });
                 }}});
}

// The code must be a JSON integer; {"code":"4000"} is a type error and not code 4000.
platform::Status DeprecatedAPIErrorResponse::FromJsonValue(const json::Json& doc) {
  return json::DecodeObject(
      doc, "",
      {
          {"code", [this](const json::Json& v) { return json::Decode(v, "code", code); }},
          {"message", [this](const json::Json& v) { return json::Decode(v, "message", message); }},
          {"codeDesc",
           [this](const json::Json& v) { return json::Decode(v, "codeDesc", code_desc); }},
      });
}

// Tries the current form first and the old form only when that yields no code. For
// {"code":4000,"codeDesc":"D"} there is no "Response" member, so the first pass leaves its code
// empty and the second reports error D.
platform::Status DecideError(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return ParseJsonError(body, doc.error());
  ErrorResponse current;
  if (auto s = current.FromJsonValue(*doc); !s.ok()) return ParseJsonError(body, s.error());
  if (!current.response.error.code.empty()) {
    return NewNorvaleCloudSDKError(current.response.error.code, current.response.error.message,
                                   current.response.request_id);
  }
  DeprecatedAPIErrorResponse old;
  if (auto s = old.FromJsonValue(*doc); !s.ok()) return ParseJsonError(body, s.error());
  // A body without a "code" member keeps the default 0 and so counts as a success.
  if (old.code == 0) return {};
  // The text in codeDesc becomes the error code; the number serves only to tell that there is an
  // error.
  return NewNorvaleCloudSDKError(old.code_desc, old.message, "");
}

platform::Status BaseResponse::ParseErrorFromHTTPResponse(std::string_view body) {
  return DecideError(body);
}

platform::Status TryReadErr(const platform::HttpResponse& reply) {
  // A stream body is not one JSON document, so parsing it here would report a false error.
  if (IsStreamType(reply)) return {};
  if (reply.body_error) {
    return NewNorvaleCloudSDKError(
        "ClientError.ParseJsonError",
        fmt::format("Fail to read http body, because: {}", reply.body_error->Message()), "");
  }
  return DecideError(reply.body);
}

platform::Status ParseFromHttpResponse(const platform::HttpResponse& reply, Response& response) {
  if (reply.headers.Get("Content-Type") == std::optional<std::string>("text/event-stream")) {
    return ParseFromSSE(reply, response);
  }
  return ParseFromJson(reply, response);
}

// The lines "event: a", "data: x", "data: y" and a blank one give one event named a with data
// "x\ny".
std::vector<SSEvent> ParseEventStream(std::string_view body) {
  std::vector<SSEvent> events;
  SSEvent current;
  bool has_data = false;
  auto dispatch = [&] {
    // Repeated blank lines add no empty events. An empty data line still counts through has_data,
    // while a retry line alone makes no event.
    if (has_data || !current.event.empty() || !current.id.empty()) events.push_back(current);
    current = SSEvent{};
    has_data = false;
  };
  while (!body.empty()) {
    auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // Without a newline the rest of the body was the last line, and the view must become empty or
    // the loop would not end.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      dispatch();
      continue;
    }
    if (line.front() == ':') continue;
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    // Only one space is removed, so further leading spaces stay part of the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") {
      current.event = std::string(value);
    } else if (field == "data") {
      // Tests has_data and not the text, so an empty first data line keeps its line break.
      if (has_data) current.data.push_back('\n');
      current.data += value;
      has_data = true;
    } else if (field == "id") {
      current.id = std::string(value);
    } else if (field == "retry") {
      std::int64_t n = 0;
      // Text without leading digits leaves n at 0.
      std::from_chars(value.data(), value.data() + value.size(), n);
      current.retry = n;
    }
  }
  // Delivers a last event that no blank line closed.
  dispatch();
  return events;
}

}  // namespace kavrel::common::http
