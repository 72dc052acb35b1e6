#include "ops/listing.h"

#include <re2/re2.h>

#include <utility>

#include "log/log.h"
#include "ops/internal/listed_entry.h"
#include "ops/internal/page_walk.h"
#include "ops/internal/tries.h"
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
  const platform::RetryOutcome outcome = platform::RunWithRetries(
      env.pause_context, *env.sleeper, ContentTries(tries, env), [&](int) -> platform::Status {
        auto [ctx, cancel] = platform::Context::WithTimeout(parent, env.try_timeout);
        auto listed = client.ListObjects(ctx, request, page);
        cancel();
        if (listed.ok()) return platform::Status::Ok();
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
      platform::Context::Background(), client, request, tries, page, env,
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
  std::string marker;
  bool truncated = true;
  std::int64_t total = 0;
  zub::ListPage page;
  const bool json = request.format == ListFormat::kNdjson;
  page.decode_objects = json;
  // One text per page: every entry and its line feed, written at once.
  std::string buf;
  buf.reserve(2000 * 64);
  std::string scratch;
  while (truncated) {
    std::string next;
    auto status = FetchListPage(client, request.prefix, marker, kListPageSize, request.recursive,
                                page, next, env);
    if (status.ok()) status = internal::CheckProgress(page.is_truncated, marker, next);
    if (!status.ok()) return internal::PageFailed(status.error());
    marker = std::move(next);
    truncated = page.is_truncated;
    buf.clear();
    auto add = [&](std::string_view raw, const zub::ListedObject* object) {
      const bool added = json ? AppendJsonEntry(buf, scratch, raw, filter, object)
                              : AppendEntry(buf, raw, filter, env.out->IsTerminal());
      if (!added) return false;
      ++total;
      return internal::LimitReached(request.limit, total);
    };
    bool done = false;
    for (std::string_view raw : page.common_prefixes) {
      if ((done = add(raw, nullptr))) break;
    }
    for (std::size_t i = 0; !done && i < page.keys.size(); ++i) {
      done = add(page.keys[i], json ? &page.objects[i] : nullptr);
    }
    if (!buf.empty()) KAVREL_RETURN_IF_ERROR(env.out->Write(buf));
    if (done) {
      log::Info("list objects finished",
                {log::Int("limit", request.limit), log::Int("total", total)});
      return platform::Status::Ok();
    }
  }
  log::Info("list objects finished", {log::Bool("isTruncated", false),
                                      log::Int("limit", request.limit), log::Int("total", total)});
  return platform::Status::Ok();
}

}  // namespace kavrel::ops
