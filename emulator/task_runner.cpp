#include "emulator/task_runner.h"

#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kavrel::emulator::internal {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTasksFile = ".tasks.json";
constexpr std::size_t kMaxListBytes = 16u << 20;
constexpr std::uint64_t kMaxFileBytes = 1ull << 30;

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string JoinKey(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" ||
         (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
}

}  // namespace

class TaskRunner::Failure {
 public:
  explicit Failure(std::string reason) : reason(std::move(reason)) {}
  std::string reason;
};

std::optional<std::string> CleanRelativePath(const std::string& path, bool allow_leading_slash) {
  if (path.find('\0') != std::string::npos || path.find('\n') != std::string::npos) return std::nullopt;
  if (!allow_leading_slash && !path.empty() && path[0] == '/') return std::nullopt;
  std::string out;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out = JoinKey(out, part);
  }
  return out;
}

TaskRunner::TaskRunner(ZubStore& store, std::string data_dir, std::uint16_t zub_port,
                       std::chrono::milliseconds pause, Log log)
    : store_(store), data_dir_(std::move(data_dir)), zub_port_(zub_port), pause_(pause),
      log_(std::move(log)) {}

TaskRunner::~TaskRunner() { Stop(); }

platform::Status TaskRunner::Start() {
  std::unique_lock<std::mutex> lock(mu_);
  if (worker_.joinable()) return platform::Error("task runner already started");
  stopping_ = false;
  const fs::path file = fs::path(data_dir_) / kTasksFile;
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    try {
      const auto saved = nlohmann::json::parse(text.str());
      for (auto it = saved.at("tasks").begin(); it != saved.at("tasks").end(); ++it) {
        Task task;
        task.params = it.value().at("params");
        task.step.status = it.value().at("status").get<std::int64_t>();
        task.step.finished_file_number = it.value().at("files").get<std::uint64_t>();
        task.step.finished_capacity = it.value().at("bytes").get<std::uint64_t>();
        if (task.step.status == 0 || task.step.status == 1) {
          task.step = TaskStep{};
          queue_.push_back(it.key());
        }
        tasks_[it.key()] = std::move(task);
      }
    } catch (const nlohmann::json::exception& e) {
      return platform::Error(file.string() + ": " + e.what());
    }
  }
  worker_ = std::thread([this] { Work(); });
  return platform::Status::Ok();
}

void TaskRunner::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::uint64_t TaskRunner::LastTaskNumber() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::uint64_t last = 0;
  for (const auto& [id, task] : tasks_) {
    if (id.rfind("task-", 0) != 0) continue;
    try {
      last = std::max<std::uint64_t>(last, std::stoull(id.substr(5)));
    } catch (const std::exception&) {
    }
  }
  return last;
}

void TaskRunner::Submit(const std::string& task_id, const nlohmann::json& params) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_[task_id] = Task{params, TaskStep{}};
    queue_.push_back(task_id);
    SaveLocked();
  }
  cv_.notify_all();
}

std::optional<TaskStep> TaskRunner::Status(const std::string& task_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.step;
}

platform::Status TaskRunner::CreateFileSystem(const std::string& id) {
  if (!ZubStore::ValidBucketName(id)) {
    return platform::Error("invalid file system id " + id +
                           " (lowercase letters, digits and '-', up to 63 characters)");
  }
  if (store_.BucketPns(id)) return platform::Error(id + " is already a bucket");
  std::error_code ec;
  fs::create_directories(fs::path(data_dir_) / id, ec);
  if (ec) return platform::Error("cannot create file system " + id + ": " + ec.message());
  return platform::Status::Ok();
}

void TaskRunner::SaveLocked() const {
  nlohmann::json j;
  j["tasks"] = nlohmann::json::object();
  for (const auto& [id, task] : tasks_) {
    j["tasks"][id] = {{"params", task.params},
                      {"status", task.step.status},
                      {"files", task.step.finished_file_number},
                      {"bytes", task.step.finished_capacity}};
  }
  const fs::path file = fs::path(data_dir_) / kTasksFile;
  const fs::path tmp = fs::path(data_dir_) / ".tasks.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump(1);
    if (!out.flush()) {
      log_("cannot save the tasks in " + tmp.string());
      return;
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) log_("cannot save the tasks in " + file.string() + ": " + ec.message());
}

