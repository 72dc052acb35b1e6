#include "ops/listing.h"

#include <re2/re2.h>

#include <array>
#include <functional>
#include <tuple>
#include <utility>

#include "log/log.h"
#include "ops/internal/listed_entry.h"
#include "ops/internal/page_walk.h"
#include "ops/internal/tries.h"
#include "ops/internal/write_behind.h"
#include "ops/json_entry.h"
#include "platform/quote.h"
#include "platform/retry.h"

namespace kavrel::ops {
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

// Appends the decoded entry and its line feed to `buf` when it passes the
// filter; returns whether it did. For a terminal the entry is written in
// its quoted form when it needs one.
bool AppendEntry(std::string& buf, std::string_view raw, const EntryFilter& filter, bool terminal) {
  const std::size_t start = buf.size();
  platform::AppendPercentDecoded(buf, raw, platform::PlusSign::kSpace);
  const std::string_view entry = std::string_view(buf).substr(start);
  if (!EntryMatches(filter, entry)) {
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

// Appends the decoded entry's JSON object and its line feed to `buf` when it
// passes the filter; returns whether it did. `object` is null for a grouped
// prefix. `scratch` holds the decoded entry.
bool AppendJsonEntry(std::string& buf, std::string& scratch, std::string_view raw,
                     const EntryFilter& filter, const zub::ListedObject* object) {
  scratch.clear();
  platform::AppendPercentDecoded(scratch, raw, platform::PlusSign::kSpace);
  if (!EntryMatches(filter, scratch)) return false;
  if (object != nullptr) {
    AppendObjectJson(buf, scratch, *object);
  } else {
    AppendPrefixJson(buf, scratch);
  }
  buf.push_back('\n');
  return true;
}

// Writes the entries of a flat listing's pages that pass its filter, one
// write per page, and counts them against the limit.
class PageWriter {
 public:
  PageWriter(const ListRequest& request, const EntryFilter& filter, const Environment& env)
      : request_(request), filter_(filter), env_(env) {
    buf_.reserve(2000 * 64);
  }

  // Whether `entries` more could fill the limit.
  bool CouldReachLimit(std::size_t entries) const {
    return request_.limit != 0 && total_ + static_cast<std::int64_t>(entries) >= request_.limit;
  }

  // Writes the page's matching entries, grouped prefixes first, up to the
  // limit; true when the limit is reached.
  platform::Result<bool> Write(const zub::ListPage& page) {
    const bool json = request_.format == ListFormat::kNdjson;
    buf_.clear();
    auto add = [&](std::string_view raw, const zub::ListedObject* object) {
      const bool added = json ? AppendJsonEntry(buf_, scratch_, raw, filter_, object)
                              : AppendEntry(buf_, raw, filter_, env_.out->IsTerminal());
      if (!added) return false;
      ++total_;
      return internal::LimitReached(request_.limit, total_);
    };
    bool done = false;
    for (std::string_view raw : page.common_prefixes) {
      if ((done = add(raw, nullptr))) break;
    }
    for (std::size_t i = 0; !done && i < page.keys.size(); ++i) {
      done = add(page.keys[i], json ? &page.objects[i] : nullptr);
    }
    if (!buf_.empty()) KAVREL_RETURN_IF_ERROR(env_.out->Write(buf_));
    return done;
  }

  // Logs the end of the listing: after its last page, or at its limit.
  platform::Status Finished(bool last_page) const {
    if (last_page) {
      log::Info("list objects finished",
                {log::Bool("isTruncated", false), log::Int("limit", request_.limit),
                 log::Int("total", total_)});
    } else {
      log::Info("list objects finished",
                {log::Int("limit", request_.limit), log::Int("total", total_)});
    }
    return platform::Status::Ok();
  }

 private:
  const ListRequest& request_;
  const EntryFilter& filter_;
  const Environment& env_;
  std::int64_t total_ = 0;
  // One text per page: every entry and its line feed, written at once.
  std::string buf_;
  std::string scratch_;
};

}  // namespace

platform::Result<EntryFilter> CompileEntryFilter(const std::string& include,
                                                 const std::string& exclude) {
  EntryFilter filter;
  KAVREL_ASSIGN_OR_RETURN(filter.include, Compile(include, "include"));
  KAVREL_ASSIGN_OR_RETURN(filter.exclude, Compile(exclude, "exclude"));
  return filter;
}

bool EntryMatches(const EntryFilter& filter, std::string_view entry) {
  const re2::StringPiece text(entry.data(), entry.size());
  if (filter.include && !re2::RE2::PartialMatch(text, *filter.include)) return false;
  if (filter.exclude && re2::RE2::PartialMatch(text, *filter.exclude)) return false;
  return true;
}

const platform::Error* FailedPageError(const platform::Error& error) {
  const auto* failure = error.As<internal::PageFailure>();
  return failure ? &failure->cause() : nullptr;
}

std::string ListFailureText(const platform::Error& error) {
  const platform::Error* page = FailedPageError(error);
  const platform::Error& cause = page ? *page : error;
  std::string text = cause.Message();
  if (const auto* tries = cause.As<RetryLimitExceeded>()) {
    text += "; last try: " + tries->last().Message();
  }
  return text;
}

namespace internal {

bool AppendListedEntry(std::string& buf, std::string& scratch, std::string_view raw,
                       const EntryFilter& filter, ListFormat format, bool terminal,
                       const zub::ListedObject* object) {
  return format == ListFormat::kNdjson ? AppendJsonEntry(buf, scratch, raw, filter, object)
                                       : AppendEntry(buf, raw, filter, terminal);
}

platform::Status FetchPageUnder(const platform::Context& parent, const zub::Client& client,
                                const zub::ListRequest& request, int tries, zub::ListPage& page,
                                const Environment& env,
                                const std::function<void(const platform::Error&)>& failed_try) {
  if (tries <= 0) return platform::Error("Retry limit exceeded");
  platform::RetryPolicy policy = ContentTries(tries, env);
  // A listing that no longer wants the page neither pauses nor tries again.
  policy.RetryIf([&parent](const platform::Error&) { return !parent.Done(); });
  const platform::RetryOutcome outcome = platform::RunWithRetries(
      env.pause_context, *env.sleeper, policy, [&](int) -> platform::Status {
        if (parent.Done()) return parent.Err();
        auto [ctx, cancel] = platform::Context::WithTimeout(parent, env.try_timeout);
        auto listed = client.ListObjects(ctx, request, page);
        cancel();
        if (listed.ok()) return platform::Status::Ok();
        if (parent.Done()) return parent.Err();
        failed_try(listed.error());
        return listed.error();
      });
  if (outcome.ok()) return platform::Status::Ok();
  if (outcome.pause_error) return *outcome.pause_error;
  return platform::Error::Make<RetryLimitExceeded>(*outcome.error);
}

zub::ListRequest PageRequest(const std::string& prefix, const std::string& marker, int page_size,
                             bool recursive) {
  return zub::ListRequest{.prefix = prefix,
                          .delimiter = recursive ? "" : "/",
                          .marker = marker,
                          .max_keys = page_size,
                          .encoding_type = "url"};
}

}  // namespace internal

platform::Status FetchPageWithTries(const zub::Client& client, const zub::ListRequest& request,
                                    int tries, zub::ListPage& page, const Environment& env) {
  return internal::FetchPageUnder(
      env.request_context, client, request, tries, page, env,
      [](const platform::Error& error) { log::Error("get bucket failed", {log::Err(error)}); });
}

platform::Status FetchListPage(const zub::Client& client, const std::string& prefix,
                               const std::string& marker, int page_size, bool recursive,
                               zub::ListPage& page, std::string& next_marker,
                               const Environment& env) {
  next_marker.clear();
  KAVREL_RETURN_IF_ERROR(
      FetchPageWithTries(client, internal::PageRequest(prefix, marker, page_size, recursive),
                         internal::kContentTries, page, env));
  platform::AppendPercentDecoded(next_marker, page.next_marker, platform::PlusSign::kSpace);
  return platform::Status::Ok();
}

platform::Status ListObjects(const zub::Client& client, const ListRequest& request,
                             const Environment& env) {
  KAVREL_ASSIGN_OR_RETURN(const EntryFilter filter,
                          CompileEntryFilter(request.include, request.exclude));
  PageWriter writer(request, filter, env);
  // The fetches run under contexts that a failed write ends: the page being
  // fetched meanwhile is then abandoned.
  Environment fetch_env = env;
  std::function<void()> end_pauses;
  std::function<void()> end_requests;
  std::tie(fetch_env.pause_context, end_pauses) = platform::Context::WithCancel(env.pause_context);
  std::tie(fetch_env.request_context, end_requests) =
      platform::Context::WithCancel(env.request_context);
  // The page being written and the page fetched meanwhile.
  std::array<zub::ListPage, 2> pages;
  for (zub::ListPage& p : pages) p.decode_objects = request.format == ListFormat::kNdjson;
  std::size_t current = 0;
  internal::PageWriteBehind behind([&writer](const zub::ListPage& p) { return writer.Write(p); },
                                   [&end_pauses, &end_requests] {
                                     end_requests();
                                     end_pauses();
                                   });
  std::string marker;
  std::string next;
  platform::Status status = FetchListPage(client, request.prefix, marker, kListPageSize,
                                          request.recursive, pages[current], next, fetch_env);
  while (true) {
    // The page before is written in full (or its write failed) before this
    // page's outcome counts.
    KAVREL_RETURN_IF_ERROR(behind.Wait());
    const zub::ListPage& page = pages[current];
    if (status.ok()) status = internal::CheckProgress(page.is_truncated, marker, next);
    if (!status.ok()) return internal::PageFailed(status.error());
    marker = std::move(next);
    // The next page is fetched while this one is written only when the
    // listing is sure to ask for it: this page cannot fill the limit.
    const bool fetch_meanwhile =
        page.is_truncated &&
        !writer.CouldReachLimit(page.common_prefixes.size() + page.keys.size());
    behind.Start(page);
    if (fetch_meanwhile) {
      current = 1 - current;
      status = FetchListPage(client, request.prefix, marker, kListPageSize, request.recursive,
                             pages[current], next, fetch_env);
      continue;
    }
    KAVREL_ASSIGN_OR_RETURN(const bool done, behind.Wait());
    if (done) return writer.Finished(false);
    if (!page.is_truncated) break;
    status = FetchListPage(client, request.prefix, marker, kListPageSize, request.recursive,
                           pages[current], next, fetch_env);
  }
  return writer.Finished(true);
}

}  // namespace kavrel::ops
