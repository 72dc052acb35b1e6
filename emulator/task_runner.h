// Data-flow tasks that really move data: a file system is the directory
// <data-dir>/<file-system id>; FS_TO_ZUB copies the files under TaskPath into
// the bucket, ZUB_TO_FS copies the objects under TaskPath into the directory.
// With a TextLocation only the paths listed there (one per line, relative to
// TaskPath) move; the list is fetched over HTTP from a loopback host.
//
// One worker thread runs the tasks in the order they were created; their
// progress is kept in <data-dir>/.tasks.json so that it survives a restart (a
// task cut short by a stop runs again). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "emulator/zub_store.h"

namespace kavrel::emulator::internal {

class TaskRunner {
 public:
  using Log = std::function<void(const std::string&)>;

  // `store` must outlive the runner. `pause`: wait after each file moved, so
  // that a poll can see the task running.
  TaskRunner(ZubStore& store, std::string data_dir, std::uint16_t zub_port,
             std::chrono::milliseconds pause, Log log);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Loads the saved tasks (re-queues unfinished ones) and starts the worker.
  platform::Status Start();
  // Stops the worker between two files and joins it.
  void Stop();

  // Highest task number among the saved tasks ("task-%08llu").
  std::uint64_t LastTaskNumber() const;
  void Submit(const std::string& task_id, const nlohmann::json& params);
  std::optional<TaskStep> Status(const std::string& task_id) const;
  // Creates the directory of a file system.
  platform::Status CreateFileSystem(const std::string& id);

 private:
  struct Task {
    nlohmann::json params;
    TaskStep step;
  };
  class Failure;

  void Work();
  void Run(const std::string& task_id, const nlohmann::json& params);
  void Progress(const std::string& task_id, std::uint64_t bytes);
  void Finish(const std::string& task_id, std::int64_t status);
  void SaveLocked() const;  // mu_ held
  bool Paused();            // false once stopping

  ZubStore& store_;
  const std::string data_dir_;
  [[maybe_unused]] const std::uint16_t zub_port_;  // not read yet (clang warns)
  const std::chrono::milliseconds pause_;
  Log log_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Task> tasks_;  // guarded by mu_
  std::deque<std::string> queue_;      // guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  std::thread worker_;
};

// "./a//b/" -> "a/b" (empty for the root); nullopt when a component is "..",
// the path holds a NUL or a newline, or it starts with '/' and
// `allow_leading_slash` is false.
std::optional<std::string> CleanRelativePath(const std::string& path, bool allow_leading_slash);

}  // namespace kavrel::emulator::internal
