// Turns SIGINT and SIGTERM into the cancellation of a context for as long as
// a SignalWatch lives, so that a long wait can end cleanly on Ctrl-C or a
// termination request instead of being killed in the middle.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/context.h"
#include "platform/result.h"

namespace kavrel::platform {

class SignalWatch {
 public:
  // Installs handlers for SIGINT and SIGTERM (but not for one the process
  // ignores) and starts the thread that cancels context() when one arrives. Only one watch can live
  // at a time (the handlers are the process's); a second Start fails, as does a failure to set up
  // the pipe, the handlers or the thread.
  static Result<std::unique_ptr<SignalWatch>> Start(const Context& parent);

  // Puts the previous handlers back, then stops and joins the thread.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // A child of the parent given to Start, cancelled when a signal arrives.
  const Context& context() const { return context_; }
  // The first signal that arrived (SIGINT or SIGTERM); 0 while none has.
  int signal_number() const { return signal_number_.load(); }

 private:
  SignalWatch(Context context, std::function<void()> cancel, int read_fd, int write_fd);
  void WatchLoop();

  Context context_;
  std::function<void()> cancel_;
  int read_fd_;
  int write_fd_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::atomic<int> signal_number_{0};
  std::thread thread_;
};

// The conventional exit status of a process ended by `signal_number`
// (128 + the number: 130 for SIGINT, 143 for SIGTERM).
inline int ExitStatusForSignal(int signal_number) { return 128 + signal_number; }

// "SIGINT", "SIGTERM", or "signal" for any other.
const char* SignalName(int signal_number);

}  // namespace kavrel::platform
