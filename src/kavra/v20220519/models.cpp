#include "kavra/v20220519/models.h"

#include <set>

#include "common/errors/errors.h"
#include "common/json.h"

namespace kavrel::kavra::v20220519 {
namespace {

namespace json = common::json;

// Compact object text of the present members, in the order they are added.
class ObjectText {
 public:
  void Add(std::string_view name, const std::optional<std::string>& v) {
    if (!v) return;
    Key(name);
    json::AppendString(out_, *v);
  }
  template <class Int>
  void AddInt(std::string_view name, const std::optional<Int>& v) {
    if (!v) return;
    Key(name);
    out_ += std::to_string(*v);
  }
  void AddRaw(std::string_view name, const std::string& raw) {
    Key(name);
    out_ += raw;
  }
  std::string Finish() const { return "{" + out_ + "}"; }

 private:
  void Key(std::string_view name) {
    if (!out_.empty()) out_.push_back(',');
    json::AppendString(out_, name);
    out_.push_back(':');
  }
  std::string out_;
};

// Rejects members the record does not know (exact names), then decodes.
platform::Status CheckKnownKeys(std::string_view text, const std::set<std::string>& known,
                                const char* record) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) {
    return platform::Error("json: cannot unmarshal " + json::TypeName(*doc) +
                           " into value of type map[string]interface {}");
  }
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (known.count(it.key()) == 0) {
      return common::errors::NewNorvaleCloudSDKError(
          "ClientError.BuildRequestError", std::string(record) + " has unknown keys!", "");
    }
  }
  return {};
}

}  // namespace

void CreateDataRepositoryTaskRequest::VisitParams(common::http::ParamVisitor& v) const {
  v.Visit("TaskType", TaskType);
  v.Visit("Bucket", Bucket);
  v.Visit("FileSystemId", FileSystemId);
  v.Visit("TaskPath", TaskPath);
  v.Visit("TaskName", TaskName);
  v.Visit("RepositoryType", RepositoryType);
  v.Visit("TextLocation", TextLocation);
}

std::string CreateDataRepositoryTaskRequest::ToJsonString() const {
  auto body = common::http::ToJsonBody(*this);
  return body.ok() ? *body : std::string();
}

platform::Status CreateDataRepositoryTaskRequest::FromJsonString(std::string_view text) {
  static const std::set<std::string> kKnown = {"TaskType",    "Bucket",   "FileSystemId",
                                               "TaskPath",    "TaskName", "RepositoryType",
                                               "TextLocation"};
  if (auto s = CheckKnownKeys(text, kKnown, "CreateDataRepositoryTaskRequest"); !s.ok()) return s;
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  return json::DecodeObject(
      *doc, "",
      {
          {"TaskType",
           [this](const json::Json& x) { return json::Decode(x, "TaskType", TaskType); }},
          {"Bucket", [this](const json::Json& x) { return json::Decode(x, "Bucket", Bucket); }},
          {"FileSystemId",
           [this](const json::Json& x) { return json::Decode(x, "FileSystemId", FileSystemId); }},
          {"TaskPath",
           [this](const json::Json& x) { return json::Decode(x, "TaskPath", TaskPath); }},
          {"TaskName",
           [this](const json::Json& x) { return json::Decode(x, "TaskName", TaskName); }},
          {"RepositoryType",
           [this](const json::Json& x) {
             return json::Decode(x, "RepositoryType", RepositoryType);
           }},
          {"TextLocation",
           [this](const json::Json& x) { return json::Decode(x, "TextLocation", TextLocation); }},
      });
}

platform::Status CreateDataRepositoryTaskResponse::FromJsonValue(const json::Json& doc) {
  return json::DecodeObject(
      doc, "", {{"Response", [this](const json::Json& r) {
                   if (r.is_null()) {
                     Response.reset();
                     return platform::Status();
                   }
                   if (!Response) Response.emplace();
                   auto& p = *Response;
                   return json::DecodeObject(
                       r, "Response",
                       {
                           {"TaskId",
                            [&p](const json::Json& x) {
                              return json::Decode(x, "Response.TaskId", p.TaskId);
                            }},
                           {"RequestId",
                            [&p](const json::Json& x) {
                              return json::Decode(x, "Response.RequestId", p.RequestId);
                            }},
                       });
                 }}});
}

