// Writing a flat listing's page while the listing fetches the next one.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/result.h"
#include "zub/list_page.h"

namespace kavrel::ops::internal {

// Writes list pages one at a time on a thread of its own, so that the caller
// can fetch the next page (its request, reply and decoding) meanwhile. The
// thread starts with the first page and is joined by the destructor, which
// first waits for the page being written.
//
// Not thread-safe: one caller drives it; a page handed over belongs to the
// writing thread until Wait returns.
class PageWriteBehind {
 public:
  // Writes one page: whether it ended the listing, or the output's error.
  using WriteFn = std::function<platform::Result<bool>(const zub::ListPage&)>;

  // `on_failure` runs on the writing thread as soon as a write fails (to
  // stop what the caller does meanwhile).
  PageWriteBehind(WriteFn write, std::function<void()> on_failure);
  ~PageWriteBehind();
  PageWriteBehind(const PageWriteBehind&) = delete;
  PageWriteBehind& operator=(const PageWriteBehind&) = delete;

  // Hands `page` over to be written. One page at a time: Wait for it before
  // handing over the next.
  void Start(const zub::ListPage& page);
  // Waits until the page handed over is written and returns what its write
  // returned; false when no page was handed over since the last Wait.
  platform::Result<bool> Wait();

 private:
  void Run();

  WriteFn write_;
  std::function<void()> on_failure_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                         // guarded by mu_
  const zub::ListPage* page_ = nullptr;           // to write; guarded by mu_
  bool writing_ = false;                          // guarded by mu_
  std::optional<platform::Result<bool>> result_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kavrel::ops::internal
