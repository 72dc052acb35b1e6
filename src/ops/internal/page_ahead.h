// Reading the flat listing's next page while the current one is written.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ops/environment.h"
#include "ops/listing.h"
#include "platform/result.h"
#include "zub/client.h"
#include "zub/list_page.h"

namespace kavrel::ops::internal {

// Fetches list pages one at a time on a thread of its own (with the tries of
// FetchListPage), so that the next page's request, reply and decoding overlap
// the writing of the current page. The thread starts with the first fetch and
// is joined by the destructor, which first abandons a fetch still running.
//
// Not thread-safe: one caller drives it; the page being fetched belongs to
// the fetching thread from Start until Wait returns.
class PageReadAhead {
 public:
  PageReadAhead(const zub::Client& client, const ListRequest& request, const Environment& env);
  ~PageReadAhead();
  PageReadAhead(const PageReadAhead&) = delete;
  PageReadAhead& operator=(const PageReadAhead&) = delete;

  // Starts fetching the page after `marker` into `page`. One fetch at a time:
  // Wait for it before starting the next.
  void Start(const std::string& marker, zub::ListPage& page);
  // Waits for the fetch Start began: FetchListPage's status, and the page's
  // decoded next marker.
  platform::Status Wait(std::string& next_marker);
  // Cuts a fetch still running short (the request in flight ends, no pause
  // or try follows, no failure is logged) and waits for it. Fetches nothing
  // afterwards.
  void Abandon();

 private:
  void Run();

  const zub::Client& client_;
  const ListRequest& request_;
  // The caller's environment with contexts of its own, ended by Abandon.
  Environment env_;
  std::function<void()> end_pauses_;
  std::function<void()> end_requests_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;          // guarded by mu_
  bool asked_ = false;             // a fetch was started and has not finished; guarded by mu_
  std::string marker_;             // guarded by mu_
  zub::ListPage* page_ = nullptr;  // guarded by mu_
  platform::Status status_;        // guarded by mu_
  std::string next_marker_;        // guarded by mu_
  std::thread thread_;
};

}  // namespace kavrel::ops::internal
