#include "ops/parallel_listing.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "ops/internal/listed_entry.h"
#include "ops/internal/ordered_walk.h"
#include "ops/internal/page_walk.h"
#include "ops/tree_scan.h"
#include "platform/encoding.h"
#include "platform/quote.h"

namespace kavrel::ops {
namespace {

using internal::PageSegment;
using internal::WalkListing;

// How the shapers write entries: the listing's filter and format, and
// whether a person reads the output.
class EntryLines {
 public:
  EntryLines(EntryFilter filter, ListFormat format, bool terminal)
      : filter_(std::move(filter)), format_(format), terminal_(terminal) {}

  // Appends the entry's line to the segment when it passes the filter.
  // `object` is null for a grouped prefix.
  void Add(PageSegment& segment, std::string& scratch, std::string_view raw,
           const zub::ListedObject* object) const {
    if (internal::AppendListedEntry(segment.text, scratch, raw, filter_, format_, terminal_,
                                    object)) {
      segment.line_ends.push_back(static_cast<std::uint32_t>(segment.text.size()));
    }
  }

  // The facts of the page's i-th object, when the page has them.
  static const zub::ListedObject* ObjectOf(const zub::ListPage& page, std::size_t i) {
    return page.decode_objects ? &page.objects[i] : nullptr;
  }

 private:
  EntryFilter filter_;
  ListFormat format_;
  bool terminal_;
};

std::string Decoded(std::string_view raw) {
  std::string decoded;
  platform::AppendPercentDecoded(decoded, raw, platform::PlusSign::kSpace);
  return decoded;
}

// The hierarchical scan's pages: the objects first, then each grouped
// prefix followed by its directory's whole scan.
class TreePages final : public internal::PageShaper {
 public:
  explicit TreePages(EntryLines lines) : lines_(std::move(lines)) {}

  platform::Status Shape(const WalkListing& listing, const std::string&, const zub::ListPage& page,
                         std::vector<PageSegment>& segments) const override {
    std::vector<std::string> subs;
    subs.reserve(page.common_prefixes.size());
    for (std::string_view raw : page.common_prefixes) {
      subs.push_back(Decoded(raw));
      KAVREL_RETURN_IF_ERROR(internal::CheckGroupedPrefix(listing.prefix, subs.back()));
    }
    std::string scratch;
    segments.emplace_back();
    for (std::size_t i = 0; i < page.keys.size(); ++i) {
      lines_.Add(segments.back(), scratch, page.keys[i], EntryLines::ObjectOf(page, i));
    }
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (segments.back().followed) segments.emplace_back();
      lines_.Add(segments.back(), scratch, page.common_prefixes[i], nullptr);
      // A directory that names itself among its grouped prefixes is not
      // entered again.
      if (subs[i].size() > listing.prefix.size()) {
        segments.back().followed =
            WalkListing{.prefix = std::move(subs[i]), .recursive = false, .logs_end = true};
      }
    }
    return platform::Status::Ok();
  }

 private:
  EntryLines lines_;
};

// The flat recursive listing in parts: the prefix is listed one level deep,
// its keys written where they fall and each grouped prefix followed by its
// own recursive listing, so that the whole comes out in key order.
class FlatPages final : public internal::PageShaper {
 public:
  explicit FlatPages(EntryLines lines) : lines_(std::move(lines)) {}

  platform::Status Shape(const WalkListing& listing, const std::string& marker,
                         const zub::ListPage& page,
                         std::vector<PageSegment>& segments) const override {
    std::string scratch;
    segments.emplace_back();
    if (listing.recursive) {
      // A part: its page as the serial listing writes one.
      for (std::string_view raw : page.common_prefixes) {
        lines_.Add(segments.back(), scratch, raw, nullptr);
      }
      for (std::size_t i = 0; i < page.keys.size(); ++i) {
        lines_.Add(segments.back(), scratch, page.keys[i], EntryLines::ObjectOf(page, i));
      }
      return platform::Status::Ok();
    }
    std::size_t key = 0;
    for (std::string_view raw : page.common_prefixes) {
      std::string group = Decoded(raw);
      KAVREL_RETURN_IF_ERROR(internal::CheckGroupedPrefix(listing.prefix, group));
      if (group.size() <= listing.prefix.size()) {
        return platform::Error("grouped prefix " + platform::GoQuote(group) +
                               " is the listed prefix itself");
      }
      // The keys before the group in key order come before all of its keys.
      for (; key < page.keys.size() && Decoded(page.keys[key]) < group; ++key) {
        lines_.Add(segments.back(), scratch, page.keys[key], EntryLines::ObjectOf(page, key));
      }
      // A group an earlier page ended on is listed once.
      if (group <= marker) continue;
      segments.back().followed =
          WalkListing{.prefix = std::move(group), .recursive = true, .logs_end = false};
      segments.emplace_back();
    }
    for (; key < page.keys.size(); ++key) {
      lines_.Add(segments.back(), scratch, page.keys[key], EntryLines::ObjectOf(page, key));
    }
    return platform::Status::Ok();
  }

 private:
  EntryLines lines_;
};

platform::Result<internal::WalkOutcome> Walk(const zub::Client& client, const ListRequest& request,
                                             const ParallelOptions& options,
                                             const internal::PageShaper& pages,
                                             const WalkListing& root, const Environment& env) {
  const internal::WalkOptions walk{.workers = options.requests,
                                   .limit = request.limit,
                                   .decode_objects = request.format == ListFormat::kNdjson,
                                   .held_budget = options.held_budget};
  return internal::RunOrderedWalk(client, pages, walk, root, env);
}

}  // namespace

platform::Status ScanTreeInParallel(const zub::Client& client, const ListRequest& request,
                                    const ParallelOptions& options, const Environment& env) {
  if (options.requests <= 1 || !request.recursive) return ScanTree(client, request, env);
  KAVREL_ASSIGN_OR_RETURN(EntryFilter filter, CompileEntryFilter(request.include, request.exclude));
  const TreePages pages(EntryLines(std::move(filter), request.format, env.out->IsTerminal()));
  const WalkListing root{.prefix = request.prefix, .recursive = false, .logs_end = true};
  KAVREL_ASSIGN_OR_RETURN(const internal::WalkOutcome outcome,
                          Walk(client, request, options, pages, root, env));
  if (outcome.limit_reached) {
    log::Info("scan objects finished",
              {log::Int("limit", request.limit), log::Int("total", outcome.total)});
  }
  return platform::Status::Ok();
}

platform::Status ListObjectsInParallel(const zub::Client& client, const ListRequest& request,
                                       const ParallelOptions& options, const Environment& env) {
  if (options.requests <= 1 || !request.recursive) return ListObjects(client, request, env);
  KAVREL_ASSIGN_OR_RETURN(EntryFilter filter, CompileEntryFilter(request.include, request.exclude));
  const FlatPages pages(EntryLines(std::move(filter), request.format, env.out->IsTerminal()));
  const WalkListing root{.prefix = request.prefix, .recursive = false, .logs_end = false};
  KAVREL_ASSIGN_OR_RETURN(const internal::WalkOutcome outcome,
                          Walk(client, request, options, pages, root, env));
  if (outcome.limit_reached) {
    log::Info("list objects finished",
              {log::Int("limit", request.limit), log::Int("total", outcome.total)});
  } else {
    log::Info("list objects finished",
              {log::Bool("isTruncated", false), log::Int("limit", request.limit),
               log::Int("total", outcome.total)});
  }
  return platform::Status::Ok();
}

}  // namespace kavrel::ops
