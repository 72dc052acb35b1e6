// A log file that rotates by size: when a write would take it past the limit
// it is moved to <stem>-<local time>.log beside it and a new file is started;
// a background thread deletes backups beyond a count and an age.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log/clock.h"
#include "log/core.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace kavrel::log {

struct RotatingFileOptions {
  std::string filename;
  int64_t max_bytes = 300LL * 1024 * 1024;
  int max_backups = 0;                 // 0 keeps all
  int max_age_days = 0;                // 0 keeps them regardless of age
  std::shared_ptr<const Clock> clock;  // rotation times and ages; the system clock when unset
};

// Thread-safe: writes, rotation and close are serialised by one lock. Nothing
// is opened before the first write.
class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile();  // closes and joins the clean-up thread
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // One write(2) of the whole record.
  platform::Status Write(std::string_view bytes);
  platform::Status Rotate();
  // Closes the file and stops the clean-up thread for good; a later write
  // opens the file again but no longer cleans up.
  void Close();
  // Blocks until no clean-up is pending or running (for tests).
  void WaitForCleanup();

  const RotatingFileOptions& options() const { return options_; }

 private:
  platform::Status OpenExistingOrNew(size_t write_len);  // mu_ held
  platform::Status OpenNew();                            // mu_ held
  platform::Status RotateLocked();                       // mu_ held
  std::string BackupName(const Timestamp& t) const;
  void mill();  // schedules a clean-up
  void MillLoop();
  void MillRunOnce();

  RotatingFileOptions options_;
  std::mutex mu_;
  platform::UniqueFd fd_;  // guarded by mu_
  int64_t size_ = 0;       // guarded by mu_

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;  // guarded by mill_mu_
  bool mill_running_ = false;  // guarded by mill_mu_
  bool mill_stop_ = false;     // guarded by mill_mu_
  std::thread mill_thread_;    // started on the first clean-up request
};

// The file as a sink; its sync does nothing, every record is already written.
class RotatingFileSyncer final : public WriteSyncer {
 public:
  explicit RotatingFileSyncer(std::shared_ptr<RotatingFile> file) : file_(std::move(file)) {}
  platform::Status Write(std::string_view bytes) override { return file_->Write(bytes); }
  platform::Status Sync() override { return {}; }
  RotatingFile& file() const { return *file_; }

 private:
  std::shared_ptr<RotatingFile> file_;
};

}  // namespace kavrel::log
