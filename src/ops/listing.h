// The flat listing of a bucket: the include/exclude filter, one page with
// tries, and the paged walk that writes every matching entry.
//
// Listings are written to Environment::out one entry per line, one write per
// page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ops/environment.h"
#include "platform/encoding.h"
#include "platform/result.h"
#include "zub/client.h"
#include "zub/list_page.h"

namespace re2 {
class RE2;
}

namespace kavrel::ops {

// How a listing writes its entries.
enum class ListFormat {
  kLines,   // the entry alone on its line
  kNdjson,  // one JSON object per line (AppendObjectJson, AppendPrefixJson)
};

// What to list in the client's bucket.
struct ListRequest {
  std::string prefix;      // list only keys that begin with it; empty: all
  bool recursive = false;  // false: one level below prefix (delimiter "/")
  std::int64_t limit = 0;  // 0: no limit; else stop after this many entries
  std::string include;     // RE2 expression an entry must match; empty: none
  std::string exclude;     // RE2 expression an entry must not match; empty: none
  ListFormat format = ListFormat::kLines;
};

// The include/exclude pair of a listing; an absent expression tests nothing.
struct EntryFilter {
  std::shared_ptr<const re2::RE2> include;
  std::shared_ptr<const re2::RE2> exclude;
};

// Compiles each non-empty expression (RE2 syntax). An expression that does
// not compile gives the error
//   invalid --include expression "<expr>": <why>
// (or --exclude).
platform::Result<EntryFilter> CompileEntryFilter(const std::string& include,
                                                 const std::string& exclude);

// True when the include expression (if any) matches somewhere in the entry
// and the exclude expression (if any) matches nowhere in it.
bool EntryMatches(const EntryFilter& filter, std::string_view entry);

// Page size of every listing request.
inline constexpr int kListPageSize = 1000;

// When a walk ended on a page that could not be fetched (or walked on), that
// page's error; nullptr for any other error (a filter or output error).
const platform::Error* FailedPageError(const platform::Error& error);

// One line for a user about a listing that ended on a page: the error's text
// and, after "Retry limit exceeded", what the last try failed with.
std::string ListFailureText(const platform::Error& error);

// One page with up to `tries` tries, each under its own deadline. `page`
// holds the page on success. After the last failed try: "Retry limit
// exceeded" (the causes are in the log, one "get bucket failed" per try; the
// last one also in ListFailureText). A reply beyond zub::kMaxListReplyBytes
// fails its try.
platform::Status FetchPageWithTries(const zub::Client& client, const zub::ListRequest& request,
                                    int tries, zub::ListPage& page, const Environment& env = {});

// One page below `prefix` after `marker` (delimiter "/" unless recursive,
// keys url-encoded), with the tries of FetchPageWithTries. On success
// `next_marker` is the page's decoded NextMarker (as received when it does
// not decode); on error it is empty.
platform::Status FetchListPage(const zub::Client& client, const std::string& prefix,
                               const std::string& marker, int page_size, bool recursive,
                               zub::ListPage& page, std::string& next_marker,
                               const Environment& env = {});

// The flat listing: every matching entry, grouped prefixes of a page before
// its objects, one write per page, until the last page or the limit. A page
// is written on a thread of its own while the next one is fetched, when the
// listing is sure to ask for it (the page is truncated and cannot fill the
// limit); so the requests are those of a listing one page at a time, each
// sent once the page before it has been received and decoded. A failed write
// abandons the page being fetched (no further try, no failure logged). Returns
// the filter's error before any request, an output error, or the error of a
// page that could not be fetched (FailedPageError tells it apart); every
// entry of the pages before it is written by then.
platform::Status ListObjects(const zub::Client& client, const ListRequest& request,
                             const Environment& env = {});

}  // namespace kavrel::ops
