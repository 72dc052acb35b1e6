/*
 * Sends the two task actions through one shared helper and builds the client they run on. Each
 * action method hands its request and response factories to Call, which fills in a missing
 * request, checks for a credential, attaches the context and sends. The outcome comes back as a
 * response paired with a status.
 */
#include "kavra/v20220519/client.h"

namespace kavrel::kavra::v20220519 {
namespace {

template <class Resp, class Req, class MakeReq, class MakeResp>
CallResult<Resp> Call(Client& client, common::http::Request* request, const char* action,
                      const platform::Context& context, MakeReq make_request,
                      MakeResp make_response) {
  // Keeps a default request alive until Send has returned; a request passed in stays the caller's.
  std::unique_ptr<Req> owned;
  if (request == nullptr) {
    owned = make_request();
    request = owned.get();
  }
  // Checked before the response is created, so this path returns a null one.
  if (!client.GetCredential()) {
    return {nullptr, platform::Error(std::string(action) + " require credential")};
  }
  request->SetContext(context);
  auto response = make_response();
  platform::Status status = client.Send(*request, *response);
  // The response is returned even when Send fails, so callers must judge success by the status,
  // not by a non-null response.
  return {std::move(response), std::move(status)};
}

}  // namespace

CallResult<CreateDataRepositoryTaskResponse> Client::CreateDataRepositoryTaskWithContext(
    const platform::Context& context, CreateDataRepositoryTaskRequest* request) {
  return Call<CreateDataRepositoryTaskResponse, CreateDataRepositoryTaskRequest>(
      *this, request, "CreateDataRepositoryTask", context, NewCreateDataRepositoryTaskRequest,
      NewCreateDataRepositoryTaskResponse);
}

CallResult<DescribeDataRepositoryTaskStatusResponse>
Client::DescribeDataRepositoryTaskStatusWithContext(
    const platform::Context& context, DescribeDataRepositoryTaskStatusRequest* request) {
  return Call<DescribeDataRepositoryTaskStatusResponse, DescribeDataRepositoryTaskStatusRequest>(
      *this, request, "DescribeDataRepositoryTaskStatus", context,
      NewDescribeDataRepositoryTaskStatusRequest, NewDescribeDataRepositoryTaskStatusResponse);
}

platform::Result<std::unique_ptr<Client>> NewClient(
    std::shared_ptr<common::CredentialIface> credential, const std::string& region,
    std::shared_ptr<common::profile::ClientProfile> profile) {
  auto client = std::make_unique<Client>();
  client->Init(region);
  client->WithCredential(std::move(credential));
  client->WithProfile(std::move(profile));
  return client;
}

}  // namespace kavrel::kavra::v20220519
