// Request and response records of the file system service's data-flow task
// actions. Every field is optional: absent fields are left out of the JSON
// body, present ones are written even when empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/http/request.h"
#include "common/http/response.h"
#include "platform/result.h"

namespace kavrel::kavra::v20220519 {

inline constexpr const char* kService = "kavra";
inline constexpr const char* kApiVersion = "2022-05-19";

// Each record lists its fields once, in output order, in a static
// VisitFields(self, f) calling f(name, field), so that the parameter visit,
// the JSON text, decoding and the known-key check cannot drift apart. The
// members below are instantiated in models.cpp for the records here.
template <class Record>
class ActionRequest : public common::http::BaseRequest {
 public:
  void VisitParams(common::http::ParamVisitor& visitor) const override;
  std::string ToJsonString() const;
  platform::Status FromJsonString(std::string_view text);
};

template <class Params>
class ActionResponse : public common::http::BaseResponse {
 public:
  std::optional<Params> response;

  platform::Status FromJsonValue(const common::json::Json& doc) override;
  std::string ToJsonString() const;
  platform::Status FromJsonString(std::string_view text);
};

class CreateDataRepositoryTaskRequest : public ActionRequest<CreateDataRepositoryTaskRequest> {
 public:
  static constexpr const char* kName = "CreateDataRepositoryTaskRequest";
  std::optional<std::string> task_type;
  std::optional<std::string> bucket;
  std::optional<std::string> file_system_id;
  std::optional<std::string> task_path;
  std::optional<std::string> task_name;
  std::optional<std::string> repository_type;
  std::optional<std::string> text_location;

  template <class Self, class F>
  static void VisitFields(Self& self, F&& f) {
    f("TaskType", self.task_type);
    f("Bucket", self.bucket);
    f("FileSystemId", self.file_system_id);
    f("TaskPath", self.task_path);
    f("TaskName", self.task_name);
    f("RepositoryType", self.repository_type);
    f("TextLocation", self.text_location);
  }
};

struct CreateDataRepositoryTaskResponseParams {
  std::optional<std::string> task_id;
  std::optional<std::string> request_id;

  template <class Self, class F>
  static void VisitFields(Self& self, F&& f) {
    f("TaskId", self.task_id);
    f("RequestId", self.request_id);
  }
};

class CreateDataRepositoryTaskResponse
    : public ActionResponse<CreateDataRepositoryTaskResponseParams> {};

class DescribeDataRepositoryTaskStatusRequest
    : public ActionRequest<DescribeDataRepositoryTaskStatusRequest> {
 public:
  static constexpr const char* kName = "DescribeDataRepositoryTaskStatusRequest";
  std::optional<std::string> task_id;
  std::optional<std::string> file_system_id;

  template <class Self, class F>
  static void VisitFields(Self& self, F&& f) {
    f("TaskId", self.task_id);
    f("FileSystemId", self.file_system_id);
  }
};

struct DescribeDataRepositoryTaskStatusResponseParams {
  std::optional<std::string> task_id;
  std::optional<std::int64_t> status;
  std::optional<std::uint64_t> finished_file_number;
  std::optional<std::uint64_t> finished_capacity;
  std::optional<std::string> request_id;

  template <class Self, class F>
  static void VisitFields(Self& self, F&& f) {
    f("TaskId", self.task_id);
    f("Status", self.status);
    f("FinishedFileNumber", self.finished_file_number);
    f("FinishedCapacity", self.finished_capacity);
    f("RequestId", self.request_id);
  }
};

class DescribeDataRepositoryTaskStatusResponse
    : public ActionResponse<DescribeDataRepositoryTaskStatusResponseParams> {};

std::unique_ptr<CreateDataRepositoryTaskRequest> NewCreateDataRepositoryTaskRequest();
std::unique_ptr<CreateDataRepositoryTaskResponse> NewCreateDataRepositoryTaskResponse();
std::unique_ptr<DescribeDataRepositoryTaskStatusRequest>
NewDescribeDataRepositoryTaskStatusRequest();
std::unique_ptr<DescribeDataRepositoryTaskStatusResponse>
NewDescribeDataRepositoryTaskStatusResponse();

}  // namespace kavrel::kavra::v20220519
