/*
 * Writes listing text straight to a file descriptor, looping until all of it is out or a call
 * fails.
 */
#include "ops/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kavrel::ops {
namespace {

class FdListing final : public ListingOutput {
 public:
  explicit FdListing(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}
  bool IsTerminal() const override { return terminal_; }
  platform::Status Write(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        // Interrupted by a signal before any byte went out, so the same text is sent again.
        if (errno == EINTR) continue;
        return platform::Error(std::string("write standard output: ") + std::strerror(errno));
      }
      // A write may be partial: if 4096 of 10000 bytes go out, the next pass sends the other 5904.
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return platform::Status::Ok();
  }

 private:
  // Borrowed: the class does not close it.
  int fd_;
  bool terminal_;
};

}  // namespace

std::shared_ptr<ListingOutput> StdoutListing() { return std::make_shared<FdListing>(1); }

}  // namespace kavrel::ops
