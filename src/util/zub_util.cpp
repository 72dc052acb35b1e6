#include "util/zub_util.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "log/log.h"
#include "platform/quote.h"
#include "platform/retry.h"
#include "zub/object.h"
#include "zub/upload.h"
#include "zub/url.h"
#include "zub/xml.h"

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
  explicit FdListing(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}
  bool IsTerminal() const override { return terminal_; }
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
  bool terminal_;
};

void ReportPageFailure(const ZubOpHooks& hooks, const platform::Error& error) {
  if (hooks.fatal) {
    hooks.fatal(error);
  } else {
    FatalListError(error);
  }
}

// "Retry limit exceeded" for the log and the walks' callers, with the last
// try's error kept for the one line a user reads.
class RetryLimitExceeded final : public platform::ErrorPayload {
 public:
  explicit RetryLimitExceeded(platform::Error last) : last_(std::move(last)) {}
  std::string Message() const override { return "Retry limit exceeded"; }
  const platform::Error& last() const { return last_; }

 private:
  platform::Error last_;
};

// Tries of a list page, an object probe and a file upload.
constexpr int kContentTries = 3;

// The tries of a bucket content operation: `tries` of them, hooks.retryPause
// after each failed one (the last too), a pause cut short by
// hooks.pauseContext ending them.
platform::RetryPolicy ContentTries(int tries, const ZubOpHooks& hooks) {
  platform::RetryPolicy policy(tries);
  policy.WithPause(hooks.retryPause).PauseAfterLastAttempt();
  return policy;
}

// Appends the decoded entry and its line feed to `buf` when it passes the
// filter; returns whether it did. For a terminal the entry is written in
// its quoted form when it needs one.
bool AppendEntry(std::string& buf, std::string_view raw, const ZubObjectFilter& filter,
                 bool terminal) {
  const std::size_t start = buf.size();
  AppendDecoded(buf, raw);
  const std::string_view entry = std::string_view(buf).substr(start);
  if (!MatchZubKey(filter, entry)) {
    buf.resize(start);
    return false;
  }
  if (terminal && platform::HasControlOrInvalidUtf8(entry)) {
    std::string quoted = platform::ShellQuoteForTerminal(entry);
    buf.resize(start);
    buf += quoted;
  }
  buf.push_back('\n');
  return true;
}

// The request id of a failed try's reply; empty without a reply.
std::string ReplyRequestId(const platform::Error& error) {
  const zub::Reply* reply = zub::ReplyOf(error);
  return reply != nullptr ? reply->RequestId() : std::string();
}

// A truncated page must move the listing on: its marker must come strictly
// after the one it was asked with (in byte order), or the walk would go round
// forever or back and forth.
platform::Status CheckProgress(bool truncated, const std::string& marker, const std::string& next) {
  if (!truncated) return platform::Status::Ok();
  if (next.empty() || next == marker) {
    return platform::Error("truncated list page without a new marker after " +
                           platform::GoQuote(marker));
  }
  if (next < marker) {
    return platform::Error("truncated list page goes back from marker " +
                           platform::GoQuote(marker) + " to " + platform::GoQuote(next));
  }
  return platform::Status::Ok();
}

// Grouped prefixes the scan may keep waiting on all levels together. A real
// tree keeps a few pages' worth; a server that answers every level with a
// full page of long prefixes would otherwise have the scan hold a page per
// level, up to a key's length of levels.
constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;

bool LimitReached(std::int64_t limit, std::int64_t total) { return limit != 0 && total >= limit; }

// One level of the hierarchical scan: where it is in its pages, and the
// grouped prefixes of the current page still to be printed and descended
// into (each stored without the level's own prefix, which it starts with).
struct ScanLevel {
  std::string prefix;
  std::string marker;
  bool truncated = true;
  std::string pendingTails;              // the tails, one after another
  std::vector<std::size_t> pendingEnds;  // end of each tail in pendingTails
  std::size_t nextPending = 0;

  bool HasPending() const { return nextPending < pendingEnds.size(); }
  // The next pending grouped prefix, whole.
  std::string TakePending() {
    const std::size_t begin = nextPending == 0 ? 0 : pendingEnds[nextPending - 1];
    const std::size_t end = pendingEnds[nextPending++];
    return prefix + pendingTails.substr(begin, end - begin);
  }
};

// The hierarchical scan: the shared count, the filter, one page buffer and
// one line buffer. Levels are kept on a stack of their own, so a deep tree
// costs memory for its pending prefixes, never call-stack depth.
class PnsScan {
 public:
  PnsScan(const zub::Client& client, const ListZubObjectsArgs& args, ZubObjectFilter filter,
          const ZubOpHooks& hooks)
      : client_(client), args_(args), filter_(std::move(filter)), hooks_(hooks) {}

