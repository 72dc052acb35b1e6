// Data-flow tasks that really move data: a file system is the directory
// <data-dir>/<file-system id>; FS_TO_ZUB copies the files under TaskPath into
// the bucket, ZUB_TO_FS copies the objects under TaskPath into the directory.
// With a TextLocation only the paths listed there (one per line, relative to
// TaskPath) move; the list is fetched over HTTP from a loopback host.
//
// Every access to a file system is made relative to a directory descriptor,
// one path component at a time, without following a symbolic link (a link
// met on the way fails the task), and files are written under a fresh
// temporary name created exclusively, then renamed: whatever is swapped into
// a file system while a task runs, the task reads and writes only inside it.
// Files are copied in chunks, at their size when opened.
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
  // Moments of an FS_TO_ZUB copy of one file: before it is opened, and once
  // it is open and sized, before its first byte is read.
  enum class FileStage { kBeforeOpen, kBeforeRead };
  // Called on the worker thread with the stage and the file's path
  // (relative to its file system); lets a test change the file system at
  // that very moment.
  using FileHook = std::function<void(FileStage stage, const std::string& path)>;

  // `store` must outlive the runner. `pause`: wait after each file moved, so
  // that a poll can see the task running.
  TaskRunner(ZubStore& store, std::string data_dir, std::uint16_t zub_port,
             std::chrono::milliseconds pause, Log log, FileHook file_hook = {});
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
  // The FileSystemId the task was created with; nullopt for an unknown task.
  std::optional<std::string> TaskFileSystem(const std::string& task_id) const;
  // Waits until the task has finished or failed (status 2 or 3) or `timeout`
  // has passed; its step then (nullopt for an unknown task).
  std::optional<TaskStep> WaitFinished(const std::string& task_id,
                                       std::chrono::milliseconds timeout);
  // Creates the directory of a file system.
  platform::Status CreateFileSystem(const std::string& id);
  bool FileSystemExists(const std::string& id) const;
  // What the service refuses at creation: a task type other than FS_TO_ZUB
  // and ZUB_TO_FS, a bucket that does not exist in `region` (the request's
  // region), a file system that does not exist. nullopt: accepted.
  std::optional<Refusal> CheckNewTask(const nlohmann::json& params,
                                      const std::string& region) const;

 private:
  struct Task {
    nlohmann::json params;
    TaskStep step;
  };

  void Work();
  platform::Status Run(const std::string& task_id, const nlohmann::json& params);
  // The paths of the file list at `location`, each joined to `task_path`
  // and ended by '\n'.
  platform::Result<std::string> FetchList(const std::string& location,
                                          const std::string& task_path);
  bool Stopping() const;
  void Progress(const std::string& task_id, std::uint64_t bytes);
  void Finish(const std::string& task_id, std::int64_t status);
  void SaveLocked() const;  // mu_ held
  bool Paused();            // false once stopping

  ZubStore& store_;
  const std::string data_dir_;
  [[maybe_unused]] const std::uint16_t zub_port_;  // not read yet (clang warns)
  const std::chrono::milliseconds pause_;
  Log log_;
  FileHook file_hook_;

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

// Where a file list is fetched from: a TextLocation parsed as an http URL
// whose host is a loopback host.
struct FileListUrl {
  std::string address;  // what to connect to: "127.x.y.z" or "::1"
  std::uint16_t port = 80;
  std::string host_header;  // host (and ":port" when given) as written
  std::string target;       // path and query, "/" when empty; never a fragment
};

// Parses `url` as "http://HOST[:PORT][/PATH][?QUERY][#FRAGMENT]" (scheme
// in any letter case). Refused: another scheme, user information, any
// control character (CR, LF, NUL, ...) or blank outside the path and query,
// a port that is not 1 to 65535 written in digits, and a host other than
// localhost, a name under ".localhost", an IPv4 address in 127.0.0.0/8
// (four decimal parts) and [::1]. Blanks and bytes above 0x7e in the path
// and query are sent percent-encoded.
platform::Result<FileListUrl> ParseFileListUrl(std::string_view url);

}  // namespace kavrel::emulator::internal
