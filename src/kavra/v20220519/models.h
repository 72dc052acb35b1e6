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
  std::optional<Params> Response;

  platform::Status FromJsonValue(const common::json::Json& doc) override;
  std::string ToJsonString() const;
  platform::Status FromJsonString(std::string_view text);
};

class CreateDataRepositoryTaskRequest : public ActionRequest<CreateDataRepositoryTaskRequest> {
 public:
  static constexpr const char* kName = "CreateDataRepositoryTaskRequest";
  std::optional<std::string> TaskType;
  std::optional<std::string> Bucket;
  std::optional<std::string> FileSystemId;
  std::optional<std::string> TaskPath;
  std::optional<std::string> TaskName;
  std::optional<std::string> RepositoryType;
  std::optional<std::string> TextLocation;

  template <class Self, class F>
  static void VisitFields(Self& self, F&& f) {
    f("TaskType", self.TaskType);
    f("Bucket", self.Bucket);
    f("FileSystemId", self.FileSystemId);
    f("TaskPath", self.TaskPath);
    f("TaskName", self.TaskName);
    f("RepositoryType", self.RepositoryType);
    f("TextLocation", self.TextLocation);
  }
};

struct CreateDataRepositoryTaskResponseParams {
  std::optional<std::string> TaskId;
  std::optional<std::string> RequestId;

  template <class Self, class F>
  static void VisitFields(Self& self, F&& f) {
    f("TaskId", self.TaskId);
    f("RequestId", self.RequestId);
  }
};

class CreateDataRepositoryTaskResponse
    : public ActionResponse<CreateDataRepositoryTaskResponseParams> {};

class DescribeDataRepositoryTaskStatusRequest
    : public ActionRequest<DescribeDataRepositoryTaskStatusRequest> {
 public:
  static constexpr const char* kName = "DescribeDataRepositoryTaskStatusRequest";
  std::optional<std::string> TaskId;
  std::optional<std::string> FileSystemId;

  template <class Self, class F>
  static void VisitFields(Self& self, F&& f) {
    f("TaskId", self.TaskId);
    f("FileSystemId", self.FileSystemId);
  }
};

struct DescribeDataRepositoryTaskStatusResponseParams {
  std::optional<std::string> TaskId;
  std::optional<std::int64_t> Status;
  std::optional<std::uint64_t> FinishedFileNumber;
  std::optional<std::uint64_t> FinishedCapacity;
  std::optional<std::string> RequestId;

  template <class Self, class F>
  static void VisitFields(Self& self, F&& f) {
    f("TaskId", self.TaskId);
    f("Status", self.Status);
    f("FinishedFileNumber", self.FinishedFileNumber);
    f("FinishedCapacity", self.FinishedCapacity);
    f("RequestId", self.RequestId);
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