bool TaskRunner::Paused() {
  std::unique_lock<std::mutex> lock(mu_);
  if (pause_.count() > 0) cv_.wait_for(lock, pause_, [this] { return stopping_; });
  return !stopping_;
}

void TaskRunner::Work() {
  for (;;) {
    std::string id;
    nlohmann::json params;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      id = queue_.front();
      queue_.pop_front();
      Task& task = tasks_[id];
      task.step = TaskStep{1, 0, 0};
      params = task.params;
      SaveLocked();
    }
    try {
      Run(id, params);
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;  // cut short: runs again after a restart
    } catch (const Failure& f) {
      log_("task " + id + " failed: " + f.reason);
      Finish(id, 3);
      continue;
    }
    Finish(id, 2);
  }
}

void TaskRunner::Progress(const std::string& task_id, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  TaskStep& step = tasks_[task_id].step;
  step.finished_file_number += 1;
  step.finished_capacity += bytes;
  SaveLocked();
}

void TaskRunner::Finish(const std::string& task_id, std::int64_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_[task_id].step.status = status;
  SaveLocked();
}

void TaskRunner::Run(const std::string& task_id, const nlohmann::json& params) {
  auto member = [&](const char* name) { return params.value(name, std::string()); };
  const std::string type = member("TaskType");
  const std::string bucket = member("Bucket");
  const std::string fs_id = member("FileSystemId");
  if (type != "FS_TO_ZUB" && type != "ZUB_TO_FS") throw Failure("unknown task type " + type);
  if (!store_.BucketPns(bucket)) throw Failure("bucket " + bucket + " does not exist");
  if (!ZubStore::ValidBucketName(fs_id) || store_.BucketPns(fs_id)) {
    throw Failure("file system " + fs_id + " does not exist");
  }
  const fs::path root = fs::path(data_dir_) / fs_id;
  std::error_code ec;
  struct stat root_st {};
  if (::lstat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
    throw Failure("file system " + fs_id + " does not exist");
  }
  const auto task_path = CleanRelativePath(member("TaskPath"), true);
  if (!task_path) throw Failure("task path " + member("TaskPath") + " leaves the file system");

  // The paths to move, relative to the roots; empty: the task path itself.
  std::vector<std::string> paths;
  const std::string location = member("TextLocation");
  if (location.empty()) {
    paths.push_back(*task_path);
  } else {
    std::string rest;
    if (location.rfind("http://", 0) == 0) {
      rest = location.substr(7);
    } else {
      throw Failure("file list " + location + " is not an http:// URL");
    }
    const auto slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    const auto colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    int port = 80;
    if (colon != std::string::npos) {
      try {
        port = std::stoi(authority.substr(colon + 1));
      } catch (const std::exception&) {
        throw Failure("file list " + location + " has a bad port");
      }
    }
    if (!IsLoopbackHost(host)) throw Failure("file list host " + host + " is not a loopback host");
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    client.set_url_encode(false);
    std::string body;
    bool too_long = false;
    auto res = client.Get(target, httplib::Headers{{"Host", authority}},
                          [&](const char* data, std::size_t n) {
                            if (body.size() + n > kMaxListBytes) {
                              too_long = true;
                              return false;
                            }
                            body.append(data, n);
                            return true;
                          });
    if (too_long) throw Failure("file list " + location + " is longer than 16 MiB");
    if (!res) throw Failure("cannot fetch file list " + location + ": " + httplib::to_string(res.error()));
    if (res->status != 200) {
      throw Failure("cannot fetch file list " + location + ": HTTP " + std::to_string(res->status));
    }
    std::stringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      const auto clean = CleanRelativePath(line, false);
      if (!clean || clean->empty()) throw Failure("listed path " + line + " leaves the task path");
      paths.push_back(JoinKey(*task_path, *clean));
    }
  }

  if (type == "FS_TO_ZUB") {
    for (const auto& rel : paths) {
      // Walk down from the root refusing symbolic links, so nothing outside
      // the file system's directory is read.
      fs::path at = root;
      std::stringstream parts(rel);
      std::string part;
      while (std::getline(parts, part, '/')) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) throw Failure("path " + rel + " does not exist in " + fs_id);
        if (S_ISLNK(st.st_mode)) throw Failure("path " + rel + " goes through a symbolic link");
      }
      std::vector<std::pair<fs::path, std::string>> files;  // (file, key)
      struct stat st {};
      ::lstat(at.c_str(), &st);
      if (S_ISREG(st.st_mode)) {
        files.emplace_back(at, rel);
      } else if (S_ISDIR(st.st_mode)) {
        for (auto it = fs::recursive_directory_iterator(at, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
          if (it->is_symlink()) throw Failure("path " + it->path().string() + " is a symbolic link");
          if (!it->is_regular_file()) continue;
          files.emplace_back(it->path(), fs::relative(it->path(), root).generic_string());
        }
        if (ec) throw Failure("cannot read " + rel + " in " + fs_id + ": " + ec.message());
      } else {
        throw Failure("path " + rel + " in " + fs_id + " is not a file or directory");
      }
      for (const auto& [file, key] : files) {
        std::ifstream in(file, std::ios::binary);
        std::string data;
        if (in) {
          std::stringstream buf;
          buf << in.rdbuf();
          data = buf.str();
        }
        if (!in || data.size() > kMaxFileBytes) throw Failure("cannot read " + file.string());
        const std::uint64_t size = data.size();
        auto put = store_.Put(bucket, key, std::move(data), "", "", NowSeconds());
        if (auto* e = std::get_if<ZubError>(&put)) throw Failure("cannot store " + key + ": " + e->message);
        Progress(task_id, size);
        if (!Paused()) return;
      }
    }
    return;
  }

  // ZUB_TO_FS
  for (const auto& rel : paths) {
    std::vector<std::string> keys;
    if (!rel.empty() && store_.Head(bucket, rel)) {
      keys.push_back(rel);
    } else {
      const std::string prefix = rel.empty() ? "" : rel + "/";
      std::string marker;
      for (;;) {
        auto page = store_.List(bucket, prefix, "", marker, 1000,
                                [&](const std::string& key, const ZubObjectMeta* meta) {
                                  if (meta != nullptr) keys.push_back(key);
                                });
        auto* listing = std::get_if<ZubListing>(&page);
        if (listing == nullptr) throw Failure("cannot list bucket " + bucket);
        if (!listing->truncated || keys.empty()) break;
        marker = listing->next_marker.empty() ? keys.back() : listing->next_marker;
      }
    }
    if (keys.empty()) throw Failure("path " + rel + " does not exist in bucket " + bucket);
    for (const auto& key : keys) {
      const auto clean = CleanRelativePath(key, false);
      if (!clean || clean->empty()) throw Failure("object " + key + " cannot be a file path");
      const bool directory = key.back() == '/';
      // Create the parents one by one, refusing a symbolic link on the way.
      fs::path at = root;
      std::stringstream parts(*clean);
      std::string part;
      std::vector<std::string> components;
      while (std::getline(parts, part, '/')) components.push_back(part);
      for (std::size_t i = 0; i < components.size(); ++i) {
        at /= components[i];
        const bool last = i + 1 == components.size();
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) {
          if (S_ISLNK(st.st_mode)) throw Failure("path " + *clean + " goes through a symbolic link");
          if (!last && !S_ISDIR(st.st_mode)) throw Failure(at.string() + " is not a directory");
        } else if (!last || directory) {
          fs::create_directory(at, ec);
          if (ec) throw Failure("cannot create " + at.string() + ": " + ec.message());
        }
      }
      if (directory) continue;
      auto object = store_.Get(bucket, key);
      if (!object) throw Failure("object " + key + " vanished");
      const std::string& data = object->second;
      const fs::path tmp = at.parent_path() / (".tmp-" + at.filename().string());
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) throw Failure("cannot write " + tmp.string());
      }
      fs::rename(tmp, at, ec);
      if (ec) throw Failure("cannot write " + at.string() + ": " + ec.message());
      Progress(task_id, data.size());
      if (!Paused()) return;
    }
  }
}

}  // namespace kavrel::emulator::internal