std::string CreateDataRepositoryTaskResponse::ToJsonString() const {
  ObjectText top;
  if (Response) {
    ObjectText inner;
    inner.Add("TaskId", Response->TaskId);
    inner.Add("RequestId", Response->RequestId);
    top.AddRaw("Response", inner.Finish());
  }
  return top.Finish();
}

platform::Status CreateDataRepositoryTaskResponse::FromJsonString(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  return FromJsonValue(*doc);
}

void DescribeDataRepositoryTaskStatusRequest::VisitParams(common::http::ParamVisitor& v) const {
  v.Visit("TaskId", TaskId);
  v.Visit("FileSystemId", FileSystemId);
}

std::string DescribeDataRepositoryTaskStatusRequest::ToJsonString() const {
  auto body = common::http::ToJsonBody(*this);
  return body.ok() ? *body : std::string();
}

platform::Status DescribeDataRepositoryTaskStatusRequest::FromJsonString(std::string_view text) {
  static const std::set<std::string> kKnown = {"TaskId", "FileSystemId"};
  if (auto s = CheckKnownKeys(text, kKnown, "DescribeDataRepositoryTaskStatusRequest"); !s.ok()) {
    return s;
  }
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  return json::DecodeObject(
      *doc, "",
      {
          {"TaskId", [this](const json::Json& x) { return json::Decode(x, "TaskId", TaskId); }},
          {"FileSystemId",
           [this](const json::Json& x) { return json::Decode(x, "FileSystemId", FileSystemId); }},
      });
}

platform::Status DescribeDataRepositoryTaskStatusResponse::FromJsonValue(const json::Json& doc) {
  return json::DecodeObject(
      doc, "",
      {{"Response", [this](const json::Json& r) {
          if (r.is_null()) {
            Response.reset();
            return platform::Status();
          }
          if (!Response) Response.emplace();
          auto& p = *Response;
          return json::DecodeObject(
              r, "Response",
              {
                  {"TaskId",
                   [&p](const json::Json& x) {
                     return json::Decode(x, "Response.TaskId", p.TaskId);
                   }},
                  {"Status",
                   [&p](const json::Json& x) {
                     return json::Decode(x, "Response.Status", p.Status);
                   }},
                  {"FinishedFileNumber",
                   [&p](const json::Json& x) {
                     return json::Decode(x, "Response.FinishedFileNumber", p.FinishedFileNumber);
                   }},
                  {"FinishedCapacity",
                   [&p](const json::Json& x) {
                     return json::Decode(x, "Response.FinishedCapacity", p.FinishedCapacity);
                   }},
                  {"RequestId",
                   [&p](const json::Json& x) {
                     return json::Decode(x, "Response.RequestId", p.RequestId);
                   }},
              });
        }}});
}

std::string DescribeDataRepositoryTaskStatusResponse::ToJsonString() const {
  ObjectText top;
  if (Response) {
    ObjectText inner;
    inner.Add("TaskId", Response->TaskId);
    inner.AddInt("Status", Response->Status);
    inner.AddInt("FinishedFileNumber", Response->FinishedFileNumber);
    inner.AddInt("FinishedCapacity", Response->FinishedCapacity);
    inner.Add("RequestId", Response->RequestId);
    top.AddRaw("Response", inner.Finish());
  }
  return top.Finish();
}

platform::Status DescribeDataRepositoryTaskStatusResponse::FromJsonString(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  return FromJsonValue(*doc);
}

std::unique_ptr<CreateDataRepositoryTaskRequest> NewCreateDataRepositoryTaskRequest() {
  auto r = std::make_unique<CreateDataRepositoryTaskRequest>();
  r->Init().WithApiInfo(kService, kApiVersion, "CreateDataRepositoryTask");
  return r;
}

std::unique_ptr<CreateDataRepositoryTaskResponse> NewCreateDataRepositoryTaskResponse() {
  return std::make_unique<CreateDataRepositoryTaskResponse>();
}

std::unique_ptr<DescribeDataRepositoryTaskStatusRequest>
NewDescribeDataRepositoryTaskStatusRequest() {
  auto r = std::make_unique<DescribeDataRepositoryTaskStatusRequest>();
  r->Init().WithApiInfo(kService, kApiVersion, "DescribeDataRepositoryTaskStatus");
  return r;
}

std::unique_ptr<DescribeDataRepositoryTaskStatusResponse>
NewDescribeDataRepositoryTaskStatusResponse() {
  return std::make_unique<DescribeDataRepositoryTaskStatusResponse>();
}

}  // namespace kavrel::kavra::v20220519
