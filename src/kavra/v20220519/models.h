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

class CreateDataRepositoryTaskRequest : public common::http::BaseRequest {
 public:
  std::optional<std::string> TaskType;
  std::optional<std::string> Bucket;
  std::optional<std::string> FileSystemId;
  std::optional<std::string> TaskPath;
  std::optional<std::string> TaskName;
  std::optional<std::string> RepositoryType;
  std::optional<std::string> TextLocation;

  void VisitParams(common::http::ParamVisitor& visitor) const override;
  std::string ToJsonString() const;
  platform::Status FromJsonString(std::string_view text);
};

struct CreateDataRepositoryTaskResponseParams {
  std::optional<std::string> TaskId;
  std::optional<std::string> RequestId;
};

class CreateDataRepositoryTaskResponse : public common::http::BaseResponse {
 public:
  std::optional<CreateDataRepositoryTaskResponseParams> Response;

  platform::Status FromJsonValue(const common::json::Json& doc) override;
  std::string ToJsonString() const;
  platform::Status FromJsonString(std::string_view text);
};

class DescribeDataRepositoryTaskStatusRequest : public common::http::BaseRequest {
 public:
  std::optional<std::string> TaskId;
  std::optional<std::string> FileSystemId;

  void VisitParams(common::http::ParamVisitor& visitor) const override;
  std::string ToJsonString() const;
  platform::Status FromJsonString(std::string_view text);
};

struct DescribeDataRepositoryTaskStatusResponseParams {
  std::optional<std::string> TaskId;
  std::optional<std::int64_t> Status;
  std::optional<std::uint64_t> FinishedFileNumber;
  std::optional<std::uint64_t> FinishedCapacity;
  std::optional<std::string> RequestId;
};

class DescribeDataRepositoryTaskStatusResponse : public common::http::BaseResponse {
 public:
  std::optional<DescribeDataRepositoryTaskStatusResponseParams> Response;

  platform::Status FromJsonValue(const common::json::Json& doc) override;
  std::string ToJsonString() const;
  platform::Status FromJsonString(std::string_view text);
};

std::unique_ptr<CreateDataRepositoryTaskRequest> NewCreateDataRepositoryTaskRequest();
std::unique_ptr<CreateDataRepositoryTaskResponse> NewCreateDataRepositoryTaskResponse();
std::unique_ptr<DescribeDataRepositoryTaskStatusRequest>
NewDescribeDataRepositoryTaskStatusRequest();
std::unique_ptr<DescribeDataRepositoryTaskStatusResponse>
NewDescribeDataRepositoryTaskStatusResponse();

}  // namespace kavrel::kavra::v20220519
