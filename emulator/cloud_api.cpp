/*
 * Answers the create and describe actions for data repository tasks. Run parses and checks the
 * body, then passes it to Create or Describe, which return either a serialized reply or a refusal.
 * A task is either scripted, with its steps kept in tasks_, or handed to the runner, which then
 * reports its progress. One mutex guards the shared state and stays locked during calls into the
 * runner, so a call back into this class from there would deadlock.
 */
#include "emulator/cloud_api.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

namespace kavrel::emulator::internal {
namespace {

// Run refuses a member that is not listed for its action, so a new parameter must be added here
// before Create or the runner can see it.
constexpr std::string_view kCreateMembers[] = {
    "TaskType", "Bucket", "FileSystemId", "TaskPath", "TaskName", "RepositoryType", "TextLocation"};
constexpr std::string_view kDescribeMembers[] = {"TaskId", "FileSystemId"};

}  // namespace

CloudApiActions::CloudApiActions() : new_task_states_{0, 1, 2} {}

// Pairs the state at index i with i * 10 and i * 1048576, so {0, 1, 2} yields progress of 0 and 0,
// 10 and 1048576, 20 and 2097152. No states give no steps.
std::vector<TaskStep> CloudApiActions::StepsFromStates(const std::vector<std::int64_t>& states) {
  std::vector<TaskStep> steps;
  for (std::size_t i = 0; i < states.size(); ++i) {
    steps.push_back(TaskStep{states[i], i * 10, i * 1048576});
  }
  return steps;
}

// The body is judged before the action, so a request with broken JSON and an unknown action is
// refused with InvalidParameter.
std::variant<std::string, Refusal> CloudApiActions::Run(const RecordedRequest& request,
                                                        const std::string& request_id) {
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::exception& e) {
    return Refusal{"InvalidParameter", std::string("The request body is not JSON: ") + e.what()};
  }
  if (!body.is_object()) {
    return Refusal{"InvalidParameter", "The request body must be a JSON object."};
  }
  const std::string action = request.HeaderValue("X-QX-Action").value_or("");
  const bool create = action == "CreateDataRepositoryTask";
  if (!create && action != "DescribeDataRepositoryTaskStatus") {
    return Refusal{"InvalidAction", "The action " + action + " does not exist."};
  }
  // Member names are matched exactly: the service has no use for "taskType".
  const std::span<const std::string_view> known =
      create ? std::span<const std::string_view>(kCreateMembers) : kDescribeMembers;
  // nlohmann::json iterates its keys in sorted order, so with several bad members the
  // alphabetically first is reported, not the first one sent.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
      return Refusal{"UnknownParameter", "The parameter " + it.key() + " is not recognized."};
    }
    // This check lets Describe call get<std::string>() on any member without a type exception.
    if (!it.value().is_string()) {
      return Refusal{"InvalidParameterValue", "The parameter " + it.key() + " must be a string."};
    }
  }
  return create ? Create(body, request.HeaderValue("X-QX-Region").value_or(""), request_id)
                : Describe(body, request_id);
}

std::variant<std::string, Refusal> CloudApiActions::Create(const nlohmann::json& body,
                                                           const std::string& region,
                                                           const std::string& request_id) {
  std::string task_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A task that will move data is checked as the service checks it; a
    // scripted one (protocol tests) is taken as it comes.
    if (runner_ != nullptr && !scripted_new_tasks_) {
      // A refusal leaves before the number is taken and the task is listed, so refused requests
      // leave no gap in the ids.
      if (auto refusal = runner_->CheckNewTask(body, region)) return *refusal;
    }
    char buf[32];
    // Number 7 becomes task-00000007. Even a 20-digit number fits in the buffer.
    std::snprintf(buf, sizeof buf, "task-%08llu",
                  static_cast<unsigned long long>(next_task_number_++));
    task_id = buf;
    created_.push_back(CreatedTask{task_id, body});
    // A task whose id was prepared through SetTaskSteps or OmitTaskMembers stays scripted even
    // when a runner is set.
    if (runner_ != nullptr && !scripted_new_tasks_ && tasks_.count(task_id) == 0) {
      runner_->Submit(task_id, body);
    } else {
      Task& task = tasks_[task_id];
      // Steps set in advance are kept. Otherwise the task gets its own copy of the current states,
      // which a later SetNewTaskStates does not touch.
      if (task.steps.empty()) task.steps = StepsFromStates(new_task_states_);
    }
  }
  nlohmann::ordered_json j;
  j["Response"]["TaskId"] = task_id;
  j["Response"]["RequestId"] = request_id;
  return j.dump();
}