  // Scans the level of `start` and, when recursive, everything below it,
  // depth first: a page's objects, then each of its grouped prefixes followed
  // by its whole subtree, then the level's next page.
  platform::Status scanPnsObjects(const std::string& start) {
    std::vector<ScanLevel> levels(1);
    levels.back().prefix = start;
    while (!levels.empty()) {
      ScanLevel& level = levels.back();
      if (level.HasPending()) {
        std::string sub = level.TakePending();
        KAVREL_ASSIGN_OR_RETURN(bool done, print(sub));
        if (done) return platform::Status::Ok();
        // A level that names itself among its grouped prefixes is not
        // entered again.
        if (sub.size() > level.prefix.size()) {
          levels.emplace_back().prefix = std::move(sub);
        }
        continue;
      }
      if (!level.truncated) {
        log::Info("list current prefix finished",
                  {log::Bool("isTruncated", false), log::Int("limit", args_.Limit),
                   log::Int("total", result_.ScanCount), log::String("currPrefix", level.prefix)});
        forget(level);
        levels.pop_back();
        continue;
      }
      KAVREL_ASSIGN_OR_RETURN(bool done, nextPage(level));
      if (done) return platform::Status::Ok();
    }
    return platform::Status::Ok();
  }

 private:
  // Fetches the level's next page, prints its objects and (one level only)
  // its grouped prefixes, or keeps the prefixes to descend into. True once
  // the limit is reached.
  platform::Result<bool> nextPage(ScanLevel& level) {
    std::string next;
    auto status = getZubObjects(client_, level.prefix, level.marker, kListPageSize, false, page_,
                                next, hooks_);
    if (status.ok()) status = CheckProgress(page_.IsTruncated, level.marker, next);
    if (status.ok() && args_.Recursive) status = keepPrefixes(level);
    if (!status.ok()) {
      ReportPageFailure(hooks_, status.error());
      return status.error();
    }
    level.marker = std::move(next);
    level.truncated = page_.IsTruncated;
    for (std::string_view key : page_.Keys) {
      KAVREL_ASSIGN_OR_RETURN(bool done, print(Decoded(key)));
      if (done) return true;
    }
    if (args_.Recursive) return false;
    for (std::string_view raw : page_.CommonPrefixes) {
      KAVREL_ASSIGN_OR_RETURN(bool done, print(Decoded(raw)));
      if (done) return true;
    }
    return false;
  }

  // Keeps the page's grouped prefixes (decoded) as the level's pending ones.
  // Each must lie below the level (start with its prefix) and be no longer
  // than a key can be, which bounds the depth of the scan; a page that says
  // otherwise fails like a page that could not be fetched.
  platform::Status keepPrefixes(ScanLevel& level) {
    forget(level);
    for (std::string_view raw : page_.CommonPrefixes) {
      const std::string& sub = Decoded(raw);
      if (sub.compare(0, level.prefix.size(), level.prefix) != 0) {
        return platform::Error("grouped prefix " + platform::GoQuote(sub) +
                               " is not below the listed prefix " +
                               platform::GoQuote(level.prefix));
      }
      if (sub.size() > kMaxKeyBytes) {
        return platform::Error(fmt::format(
            "grouped prefix of {} bytes below {} is longer than a key can be ({} bytes)",
            sub.size(), platform::GoQuote(level.prefix), kMaxKeyBytes));
      }
      // What waits on every level of the path down counts together, so that
      // a deep path of wide levels cannot hold more than this much.
      pendingBytes_ += sub.size() - level.prefix.size() + sizeof(std::size_t);
      if (pendingBytes_ > kMaxPendingBytes) {
        return platform::Error(fmt::format("grouped prefixes still to visit exceed {} MiB at {}",
                                           kMaxPendingBytes >> 20,
                                           platform::GoQuote(level.prefix)));
      }
      level.pendingTails.append(sub, level.prefix.size());
      level.pendingEnds.push_back(level.pendingTails.size());
    }
    return platform::Status::Ok();
  }

  // Drops what the level still had to visit.
  void forget(ScanLevel& level) {
    pendingBytes_ -= level.pendingTails.size() + level.pendingEnds.size() * sizeof(std::size_t);
    level.pendingTails = std::string();
    level.pendingEnds = std::vector<std::size_t>();
    level.nextPending = 0;
  }

  // The entry as printed and matched (as received when it does not decode).
  const std::string& Decoded(std::string_view raw) {
    decoded_.clear();
    AppendDecoded(decoded_, raw);
    return decoded_;
  }

