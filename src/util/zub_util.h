// Bucket content operations: the paged listing with include/exclude filters,
// the scan of hierarchical-namespace buckets, and the existence checks and
// upload that file-list staging chains together.
//
// Listings are written to standard output one entry per line: the flat
// listing one write per page, the hierarchical scan one write per entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "util/data.h"
#include "zub/client.h"
#include "zub/list_page.h"

namespace re2 {
class RE2;
}

namespace kavrel::zub {
class LocalFile;
}

namespace kavrel::util {

// The include/exclude pair of a listing; an absent expression tests nothing.
struct ZubObjectFilter {
  std::shared_ptr<const re2::RE2> regexpInclude;
  std::shared_ptr<const re2::RE2> regexpExclude;
};

// Compiles each non-empty expression (RE2 syntax). An expression that does
// not compile gives the error
//   invalid --include expression "<expr>": <why>
// (or --exclude).
platform::Result<ZubObjectFilter> NewZubObjectFilter(const std::string& include,
                                                     const std::string& exclude);

// True when the include expression (if any) matches somewhere in the entry
// and the exclude expression (if any) matches nowhere in it.
bool MatchZubKey(const ZubObjectFilter& filter, std::string_view entry);

// Query-component decoding into `out`: "%XX" becomes the byte XX and "+" a
// blank. A text with a malformed escape is appended as received. Returns
// false in that case.
bool AppendDecoded(std::string& out, std::string_view text);

// Where listings are written. Write sends the whole text or fails.
class ListingOutput {
 public:
  virtual ~ListingOutput() = default;
  virtual platform::Status Write(std::string_view text) = 0;
  // Whether a person is reading: then an entry holding control characters
  // or malformed UTF-8 is shown in the shell's quoted form
  // (platform::ShellQuoteForTerminal), so that it cannot drive the
  // terminal or pass for two entries. Otherwise entries go out byte for byte.
  virtual bool IsTerminal() const { return false; }
};

// Standard output, written with write(2) on descriptor 1 (no buffering of
// its own, so every Write is one write as far as the text allows); a
// terminal when descriptor 1 is one at the start.
std::shared_ptr<ListingOutput> StdoutListing();

// Page size of every listing request.
inline constexpr int kListPageSize = 1000;

// Longest key the storage service keeps. No grouped prefix of a real bucket is
// longer, so no real tree is deeper than this many levels.
inline constexpr std::size_t kMaxKeyBytes = 1024;

// What the listing and upload operations wait on and write to. The program
// uses the defaults; tests replace them.
struct ZubOpHooks {
  std::shared_ptr<ListingOutput> out = StdoutListing();
  std::shared_ptr<platform::Sleeper> sleeper = platform::RealSleeper();
  // Deadline of each try of a list page or an object probe.
  std::chrono::nanoseconds tryTimeout = std::chrono::seconds(60);
  // Pause after each failed try, and what can cut it short (never, by
  // default); a pause cut short ends the tries with the context's error.
  std::chrono::nanoseconds retryPause = std::chrono::seconds(1);
  platform::Context pauseContext = platform::Context::Background();
  // Part size of UploadLocalToZub in MiB; 0 (the program's value) sizes
  // parts automatically.
  std::int64_t uploadPartSize = 0;
  // Called with the error of a page that could not be fetched (or that
  // cannot be walked on). The default is FatalListError; when a replacement
  // returns, the walk returns that error.
  std::function<void(const platform::Error&)> fatal;
};

// Writes the fatal record "list objects error" with the error, which ends the
// process.
[[noreturn]] void FatalListError(const platform::Error& error);

// One line for a user about a listing that ended on a page: the error's text
// and, after "Retry limit exceeded", what the last try failed with.
std::string ListFailureText(const platform::Error& error);

// One page with up to `tries` tries, each under its own deadline. `result`
// holds the page on success. After the last failed try: "Retry limit
// exceeded" (the causes are in the log, one "get bucket failed" per try; the
// last one also in ListFailureText). A reply beyond zub::kMaxListReplyBytes
// fails its try.
platform::Status tryGetBucket(const zub::Client& client, const zub::ListRequest& request,
                              int tries, zub::ListPage& result, const ZubOpHooks& hooks = {});

// One page below `prefix` after `marker` (delimiter "/" unless recursive,
// keys url-encoded). On success `nextMarker` is the page's decoded
// NextMarker (as received when it does not decode); on error it is empty.
platform::Status getZubObjects(const zub::Client& client, const std::string& prefix,
                               const std::string& marker, int pageSize, bool recursive,
                               zub::ListPage& page, std::string& nextMarker,
                               const ZubOpHooks& hooks = {});

// The flat listing: every matching entry, grouped prefixes of a page before
// its objects, one write per page, until the last page or the limit. Returns
// the filter's error before any request, an output error, or (after
// hooks.fatal) the error of a page that could not be fetched.
platform::Status ListZubObjects(const zub::Client& client, const ListZubObjectsArgs& args,
                                const ZubOpHooks& hooks = {});

// Number of entries a hierarchical scan has printed; shared by all levels.
struct ScanResult {
  std::int64_t ScanCount = 0;
};

// The scan of a hierarchical-namespace bucket: one level at a time (always
// with delimiter "/"), objects of a page before its grouped prefixes, and
// with Recursive each grouped prefix followed by its whole subtree. One
// write per entry. Errors as for ListZubObjects.
platform::Status ListPnsObjects(const zub::Client& client, const ListZubObjectsArgs& args,
                                const ZubOpHooks& hooks = {});

// Whether the client's bucket exists: true when the probe succeeds, false
// without error when it is answered with 404, false and the error otherwise.
// The probe runs under hooks.tryTimeout.
platform::Result<bool> JudgeBucketExist(const zub::Client& client, const ZubOpHooks& hooks = {});

// Whether an object exists, with up to 3 tries of a HEAD under their own
// deadline. Only a 404 reply reads as absence; every other failure is logged
// ("head object failed") and tried again, and after the third the error is
// "head zub key failed, zubKey: <key>".
platform::Result<bool> JudgeObjectExist(const zub::Client& client, const std::string& zubKey,
                                        const ZubOpHooks& hooks = {});

// Uploads a local file to the key with the access-control value `acl` (sent
// as "x-zub-acl" by the request that creates the object), in up to 3 tries,
// each from the start of the file; multipart above one part, 4 workers,
// checksum on. Each failed try is logged ("upload object failed"); after the
// third the error is "Upload object failed".
platform::Status UploadLocalToZub(const zub::Client& client, const std::string& localPath,
                                  const std::string& zubKey, const std::string& acl,
                                  const ZubOpHooks& hooks = {});

// The same for a file the caller has opened (zub::LocalFile::Open): every
// try reads that one descriptor, never the path again.
platform::Status UploadLocalToZub(const zub::Client& client,
                                  const std::shared_ptr<const zub::LocalFile>& file,
                                  const std::string& zubKey, const std::string& acl,
                                  const ZubOpHooks& hooks = {});

}  // namespace kavrel::util
