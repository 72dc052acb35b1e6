#include "platform/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kavrel::platform {
namespace {

// The write end of the live watch's pipe, or -1. The handler reads nothing
// else: it only writes the signal's number there, which is safe in a signal
// handler. The byte 0 tells the thread to stop.
std::atomic<int> signal_pipe_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void WriteSignalToPipe(int signal_number) {
  const int saved_errno = errno;
  const int fd = signal_pipe_fd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    // A full pipe already holds a signal the thread has yet to read.
    [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

Error SystemError(const char* what) {
  return Error(ErrorKind::kUnknown, std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal";
  }
}

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(const Context& parent) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return SystemError("cannot watch for signals");
  int expected = -1;
  if (!signal_pipe_fd.compare_exchange_strong(expected, fds[1])) {
    close(fds[0]);
    close(fds[1]);
    return Error(ErrorKind::kInvalidArgument, "signals are already being watched");
  }
  auto [context, cancel] = Context::WithCancel(parent);
  std::unique_ptr<SignalWatch> watch(
      new SignalWatch(std::move(context), std::move(cancel), fds[0], fds[1]));
  struct sigaction action {};
  action.sa_handler = WriteSignalToPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A signal the process was started ignoring (a background job of a
  // script, nohup) stays ignored.
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction& old = signal_number == SIGINT ? watch->old_int_ : watch->old_term_;
    if (old.sa_handler == SIG_IGN) continue;
    if (sigaction(signal_number, &action, nullptr) != 0) {
      return SystemError("cannot watch for signals");  // the destructor restores and closes
    }
  }
  watch->thread_ = std::thread([w = watch.get()] { w->WatchLoop(); });
  return watch;
}

SignalWatch::SignalWatch(Context context, std::function<void()> cancel, int read_fd, int write_fd)
    : context_(std::move(context)),
      cancel_(std::move(cancel)),
      read_fd_(read_fd),
      write_fd_(write_fd) {
  sigaction(SIGINT, nullptr, &old_int_);
  sigaction(SIGTERM, nullptr, &old_term_);
}

SignalWatch::~SignalWatch() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  signal_pipe_fd.store(-1);
  if (thread_.joinable()) {
    const unsigned char stop = 0;
    // The pipe can only be full of signals, which also wake the thread, and
    // it stops once it has read them all and finds the write end closed.
    [[maybe_unused]] const ssize_t written = write(write_fd_, &stop, 1);
    close(write_fd_);
    thread_.join();
  } else {
    close(write_fd_);
  }
  close(read_fd_);
  cancel_();
}

void SignalWatch::WatchLoop() {
  for (;;) {
    pollfd wake{read_fd_, POLLIN, 0};
    if (poll(&wake, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char bytes[64];
    const ssize_t got = read(read_fd_, bytes, sizeof bytes);
    if (got == 0) return;  // the write end is closed
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (bytes[i] == 0) return;
      int none = 0;
      signal_number_.compare_exchange_strong(none, bytes[i]);
      cancel_();
    }
  }
}

}  // namespace kavrel::platform
