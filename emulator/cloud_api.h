// The two file-system actions behind the cloud API front door: what runs once
// a request has passed the service's checks. Knows nothing of HTTP.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/task_runner.h"

namespace kavrel::emulator::internal {

// Thread-safe.
class CloudApiActions {
 public:
  CloudApiActions();

  // The reply body for the verified `request`, or a refusal.
  std::variant<std::string, Refusal> Run(const RecordedRequest& request, const std::string& request_id);

  void SetTaskSteps(const std::string& task_id, std::vector<TaskStep> steps);
  void SetNewTaskStates(const std::vector<std::int64_t>& states);
  void OmitTaskMembers(const std::string& task_id, std::vector<std::string> members);
  std::vector<CreatedTask> CreatedTasks() const;
  std::size_t StatusQueries(const std::string& task_id) const;

  // Tasks created from now on move data through `runner` (null: scripted
  // states only), unless SetNewTaskStates is called.
  void SetRunner(TaskRunner* runner, std::uint64_t last_task_number);

  static std::vector<TaskStep> StepsFromStates(const std::vector<std::int64_t>& states);

 private:
  struct Task {
    std::vector<TaskStep> steps;
    std::size_t queries = 0;
    std::vector<std::string> omitted;
  };

  // `region`: the request's "X-QX-Region" (empty when none).
  std::variant<std::string, Refusal> Create(const nlohmann::json& body, const std::string& region,
                                            const std::string& request_id);
  std::variant<std::string, Refusal> Describe(const nlohmann::json& body, const std::string& request_id);

  mutable std::mutex mu_;
  std::map<std::string, Task> tasks_;          // guarded by mu_
  std::vector<CreatedTask> created_;           // guarded by mu_
  std::vector<std::int64_t> new_task_states_;  // guarded by mu_
  std::uint64_t next_task_number_ = 1;         // guarded by mu_
  TaskRunner* runner_ = nullptr;               // guarded by mu_
  bool scripted_new_tasks_ = false;            // guarded by mu_
};

}  // namespace kavrel::emulator::internal
