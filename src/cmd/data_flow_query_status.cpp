#include "cmd/data_flow_query_status.h"

#include <fmt/format.h>

#include <limits>
#include <ostream>

#include "cmd/finish.h"
#include "log/log.h"
#include "platform/retry.h"
#include "session/clients.h"

namespace kavrel::cmd {
namespace {

constexpr std::chrono::seconds kPollInterval{2};

bool Complete(const kavra::v20220519::DescribeDataRepositoryTaskStatusResponse* reply) {
  return reply != nullptr && reply->Response && reply->Response->Status &&
         reply->Response->RequestId && reply->Response->TaskId;
}

constexpr std::int64_t kTaskCompleted = 2;
constexpr std::int64_t kTaskFailed = 3;

}  // namespace

std::string TaskStatusText(std::int64_t status) {
  switch (status) {
    case 0:
      return "数据流通任务状态为 0, 初始化";
    case 1:
      return "数据流通任务状态为 1, 进行中";
    case 2:
      return "数据流通任务状态为 2, 已完成";
    case 3:
      return "数据流通任务状态为 3, 任务失败";
    default:
      return "其他状态";
  }
}

QueryDataRepositoryTaskStatusOp::QueryDataRepositoryTaskStatusOp(session::Session& session,
                                                                 QueryDataFlowTaskStatusArgs& args)
    : session_(session), args_(args) {}

platform::Result<std::unique_ptr<QueryDataRepositoryTaskStatusOp::Reply>>
QueryDataRepositoryTaskStatusOp::QueryStatus() {
  // One client for every query of this operation: its transport keeps the
  // connection open between polls when the service allows it.
  if (!client_) {
    KAVREL_ASSIGN_OR_RETURN(client_, session::NewApiClient(session_, args_.region));
    if (timeout_) client_->WithRequestTimeout(*timeout_);
  }
  auto request = kavra::v20220519::NewDescribeDataRepositoryTaskStatusRequest();
  request->TaskId = args_.task_id;
  request->FileSystemId = args_.file_system_id;
  auto result = client_->DescribeDataRepositoryTaskStatus(request.get());
  if (!result.status.ok()) return result.status.error();
  return std::move(result.response);
}

platform::Status QueryDataRepositoryTaskStatusOp::PauseBetweenPolls() {
  auto slept = session_.sleeper->Sleep(context_, kPollInterval);
  if (slept.ok()) return platform::Status::Ok();
  return config::ShownOn(config::ShowOn::kOutput, slept.error().Message());
}

platform::Result<std::unique_ptr<QueryDataRepositoryTaskStatusOp::Reply>>
QueryDataRepositoryTaskStatusOp::QueryUntilStatusKnown() {
  // The service may have no state for the task yet: ask again after the poll
  // interval for as long as that lasts. Any failure ends the queries.
  platform::RetryPolicy policy(std::numeric_limits<int>::max());
  policy.WithPause(kPollInterval).RetryIf([](const platform::Error& error) {
    return error.kind() == platform::ErrorKind::kNotFound;
  });
  std::unique_ptr<Reply> answer;
  std::optional<platform::Error> call_error;
  const platform::RetryOutcome outcome =
      platform::RunWithRetries(context_, *session_.sleeper, policy, [&](int) -> platform::Status {
        auto reply = QueryStatus();
        if (!reply.ok()) {
          call_error = reply.error();
          // Never taken for the task's missing state.
          return reply.error().WithKind(platform::ErrorKind::kUnknown);
        }
        if (*reply && (*reply)->Response && (*reply)->Response->Status) {
          answer = std::move(*reply);
          return platform::Status::Ok();
        }
        return platform::Error(platform::ErrorKind::kNotFound, "the task has no status yet");
      });
  if (outcome.ok()) return answer;
  if (call_error) return *call_error;
  if (outcome.pause_error) {
    return config::ShownOn(config::ShowOn::kOutput, outcome.pause_error->Message());
  }
  return AlreadyShown();
}

platform::Status QueryDataRepositoryTaskStatusOp::QueryOnce() {
  KAVREL_ASSIGN_OR_RETURN(auto reply, QueryUntilStatusKnown());
  PrintReply(reply.get());
  LogReply(reply.get());
  if (*reply->Response->Status == kTaskFailed) return AlreadyShown();
  return platform::Status::Ok();
}

platform::Status QueryDataRepositoryTaskStatusOp::PollUntilDone() {
  for (;;) {
    KAVREL_ASSIGN_OR_RETURN(auto reply, QueryUntilStatusKnown());
    const std::int64_t status = *reply->Response->Status;
    if (status == kTaskCompleted || status == kTaskFailed) {
      PrintReply(reply.get());
      LogReply(reply.get());
      if (status == kTaskFailed) return AlreadyShown();
      return platform::Status::Ok();
    }
    LogReply(reply.get());
    KAVREL_RETURN_IF_ERROR(PauseBetweenPolls());
  }
}

void QueryDataRepositoryTaskStatusOp::PrintReply(const Reply* reply) {
  std::ostream& out = *session_.console.out;
  if (Complete(reply)) {
    const auto& r = *reply->Response;
    const config::Console& io = session_.console;
    out << "Query data flow task successfully!\n"
        << "=======================\n"
        << fmt::format(
               "Data flow task info: [taskId: {}], [requestId: {}], [status: {}], "
               "[finishedFileNumber: {}], [finishedFileCapacity: {}]\n",
               config::ConsoleSafe(io, *r.TaskId), config::ConsoleSafe(io, *r.RequestId),
               TaskStatusText(*r.Status), r.FinishedFileNumber.value_or(0),
               r.FinishedCapacity.value_or(0));
  } else {
    out << "Query data flow task failed!\n";
  }
  out.flush();
}

void QueryDataRepositoryTaskStatusOp::LogReply(const Reply* reply) {
  if (Complete(reply)) {
    const auto& r = *reply->Response;
    log::Info("Query data flow task", {log::String("TaskId", *r.TaskId)});
    log::Info("Query data flow task", {log::String("RequestId", *r.RequestId)});
    log::Info("Query data flow task", {log::String("TaskStatus", TaskStatusText(*r.Status))});
  } else {
    log::Error("Query data flow task failed!");
    log::Error("Query data flow taskId or taskRequestId or taskStatus is Empty!");
  }
}

platform::Status RunDataFlowTaskStatus(session::Session& session,
                                       QueryDataFlowTaskStatusArgs args) {
  QueryDataRepositoryTaskStatusOp op(session, args);
  return op.QueryOnce();
}

}  // namespace kavrel::cmd
