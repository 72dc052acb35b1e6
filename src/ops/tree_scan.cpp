#include "ops/tree_scan.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "ops/internal/page_walk.h"
#include "ops/json_entry.h"
#include "platform/encoding.h"
#include "platform/quote.h"

namespace kavrel::ops {
namespace {

// Grouped prefixes the scan may keep waiting on all levels together. A real
// tree keeps a few pages' worth; a server that answers every level with a
// full page of long prefixes would otherwise have the scan hold a page per
// level, up to a key's length of levels.
constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;

// The facts of an object in the text listing, which prints its key alone.
constexpr zub::ListedObject kNoFacts{};

// One level of the hierarchical scan: where it is in its pages, and the
// grouped prefixes of the current page still to be printed and descended
// into (each stored without the level's own prefix, which it starts with).
struct ScanLevel {
  std::string prefix;
  std::string marker;
  bool truncated = true;
  std::string pending_tails;              // the tails, one after another
  std::vector<std::size_t> pending_ends;  // end of each tail in pending_tails
  std::size_t next_pending = 0;

  bool HasPending() const { return next_pending < pending_ends.size(); }
  // The next pending grouped prefix, whole.
  std::string TakePending() {
    const std::size_t begin = next_pending == 0 ? 0 : pending_ends[next_pending - 1];
    const std::size_t end = pending_ends[next_pending++];
    return prefix + pending_tails.substr(begin, end - begin);
  }
};

// The hierarchical scan: the shared count, the filter, one page buffer and
// one line buffer. Levels are kept on a stack of their own, so a deep tree
// costs memory for its pending prefixes, never call-stack depth.
class TreeScan {
 public:
  TreeScan(const zub::Client& client, const ListRequest& request, EntryFilter filter,
           const Environment& env)
      : client_(client), request_(request), filter_(std::move(filter)), env_(env) {
    page_.decode_objects = request.format == ListFormat::kNdjson;
  }

  // Scans the level of `start` and, when recursive, everything below it,
  // depth first: a page's objects, then each of its grouped prefixes followed
  // by its whole subtree, then the level's next page.
  platform::Status Scan(const std::string& start) {
    std::vector<ScanLevel> levels(1);
    levels.back().prefix = start;
    while (!levels.empty()) {
      ScanLevel& level = levels.back();
      if (level.HasPending()) {
        std::string sub = level.TakePending();
        KAVREL_ASSIGN_OR_RETURN(bool done, Print(sub));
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
                  {log::Bool("isTruncated", false), log::Int("limit", request_.limit),
                   log::Int("total", result_.scan_count), log::String("currPrefix", level.prefix)});
        Forget(level);
        levels.pop_back();
        continue;
      }
      KAVREL_ASSIGN_OR_RETURN(bool done, NextPage(level));
      if (done) return platform::Status::Ok();
    }
    return platform::Status::Ok();
  }

 private:
  // Fetches the level's next page, prints its objects and (one level only)
  // its grouped prefixes, or keeps the prefixes to descend into. True once
  // the limit is reached.
  platform::Result<bool> NextPage(ScanLevel& level) {
    std::string next;
    auto status =
        FetchListPage(client_, level.prefix, level.marker, kListPageSize, false, page_, next, env_);
    if (status.ok()) status = internal::CheckProgress(page_.is_truncated, level.marker, next);
    if (status.ok() && request_.recursive) status = KeepPrefixes(level);
    if (!status.ok()) return internal::PageFailed(status.error());
    level.marker = std::move(next);
    level.truncated = page_.is_truncated;
    for (std::size_t i = 0; i < page_.keys.size(); ++i) {
      const zub::ListedObject* object = page_.decode_objects ? &page_.objects[i] : &kNoFacts;
      KAVREL_ASSIGN_OR_RETURN(bool done, Print(Decoded(page_.keys[i]), object));
      if (done) return true;
    }
    if (request_.recursive) return false;
    for (std::string_view raw : page_.common_prefixes) {
      KAVREL_ASSIGN_OR_RETURN(bool done, Print(Decoded(raw)));
      if (done) return true;
    }
    return false;
  }

  // Keeps the page's grouped prefixes (decoded) as the level's pending ones.
  // Each must lie below the level (start with its prefix) and be no longer
  // than a key can be, which bounds the depth of the scan; a page that says
  // otherwise fails like a page that could not be fetched.
  platform::Status KeepPrefixes(ScanLevel& level) {
    Forget(level);
    for (std::string_view raw : page_.common_prefixes) {
      const std::string& sub = Decoded(raw);
      KAVREL_RETURN_IF_ERROR(internal::CheckGroupedPrefix(level.prefix, sub));
      // What waits on every level of the path down counts together, so that
      // a deep path of wide levels cannot hold more than this much.
      pending_bytes_ += sub.size() - level.prefix.size() + sizeof(std::size_t);
      if (pending_bytes_ > kMaxPendingBytes) {
        return platform::Error(fmt::format("grouped prefixes still to visit exceed {} MiB at {}",
                                           kMaxPendingBytes >> 20,
                                           platform::GoQuote(level.prefix)));
      }
      level.pending_tails.append(sub, level.prefix.size());
      level.pending_ends.push_back(level.pending_tails.size());
    }
    return platform::Status::Ok();
  }

  // Drops what the level still had to visit.
  void Forget(ScanLevel& level) {
    pending_bytes_ -= level.pending_tails.size() + level.pending_ends.size() * sizeof(std::size_t);
    level.pending_tails = std::string();
    level.pending_ends = std::vector<std::size_t>();
    level.next_pending = 0;
  }

  // The entry as printed and matched (as received when it does not decode).
  const std::string& Decoded(std::string_view raw) {
    decoded_.clear();
    platform::AppendPercentDecoded(decoded_, raw, platform::PlusSign::kSpace);
    return decoded_;
  }

  // Prints one entry when it passes the filter; true once the limit is
  // reached. `object` is null for a grouped prefix.
  platform::Result<bool> Print(std::string_view entry, const zub::ListedObject* object = nullptr) {
    if (!EntryMatches(filter_, entry)) return false;
    if (page_.decode_objects) {
      line_.clear();
      if (object != nullptr) {
        AppendObjectJson(line_, entry, *object);
      } else {
        AppendPrefixJson(line_, entry);
      }
    } else if (env_.out->IsTerminal() && platform::HasControlOrInvalidUtf8(entry)) {
      line_ = platform::ShellQuoteForTerminal(entry);
    } else {
      line_.assign(entry);
    }
    line_.push_back('\n');
    KAVREL_RETURN_IF_ERROR(env_.out->Write(line_));
    ++result_.scan_count;
    if (!internal::LimitReached(request_.limit, result_.scan_count)) return false;
    log::Info("scan objects finished",
              {log::Int("limit", request_.limit), log::Int("total", result_.scan_count)});
    return true;
  }

  const zub::Client& client_;
  const ListRequest& request_;
  const EntryFilter filter_;
  const Environment& env_;
  ScanResult result_;
  // Bytes of grouped prefixes kept by all levels for later.
  std::size_t pending_bytes_ = 0;
  zub::ListPage page_;
  std::string decoded_;
  std::string line_;
};

}  // namespace

platform::Status ScanTree(const zub::Client& client, const ListRequest& request,
                          const Environment& env) {
  KAVREL_ASSIGN_OR_RETURN(EntryFilter filter, CompileEntryFilter(request.include, request.exclude));
  TreeScan scan(client, request, std::move(filter), env);
  return scan.Scan(request.prefix);
}

}  // namespace kavrel::ops
