/*
 * Checks the listing arguments, probes the bucket and lists it with the walk that suits its
 * architecture. Run makes its local checks first, then creates the client and calls HeadBucket,
 * whose answer picks the tree scan or the paged listing; both get the same request and options. A
 * failure tied to a page leaves through FatalAfterShown, other listing failures as a shown error.
 */
#include "cmd/zub_ls.h"

#include <fmt/format.h>

#include <chrono>

#include "cmd/finish.h"
#include "log/log.h"
#include "ops/listing.h"
#include "ops/parallel_listing.h"
#include "ops/tree_scan.h"
#include "session/clients.h"

namespace kavrel::cmd {
namespace {

// Bounds the HeadBucket probe alone; the listing calls are not given this context.
constexpr std::chrono::seconds kProbeTimeout{60};

// Bucket and region are left out because the client is already created for them; parallel travels
// separately in ParallelOptions.
ops::ListRequest ToListRequest(const ListZubObjectsArgs& args) {
  return ops::ListRequest{.prefix = args.prefix,
                          .recursive = args.recursive,
                          .limit = args.limit,
                          .include = args.include,
                          .exclude = args.exclude,
                          .format = args.format};
}

}  // namespace

nlohmann::ordered_json ToLogValue(const ListZubObjectsArgs& a) {
  // The ordered variant keeps members in the order they are inserted, so log records stay easy to
  // compare.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Bucket"] = a.bucket;
  j["Region"] = a.region;
  j["Prefix"] = a.prefix;
  j["Recursive"] = a.recursive;
  j["Limit"] = a.limit;
  j["Include"] = a.include;
  j["Exclude"] = a.exclude;
  return j;
}

// Both arguments are held by reference and must outlive the object.
ListZubObjectsOp::ListZubObjectsOp(session::Session& session, ListZubObjectsArgs& args)
    : session_(session), args_(args) {
  env_.sleeper = session.sleeper;
}

platform::Status ListZubObjectsOp::Run() {
  const config::Console& io = session_.console;
  // Besides refusing 0 or less, this keeps the later cast of the 64-bit value to int within range.
  if (args_.parallel < 1 || args_.parallel > ops::kMaxParallelListings) {
    return config::ShownOn(config::ShowOn::kErrorWithPrefix,
                           fmt::format("--parallel must be between 1 and {}, not {}",
                                       ops::kMaxParallelListings, args_.parallel));
  }
  // A bad expression is refused before anything goes to the service.
  if (auto filter = ops::CompileEntryFilter(args_.include, args_.exclude); !filter.ok()) {
    return config::ShownOn(config::ShowOn::kError, filter.error().Message());
  }
  auto client = session::NewStorageClient(session_, args_.bucket, args_.region);
  if (!client.ok()) return config::ShownOn(config::ShowOn::kOutput, client.error().Message());
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), kProbeTimeout);
  auto probe = (*client)->HeadBucket(ctx);
  cancel();
  if (!probe.ok()) return probe.error();
  // Any other architecture value falls to the paged listing.
  const bool pns = probe->arch == "PNS";
  const ops::ListRequest request = ToListRequest(args_);
  const ops::ParallelOptions parallel{.requests = static_cast<int>(args_.parallel)};
  platform::Status listed;
  if (pns) {
    log::Info("start to list pns objects", {log::Any("args", ToLogValue(args_))});
    listed = ops::ScanTreeInParallel(**client, request, parallel, env_);
  } else {
    log::Info("start to list zub objects", {log::Any("args", ToLogValue(args_))});
    listed = ops::ListObjectsInParallel(**client, request, parallel, env_);
  }
  if (listed.ok()) return platform::Status::Ok();
  const platform::Error* page = ops::FailedPageError(listed.error());
  // No page is to blame here, so the error is shown without the fatal record.
  if (page == nullptr) {
    return config::ShownOn(config::ShowOn::kError,
                           config::ConsoleSafe(io, listed.error().Message()));
  }
  // A page that ends the walk is named on standard error before the fatal
  // record ends the process.
  return FatalAfterShown(
      config::ShownOn(
          config::ShowOn::kError,
          "list objects failed: " + config::ConsoleSafe(io, ops::ListFailureText(listed.error()))),
      "list objects error", *page);
}

platform::Status RunZubLs(session::Session& session, ListZubObjectsArgs args) {
  // op refers to the by-value args of this call, which live until Run has returned.
  ListZubObjectsOp op(session, args);
  return op.Run();
}

}  // namespace kavrel::cmd
