/*
 * Turns the action records into JSON text and back, and creates them for callers. Each conversion
 * walks the record's own VisitFields, so a field listed there needs no further code here. Requests
 * are flat objects and refuse unknown keys, while responses sit one level down under a "Response"
 * member. The templates are instantiated for a fixed set of records, listed after their bodies.
 */
#include "kavra/v20220519/models.h"

#include <algorithm>
#include <vector>

#include "common/errors/errors.h"
#include "common/json.h"

namespace kavrel::kavra::v20220519 {
namespace {

namespace json = common::json;

// One decoder per field; prefix leads the field name in error texts.
template <class Record>
std::vector<json::Member> Members(Record& record, std::string_view prefix) {
  // The decoders hold references into record, so the list must not outlive it. Each path is an
  // owned string: prefix "Response." and name "TaskId" give "Response.TaskId".
  std::vector<json::Member> out;
  Record::VisitFields(record, [&](std::string_view name, auto& field) {
    out.push_back({name, [&field, path = std::string(prefix) + std::string(name)](
                             const json::Json& x) { return json::Decode(x, path, field); }});
  });
  return out;
}

}  // namespace

template <class Record>
void ActionRequest<Record>::VisitParams(common::http::ParamVisitor& v) const {
  // The cast is valid only while a record passes itself as the template argument, as in class X :
  // ActionRequest<X>.
  Record::VisitFields(static_cast<const Record&>(*this),
                      [&v](std::string_view name, const auto& field) { v.Visit(name, field); });
}

template <class Record>
std::string ActionRequest<Record>::ToJsonString() const {
  // An encoding error is not passed on; the caller sees an empty string instead.
  auto body = common::http::ToJsonBody(*this);
  return body.ok() ? *body : std::string();
}

// Members the record does not know (exact names) are rejected before decoding.
template <class Record>
platform::Status ActionRequest<Record>::FromJsonString(std::string_view text) {
  KAVREL_ASSIGN_OR_RETURN(const json::Json doc, json::Parse(text));
  if (!doc.is_object()) {
    return platform::Error("json: cannot unmarshal " + json::TypeName(doc) +
                           " into value of type map[string]interface {}");
  }
  auto members = Members(static_cast<Record&>(*this), "");
  // All keys are checked before the first field is decoded, so {"TaskId":"a","Foo":1} fails with
  // task_id unchanged.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (std::none_of(members.begin(), members.end(),
                     [&it](const json::Member& m) { return m.name == it.key(); })) {
      return common::errors::NewNorvaleCloudSDKError(
          "ClientError.BuildRequestError", std::string(Record::kName) + " has unknown keys!", "");
    }
  }
  return json::DecodeObject(doc, "", members);
}

template <class Params>
platform::Status ActionResponse<Params>::FromJsonValue(const json::Json& doc) {
  // An explicit null clears the response. Otherwise decoding goes into the response already held,
  // and a new one is made only when there is none.
  return json::DecodeObject(doc, "", {{"Response", [this](const json::Json& r) {
                                         if (r.is_null()) {
                                           response.reset();
                                           return platform::Status();
                                         }
                                         if (!response) response.emplace();
                                         return json::DecodeObject(r, "Response",
                                                                   Members(*response, "Response."));
                                       }}});
}

template <class Params>
std::string ActionResponse<Params>::ToJsonString() const {
  json::ObjectWriter top;
  // With no response set, the member is left out. The inner object is finished first because its
  // text is inserted as is; a failure at either level gives an empty string.
  if (response) {
    json::ObjectWriter inner;
    Params::VisitFields(*response,
                        [&inner](std::string_view name, const auto& v) { inner.Add(name, v); });
    auto inner_text = inner.Finish();
    if (!inner_text.ok()) return std::string();
    top.AddRaw("Response", *inner_text);
  }
  auto text = top.Finish();
  return text.ok() ? *text : std::string();
}

template <class Params>
platform::Status ActionResponse<Params>::FromJsonString(std::string_view text) {
  KAVREL_ASSIGN_OR_RETURN(const json::Json doc, json::Parse(text));
  return FromJsonValue(doc);
}

// The bodies are visible only in this source file, so a new action needs its own lines here or its
// users fail to link.
template class ActionRequest<CreateDataRepositoryTaskRequest>;
template class ActionRequest<DescribeDataRepositoryTaskStatusRequest>;
template class ActionResponse<CreateDataRepositoryTaskResponseParams>;
template class ActionResponse<DescribeDataRepositoryTaskStatusResponseParams>;

std::unique_ptr<CreateDataRepositoryTaskRequest> NewCreateDataRepositoryTaskRequest() {
  auto r = std::make_unique<CreateDataRepositoryTaskRequest>();
  // A request constructed directly skips this step, which ties it to its service, version and
  // action name.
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
