/*
 * Writes one page at a time on a background thread, so the caller can fetch meanwhile. Start
 * publishes the page and raises `writing_`, Run calls `write_` unlocked, and Wait sleeps until
 * `writing_` falls, then takes the result.
 */
#include "ops/internal/write_behind.h"

#include <utility>

namespace kavrel::ops::internal {

PageWriteBehind::PageWriteBehind(WriteFn write, std::function<void()> on_failure)
    : write_(std::move(write)), on_failure_(std::move(on_failure)) {}

PageWriteBehind::~PageWriteBehind() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Run checks `stopping_` before `page_`, so stopping earlier could drop a page handed over but
    // not yet picked up.
    cv_.wait(lock, [this] { return !writing_; });
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PageWriteBehind::Start(const zub::ListPage& page) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    page_ = &page;
    writing_ = true;
    result_.reset();
  }
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Run(); });
  } else {
    cv_.notify_all();
  }
}

platform::Result<bool> PageWriteBehind::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !writing_; });
  if (!result_) return false;
  platform::Result<bool> result = std::move(*result_);
  result_.reset();
  return result;
}

void PageWriteBehind::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || page_ != nullptr; });
    if (stopping_) return;
    const zub::ListPage& page = *std::exchange(page_, nullptr);
    lock.unlock();
    platform::Result<bool> result = write_(page);
    // Runs before the result is published and without `mu_`, so a caller busy elsewhere is
    // interrupted before it reaches Wait.
    if (!result.ok()) on_failure_();
    lock.lock();
    result_ = std::move(result);
    writing_ = false;
    cv_.notify_all();
  }
}

}  // namespace kavrel::ops::internal
