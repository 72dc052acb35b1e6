#include "util/zub_util.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/quote.h"

namespace kavrel::util {
namespace {

platform::Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& expr,
                                                          std::string_view flag) {
  if (expr.empty()) return std::shared_ptr<const re2::RE2>();
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, options);
  if (!re->ok()) {
    return platform::Error("invalid --" + std::string(flag) + " expression " +
                           platform::GoQuote(expr) + ": " + re->error());
  }
  return re;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class FdListing final : public ListingOutput {
 public:
  explicit FdListing(int fd) : fd_(fd) {}
  platform::Status Write(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::Error(std::string("write standard output: ") + std::strerror(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return platform::Status::Ok();
  }

 private:
  int fd_;
};

}  // namespace

platform::Result<ZubObjectFilter> NewZubObjectFilter(const std::string& include,
                                                     const std::string& exclude) {
  ZubObjectFilter filter;
  KAVREL_ASSIGN_OR_RETURN(filter.regexpInclude, Compile(include, "include"));
  KAVREL_ASSIGN_OR_RETURN(filter.regexpExclude, Compile(exclude, "exclude"));
  return filter;
}

bool MatchZubKey(const ZubObjectFilter& filter, std::string_view entry) {
  const re2::StringPiece text(entry.data(), entry.size());
  if (filter.regexpInclude && !re2::RE2::PartialMatch(text, *filter.regexpInclude)) return false;
  if (filter.regexpExclude && re2::RE2::PartialMatch(text, *filter.regexpExclude)) return false;
  return true;
}

bool AppendDecoded(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      const int h = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int l = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (h < 0 || l < 0) {
        out.resize(start);
        out.append(text);
        return false;
      }
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    }
  }
  return true;
}

std::shared_ptr<ListingOutput> StdoutListing() { return std::make_shared<FdListing>(1); }

}  // namespace kavrel::util
