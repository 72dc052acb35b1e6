#include "cmd/zub_ls.h"

#include <chrono>
#include <iostream>

#include "log/log.h"
#include "ops/listing.h"
#include "ops/tree_scan.h"
#include "util/client.h"
#include "util/console.h"
#include "util/data.h"

namespace kavrel::cmd {
namespace {

constexpr std::chrono::seconds kProbeTimeout{60};

ops::ListRequest ToListRequest(const ListZubObjectsArgs& args) {
  return ops::ListRequest{.prefix = args.prefix,
                          .recursive = args.recursive,
                          .limit = args.limit,
                          .include = args.include,
                          .exclude = args.exclude};
}

}  // namespace

nlohmann::ordered_json ToLogValue(const ListZubObjectsArgs& a) {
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

ListZubObjectsOp::ListZubObjectsOp(ListZubObjectsArgs& args)
    : args_(args), out_(&std::cout), err_(&std::cerr) {}

int ListZubObjectsOp::Run() {
  // A bad expression is refused before anything goes to the service.
  if (auto filter = ops::CompileEntryFilter(args_.include, args_.exclude); !filter.ok()) {
    *err_ << filter.error().Message() << "\n";
    err_->flush();
    return 1;
  }
  auto client = util::NewZUBClient(util::GlobalConfig(), args_.bucket, args_.region);
  if (!client.ok()) {
    *out_ << client.error().Message() << "\n";
    out_->flush();
    return 1;
  }
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), kProbeTimeout);
  auto probe = (*client)->HeadBucket(ctx);
  cancel();
  if (!probe.ok()) {
    *out_ << util::ConsoleSafe(probe.error().Message()) << "\n";
    out_->flush();
    return 1;
  }
  const bool pns = probe->arch == "PNS";
  const ops::ListRequest request = ToListRequest(args_);
  platform::Status listed;
  if (pns) {
    log::Info("start to list pns objects", {log::Any("args", ToLogValue(args_))});
    listed = ops::ScanTree(**client, request, env_);
  } else {
    log::Info("start to list zub objects", {log::Any("args", ToLogValue(args_))});
    listed = ops::ListObjects(**client, request, env_);
  }
  if (listed.ok()) return 0;
  const platform::Error* page = ops::FailedPageError(listed.error());
  if (page == nullptr) {
    *err_ << util::ConsoleSafe(listed.error().Message()) << "\n";
    err_->flush();
    return 1;
  }
  // A page that ends the walk is named on standard error before the fatal
  // record ends the process.
  *err_ << "list objects failed: " << util::ConsoleSafe(ops::ListFailureText(listed.error()))
        << "\n";
  err_->flush();
  log::Fatal("list objects error", {log::Err(*page)});
}

int RunZubLs(ListZubObjectsArgs args) {
  ListZubObjectsOp op(args);
  return op.Run();
}

}  // namespace kavrel::cmd
