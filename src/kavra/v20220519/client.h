// The file system service client: the core cloud API client plus the two
// data-flow task actions.
#pragma once

#include <memory>
#include <string>

#include "common/client.h"
#include "common/credential.h"
#include "common/profile/profile.h"
#include "kavra/v20220519/models.h"
#include "platform/context.h"
#include "platform/result.h"

namespace kavrel::kavra::v20220519 {

template <class Resp>
struct CallResult {
  std::unique_ptr<Resp> response;  // null only when nothing was sent
  platform::Status status;
};

class Client : public common::Client {
 public:
  // A null request means one with no parameters set.
  CallResult<CreateDataRepositoryTaskResponse> CreateDataRepositoryTaskWithContext(
      const platform::Context& context, CreateDataRepositoryTaskRequest* request);
  CallResult<CreateDataRepositoryTaskResponse> CreateDataRepositoryTask(
      CreateDataRepositoryTaskRequest* request) {
    return CreateDataRepositoryTaskWithContext(platform::Context::Background(), request);
  }
  CallResult<DescribeDataRepositoryTaskStatusResponse> DescribeDataRepositoryTaskStatusWithContext(
      const platform::Context& context, DescribeDataRepositoryTaskStatusRequest* request);
  CallResult<DescribeDataRepositoryTaskStatusResponse> DescribeDataRepositoryTaskStatus(
      DescribeDataRepositoryTaskStatusRequest* request) {
    return DescribeDataRepositoryTaskStatusWithContext(platform::Context::Background(), request);
  }
};

// Init, WithCredential, WithProfile, in that order. Never fails.
platform::Result<std::unique_ptr<Client>> NewClient(
    std::shared_ptr<common::CredentialIface> credential, const std::string& region,
    std::shared_ptr<common::profile::ClientProfile> profile);

}  // namespace kavrel::kavra::v20220519
