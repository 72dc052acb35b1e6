// What `data_flow taskstatus` prints and returns for each task state: one
// table shared by the in-process tests of the operation and the end-to-end
// tests of the binary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::cmd {

struct TaskStateCase {
  std::int64_t state;     // the "Status" member of the reply
  std::string_view text;  // how the block names it
  int exit;               // the command's exit status
};

inline constexpr TaskStateCase kTaskStateCases[] = {
    {.state = 0, .text = "数据流通任务状态为 0, 初始化", .exit = 0},
    {.state = 1, .text = "数据流通任务状态为 1, 进行中", .exit = 0},
    {.state = 2, .text = "数据流通任务状态为 2, 已完成", .exit = 0},
    {.state = 3, .text = "数据流通任务状态为 3, 任务失败", .exit = 1},
    {.state = 7, .text = "其他状态", .exit = 0},
};

// The block printed for a task the service reported on.
inline std::string TaskStatusBlock(std::string_view task, std::string_view request_id,
                                   std::string_view text, std::int64_t files,
                                   std::int64_t capacity) {
  std::string block = "Query data flow task successfully!\n=======================\n";
  block.append("Data flow task info: [taskId: ").append(task);
  block.append("], [requestId: ").append(request_id);
  block.append("], [status: ").append(text);
  block.append("], [finishedFileNumber: ").append(std::to_string(files));
  block.append("], [finishedFileCapacity: ").append(std::to_string(capacity)).append("]\n");
  return block;
}

}  // namespace kavrel::cmd
