#include "cmd/data_flow_query_status.h"

#include <fmt/format.h>

#include <iostream>
#include <limits>

#include "log/log.h"
#include "platform/retry.h"
#include "util/client.h"
#include "util/console.h"
#include "util/data.h"

namespace kavrel::cmd {
namespace {

constexpr std::chrono::seconds kPollInterval{2};

bool Complete(const kavra::v20220519::DescribeDataRepositoryTaskStatusResponse* reply) {
  return reply != nullptr && reply->response && reply->response->status &&
         reply->response->request_id && reply->response->task_id;
}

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

QueryDataRepositoryTaskStatusOp::QueryDataRepositoryTaskStatusOp(
    util::QueryDataFlowTaskStatusArgs& args)
    : args_(args), sleeper_(platform::RealSleeper()), out_(&std::cout) {}

platform::Result<std::unique_ptr<QueryDataRepositoryTaskStatusOp::Reply>>
QueryDataRepositoryTaskStatusOp::queryDataRepositoryTaskStatus() {
  // One client for every query of this operation: its transport keeps the
  // connection open between polls when the service allows it.
  if (!client_) {
    KAVREL_ASSIGN_OR_RETURN(client_, util::NewClient(util::GlobalConfig(), args_.Region));
    if (timeout_) client_->WithRequestTimeout(*timeout_);
  }
  auto request = kavra::v20220519::NewDescribeDataRepositoryTaskStatusRequest();
  request->task_id = args_.TaskId;
  request->file_system_id = args_.FileSystemId;
  auto result = client_->DescribeDataRepositoryTaskStatus(request.get());
  if (!result.status.ok()) return result.status.error();
  return std::move(result.response);
}

bool QueryDataRepositoryTaskStatusOp::pause() {
  auto slept = sleeper_->Sleep(context_, kPollInterval);
  if (slept.ok()) return true;
  *out_ << slept.error().Message() << "\n";
  out_->flush();
  return false;
}

std::unique_ptr<QueryDataRepositoryTaskStatusOp::Reply>
QueryDataRepositoryTaskStatusOp::queryUntilStatus() {
  // The service may have no state for the task yet: ask again after the poll
  // interval for as long as that lasts. Any failure ends the queries.
  platform::RetryPolicy policy(std::numeric_limits<int>::max());
  policy.WithPause(kPollInterval).RetryIf([](const platform::Error& error) {
    return error.kind() == platform::ErrorKind::kNotFound;
  });
  std::unique_ptr<Reply> answer;
  const platform::RetryOutcome outcome =
      platform::RunWithRetries(context_, *sleeper_, policy, [&](int) -> platform::Status {
        auto reply = queryDataRepositoryTaskStatus();
        if (!reply.ok()) {
          *out_ << util::ConsoleSafe(reply.error().Message()) << "\n";
          out_->flush();
          // Never taken for the task's missing state.
          return reply.error().WithKind(platform::ErrorKind::kUnknown);
        }
        if (*reply && (*reply)->response && (*reply)->response->status) {
          answer = std::move(*reply);
          return platform::Status::Ok();
        }
        return platform::Error(platform::ErrorKind::kNotFound, "the task has no status yet");
      });
  if (outcome.ok()) return answer;
  if (outcome.pause_error) {
    *out_ << outcome.pause_error->Message() << "\n";
    out_->flush();
  }
  return nullptr;
}

int QueryDataRepositoryTaskStatusOp::doQueryTaskStatus() {
  auto reply = queryUntilStatus();
  if (!reply) return 1;
  printConsoleLog(reply.get());
  printLogFile(reply.get());
  return *reply->response->status == 3 ? 1 : 0;
}

int QueryDataRepositoryTaskStatusOp::CronTask() {
  for (;;) {
    auto reply = queryUntilStatus();
    if (!reply) return 1;
    const std::int64_t status = *reply->response->status;
    if (status == 2 || status == 3) {
      printConsoleLog(reply.get());
      printLogFile(reply.get());
      return status == 3 ? 1 : 0;
    }
    printLogFile(reply.get());
    if (!pause()) return 1;
  }
}

void QueryDataRepositoryTaskStatusOp::printConsoleLog(const Reply* reply) {
  if (Complete(reply)) {
    const auto& r = *reply->response;
    *out_ << "Query data flow task successfully!\n"
          << "=======================\n"
          << fmt::format(
                 "Data flow task info: [taskId: {}], [requestId: {}], [status: {}], "
                 "[finishedFileNumber: {}], [finishedFileCapacity: {}]\n",
                 util::ConsoleSafe(*r.task_id), util::ConsoleSafe(*r.request_id),
                 TaskStatusText(*r.status), r.finished_file_number.value_or(0),
                 r.finished_capacity.value_or(0));
  } else {
    *out_ << "Query data flow task failed!\n";
  }
  out_->flush();
}

void QueryDataRepositoryTaskStatusOp::printLogFile(const Reply* reply) {
  if (Complete(reply)) {
    const auto& r = *reply->response;
    log::Info("Query data flow task", {log::String("TaskId", *r.task_id)});
    log::Info("Query data flow task", {log::String("RequestId", *r.request_id)});
    log::Info("Query data flow task", {log::String("TaskStatus", TaskStatusText(*r.status))});
  } else {
    log::Error("Query data flow task failed!");
    log::Error("Query data flow taskId or taskRequestId or taskStatus is Empty!");
  }
}

int RunDataFlowTaskStatus(const std::string& region, const std::string& taskId,
                          const std::string& fileSystemId) {
  util::QueryDataFlowTaskStatusArgs args{taskId, fileSystemId, region};
  QueryDataRepositoryTaskStatusOp op(args);
  return op.doQueryTaskStatus();
}

}  // namespace kavrel::cmd