std::variant<std::string, Refusal> CloudApiActions::Describe(const nlohmann::json& body,
                                                             const std::string& request_id) {
  if (!body.contains("TaskId"))
    return Refusal{"MissingParameter", "The parameter TaskId is missing."};
  const std::string task_id = body["TaskId"].get<std::string>();
  TaskStep step;
  std::vector<std::string> omitted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tasks_.find(task_id);
    std::optional<TaskStep> moving;
    // Scripted tasks win: the runner is asked only about ids that tasks_ does not hold.
    if (it == tasks_.end() && runner_ != nullptr) {
      // Tasks that move data belong to a file system that must exist, and
      // are found only under their own.
      if (body.contains("FileSystemId")) {
        const std::string fs_id = body["FileSystemId"].get<std::string>();
        if (!runner_->FileSystemExists(fs_id)) {
          return Refusal{"ResourceNotFound.FileSystemNotFound",
                         "The file system " + fs_id + " does not exist."};
        }
        // When the runner names no file system for the task, value_or makes both sides equal and
        // the decision falls to the lookup below.
        if (runner_->TaskFileSystem(task_id).value_or(fs_id) != fs_id) {
          return Refusal{"ResourceNotFound.TaskNotFound",
                         "The task " + task_id + " does not exist in file system " + fs_id + "."};
        }
      }
      moving = runner_->Status(task_id);
    }
    if (moving) {
      step = *moving;
    } else if (it == tasks_.end()) {
      return Refusal{"ResourceNotFound.TaskNotFound", "The task " + task_id + " does not exist."};
    }
    // Without a runner answer `it` is valid here, since the branch above has returned for an
    // unknown id.
    if (!moving) {
      Task& task = it->second;
      // With three steps, queries 0, 1, 2, 3 pick steps 0, 1, 2, 2. The empty check keeps size() -
      // 1 from wrapping around.
      if (!task.steps.empty()) step = task.steps[std::min(task.queries, task.steps.size() - 1)];
      ++task.queries;
      omitted = task.omitted;
    }
  }
  auto keep = [&](const char* name) {
    return std::find(omitted.begin(), omitted.end(), name) == omitted.end();
  };
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  if (keep("TaskId")) r["TaskId"] = task_id;
  if (keep("Status")) r["Status"] = step.status;
  if (keep("FinishedFileNumber")) r["FinishedFileNumber"] = step.finished_file_number;
  if (keep("FinishedCapacity")) r["FinishedCapacity"] = step.finished_capacity;
  if (keep("RequestId")) r["RequestId"] = request_id;
  nlohmann::ordered_json j;
  j["Response"] = std::move(r);
  return j.dump();
}

void CloudApiActions::SetTaskSteps(const std::string& task_id, std::vector<TaskStep> steps) {
  std::lock_guard<std::mutex> lock(mu_);
  Task& task = tasks_[task_id];
  task.steps = std::move(steps);
  // The new sequence starts at its first step again; members omitted earlier stay omitted.
  task.queries = 0;
}

void CloudApiActions::SetNewTaskStates(const std::vector<std::int64_t>& states) {
  std::lock_guard<std::mutex> lock(mu_);
  new_task_states_ = states;
  // Nothing resets this flag, so tasks created later bypass the runner for the rest of this
  // object's life, except in Describe's lookup of older ones.
  scripted_new_tasks_ = true;
}

void CloudApiActions::SetRunner(TaskRunner* runner, std::uint64_t last_task_number) {
  std::lock_guard<std::mutex> lock(mu_);
  runner_ = runner;
  // The counter only moves forward: a last number of 41 makes the next one at least 42, and
  // clearing the runner with 0 changes nothing. The runner is not owned, so it must be cleared
  // here before it is destroyed.
  next_task_number_ = std::max(next_task_number_, last_task_number + 1);
}

void CloudApiActions::OmitTaskMembers(const std::string& task_id,
                                      std::vector<std::string> members) {
  std::lock_guard<std::mutex> lock(mu_);
  Task& task = tasks_[task_id];
  // Fills in the steps now, because this entry also makes a later Create treat the id as scripted.
  if (task.steps.empty()) task.steps = StepsFromStates(new_task_states_);
  task.omitted = std::move(members);
}

std::vector<CreatedTask> CloudApiActions::CreatedTasks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return created_;
}

std::size_t CloudApiActions::StatusQueries(const std::string& task_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(task_id);
  return it == tasks_.end() ? 0 : it->second.queries;
}

}  // namespace kavrel::emulator::internal
