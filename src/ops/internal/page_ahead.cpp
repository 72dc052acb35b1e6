/*
 * Fetches one list page at a time on a background thread, passing work through fields guarded by
 * `mu_`. Start sets `asked_` and the target page, Run fetches with the lock released, and Wait
 * sleeps until `asked_` falls, then moves the results out. Abandon ends contexts derived from the
 * caller's, which cuts a fetch short without ending the caller's own.
 */
#include "ops/internal/page_ahead.h"

#include <utility>

namespace kavrel::ops::internal {

PageReadAhead::PageReadAhead(const zub::Client& client, const ListRequest& request,
                             const Environment& env)
    : client_(client), request_(request), env_(env) {
  std::tie(env_.pause_context, end_pauses_) = platform::Context::WithCancel(env.pause_context);
  std::tie(env_.request_context, end_requests_) =
      platform::Context::WithCancel(env.request_context);
}

PageReadAhead::~PageReadAhead() {
  // Returns only once `asked_` is false, so setting `stopping_` cannot leave a started fetch
  // unanswered.
  Abandon();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PageReadAhead::Start(const std::string& marker, zub::ListPage& page) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    marker_ = marker;
    page_ = &page;
    asked_ = true;
  }
  // A new thread finds `asked_` already set at its first check; only a waiting one needs the
  // notify.
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Run(); });
  } else {
    cv_.notify_all();
  }
}

platform::Status PageReadAhead::Wait(std::string& next_marker) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !asked_; });
  next_marker = std::move(next_marker_);
  return std::exchange(status_, platform::Status::Ok());
}

void PageReadAhead::Abandon() {
  end_requests_();
  end_pauses_();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !asked_; });
}

void PageReadAhead::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || (asked_ && page_ != nullptr); });
    if (stopping_) return;
    const std::string marker = marker_;
    zub::ListPage& page = *std::exchange(page_, nullptr);
    lock.unlock();
    std::string next;
    platform::Status status = FetchListPage(client_, request_.prefix, marker, kListPageSize,
                                            request_.recursive, page, next, env_);
    lock.lock();
    // Both results are stored before `asked_` falls, under one lock, so Wait cannot see a
    // half-finished fetch.
    status_ = std::move(status);
    next_marker_ = std::move(next);
    asked_ = false;
    cv_.notify_all();
  }
}

}  // namespace kavrel::ops::internal