  // Prints one entry when it passes the filter; true once the limit is reached.
  platform::Result<bool> print(std::string_view entry) {
    if (!MatchZubKey(filter_, entry)) return false;
    if (hooks_.out->IsTerminal() && platform::HasControlOrInvalidUtf8(entry)) {
      line_ = platform::ShellQuoteForTerminal(entry);
    } else {
      line_.assign(entry);
    }
    line_.push_back('\n');
    KAVREL_RETURN_IF_ERROR(hooks_.out->Write(line_));
    ++result_.ScanCount;
    if (!LimitReached(args_.Limit, result_.ScanCount)) return false;
    log::Info("scan objects finished",
              {log::Int("limit", args_.Limit), log::Int("total", result_.ScanCount)});
    return true;
  }

  const zub::Client& client_;
  const ListZubObjectsArgs& args_;
  const ZubObjectFilter filter_;
  const ZubOpHooks& hooks_;
  ScanResult result_;
  // Bytes of grouped prefixes kept by all levels for later.
  std::size_t pendingBytes_ = 0;
  zub::ListPage page_;
  std::string decoded_;
  std::string line_;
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

void FatalListError(const platform::Error& error) {
  log::Fatal("list objects error", {log::Err(error)});
}

std::string ListFailureText(const platform::Error& error) {
  std::string text = error.Message();
  if (const auto* tries = error.As<RetryLimitExceeded>()) {
    text += "; last try: " + tries->last().Message();
  }
  return text;
}

std::shared_ptr<ListingOutput> StdoutListing() { return std::make_shared<FdListing>(1); }

platform::Status tryGetBucket(const zub::Client& client, const zub::ListRequest& request,
                              int tries, zub::ListPage& result, const ZubOpHooks& hooks) {
  if (tries <= 0) return platform::Error("Retry limit exceeded");
  const platform::RetryOutcome outcome = platform::RunWithRetries(
      hooks.pauseContext, *hooks.sleeper, ContentTries(tries, hooks), [&](int) -> platform::Status {
        auto [ctx, cancel] =
            platform::Context::WithTimeout(platform::Context::Background(), hooks.tryTimeout);
        auto page = client.ListObjects(ctx, request, result);
        cancel();
        if (page.ok()) return platform::Status::Ok();
        log::Error("get bucket failed", {log::Err(page.error())});
        return page.error();
      });
  if (outcome.ok()) return platform::Status::Ok();
  if (outcome.pause_error) return *outcome.pause_error;
  return platform::Error::Make<RetryLimitExceeded>(*outcome.error);
}

platform::Status getZubObjects(const zub::Client& client, const std::string& prefix,
                               const std::string& marker, int pageSize, bool recursive,
                               zub::ListPage& page, std::string& nextMarker,
                               const ZubOpHooks& hooks) {
  nextMarker.clear();
  const zub::ListRequest request{.prefix = prefix,
                                 .delimiter = recursive ? "" : "/",
                                 .marker = marker,
                                 .max_keys = pageSize,
                                 .encoding_type = "url"};
  KAVREL_RETURN_IF_ERROR(tryGetBucket(client, request, kContentTries, page, hooks));
  AppendDecoded(nextMarker, page.NextMarker);
  return platform::Status::Ok();
}

platform::Status ListZubObjects(const zub::Client& client, const ListZubObjectsArgs& args,
                                const ZubOpHooks& hooks) {
  KAVREL_ASSIGN_OR_RETURN(const ZubObjectFilter filter,
                          NewZubObjectFilter(args.Include, args.Exclude));
  std::string marker;
  bool truncated = true;
  std::int64_t total = 0;
  zub::ListPage page;
  // One text per page: every entry and its line feed, written at once.
  std::string buf;
  buf.reserve(2000 * 64);
  while (truncated) {
    std::string next;
    auto status = getZubObjects(client, args.Prefix, marker, kListPageSize, args.Recursive, page,
                                next, hooks);
    if (status.ok()) status = CheckProgress(page.IsTruncated, marker, next);
    if (!status.ok()) {
      ReportPageFailure(hooks, status.error());
      return status.error();
    }
    marker = std::move(next);
    truncated = page.IsTruncated;
    buf.clear();
    auto add = [&](std::string_view raw) {
      if (!AppendEntry(buf, raw, filter, hooks.out->IsTerminal())) return false;
      ++total;
      return LimitReached(args.Limit, total);
    };
    bool done = false;
    for (std::string_view raw : page.CommonPrefixes) {
      if ((done = add(raw))) break;
    }
    if (!done) {
      for (std::string_view key : page.Keys) {
        if ((done = add(key))) break;
      }
    }
    if (!buf.empty()) KAVREL_RETURN_IF_ERROR(hooks.out->Write(buf));
    if (done) {
      log::Info("list objects finished", {log::Int("limit", args.Limit), log::Int("total", total)});
      return platform::Status::Ok();
    }
  }
  log::Info("list objects finished", {log::Bool("isTruncated", false),
                                      log::Int("limit", args.Limit), log::Int("total", total)});
  return platform::Status::Ok();
}

platform::Result<bool> JudgeBucketExist(const zub::Client& client, const ZubOpHooks& hooks) {
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), hooks.tryTimeout);
  auto head = client.HeadBucket(ctx);
  cancel();
  if (head.ok()) return true;
  if (head.error().kind() == platform::ErrorKind::kNotFound) return false;
  return head.error();
}

platform::Result<bool> JudgeObjectExist(const zub::Client& client, const std::string& zubKey,
                                        const ZubOpHooks& hooks) {
  // A reply saying the key is absent ends the tries at once.
  platform::RetryPolicy policy = ContentTries(kContentTries, hooks);
  policy.RetryIf(
      [](const platform::Error& error) { return error.kind() != platform::ErrorKind::kNotFound; });
  const platform::RetryOutcome outcome = platform::RunWithRetries(
      hooks.pauseContext, *hooks.sleeper, policy, [&](int) -> platform::Status {
        auto [ctx, cancel] =
            platform::Context::WithTimeout(platform::Context::Background(), hooks.tryTimeout);
        auto head = client.HeadObject(ctx, zubKey);
        cancel();
        if (head.ok()) return platform::Status::Ok();
        if (head.error().kind() == platform::ErrorKind::kNotFound) return head.error();
        log::Error("head object failed", {log::String("zubKey", zubKey),
                                          log::String("zubReqId", ReplyRequestId(head.error())),
                                          log::Err(head.error())});
        return head.error();
      });
  if (outcome.ok()) return true;
  if (outcome.error->kind() == platform::ErrorKind::kNotFound) return false;
  if (outcome.pause_error) return *outcome.pause_error;
  return platform::Error("head zub key failed, zubKey: " + zubKey);
}

namespace {

// Up to 3 tries of `upload` with the staging options, each logged when it
// fails; `localPath` names the file in the log.
platform::Status uploadInTries(
    const std::string& localPath, const std::string& zubKey, const std::string& acl,
    const ZubOpHooks& hooks,
    const std::function<platform::Result<zub::UploadResult>(const zub::MultiUploadOptions&)>&
        upload) {
  zub::MultiUploadOptions opt;
  opt.OptIni.emplace();
  opt.OptIni->ACLHeaderOptions.emplace();
  opt.OptIni->ACLHeaderOptions->XZubACL = acl;
  opt.ThreadPoolSize = 4;
  opt.PartSize = hooks.uploadPartSize;
  opt.CheckPoint = false;
  opt.DisableChecksum = false;
  const platform::RetryOutcome outcome = platform::RunWithRetries(
      hooks.pauseContext, *hooks.sleeper, ContentTries(kContentTries, hooks),
      [&](int) -> platform::Status {
        // No deadline: a large file may take as long as it needs. Each try
        // starts from the beginning of the file.
        auto uploaded = upload(opt);
        if (uploaded.ok()) return platform::Status::Ok();
        log::Error("upload object failed",
                   {log::String("zubKey", zubKey), log::String("localPath", localPath),
                    log::String("zubReqId", ReplyRequestId(uploaded.error())),
                    log::Err(uploaded.error())});
        return uploaded.error();
      });
  if (outcome.ok()) return platform::Status::Ok();
  if (outcome.pause_error) return *outcome.pause_error;
  return platform::Error("Upload object failed");
}

}  // namespace

platform::Status UploadLocalToZub(const zub::Client& client, const std::string& localPath,
                                  const std::string& zubKey, const std::string& acl,
                                  const ZubOpHooks& hooks) {
  return uploadInTries(
      localPath, zubKey, acl, hooks,
      [&](const zub::MultiUploadOptions& opt) {
        return client.UploadFile(platform::Context::Background(), zubKey, localPath, opt);
      });
}

platform::Status UploadLocalToZub(const zub::Client& client,
                                  const std::shared_ptr<const zub::LocalFile>& file,
                                  const std::string& zubKey, const std::string& acl,
                                  const ZubOpHooks& hooks) {
  return uploadInTries(
      file->path(), zubKey, acl, hooks,
      [&](const zub::MultiUploadOptions& opt) {
        return client.UploadFile(platform::Context::Background(), zubKey, file, opt);
      });
}

platform::Status ListPnsObjects(const zub::Client& client, const ListZubObjectsArgs& args,
                                const ZubOpHooks& hooks) {
  KAVREL_ASSIGN_OR_RETURN(ZubObjectFilter filter, NewZubObjectFilter(args.Include, args.Exclude));
  PnsScan scan(client, args, std::move(filter), hooks);
  KAVREL_RETURN_IF_ERROR(scan.scanPnsObjects(args.Prefix));
  return platform::Status::Ok();
}

}  // namespace kavrel::util
