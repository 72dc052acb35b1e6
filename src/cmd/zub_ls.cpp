#include "cmd/zub_ls.h"

#include <chrono>
#include <iostream>

#include "log/log.h"
#include "util/client.h"
#include "util/console.h"

namespace kavrel::cmd {
namespace {

constexpr std::chrono::seconds kProbeTimeout{60};

}  // namespace

ListZubObjectsOp::ListZubObjectsOp(util::ListZubObjectsArgs& args)
    : args_(args), out_(&std::cout), err_(&std::cerr) {}

int ListZubObjectsOp::Run() {
  // A bad expression is refused before anything goes to the service.
  if (auto filter = util::NewZubObjectFilter(args_.Include, args_.Exclude); !filter.ok()) {
    *err_ << filter.error().Message() << "\n";
    err_->flush();
    return 1;
  }
  auto client = util::NewZUBClient(util::GlobalConfig(), args_.Bucket, args_.Region);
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
  // A page that ends the walk is named on standard error before the fatal
  // record ends the process.
  util::ZubOpHooks hooks = hooks_;
  bool reported = false;
  hooks.fatal = [this, &reported, end = hooks_.fatal](const platform::Error& error) {
    reported = true;
    *err_ << "list objects failed: " << util::ConsoleSafe(util::ListFailureText(error)) << "\n";
    err_->flush();
    if (end) {
      end(error);
    } else {
      util::FatalListError(error);
    }
  };
  platform::Status listed;
  if (pns) {
    log::Info("start to list pns objects", {log::Any("args", util::ToLogValue(args_))});
    listed = util::ListPnsObjects(**client, args_, hooks);
  } else {
    log::Info("start to list zub objects", {log::Any("args", util::ToLogValue(args_))});
    listed = util::ListZubObjects(**client, args_, hooks);
  }
  if (!listed.ok()) {
    if (!reported) {
      *err_ << util::ConsoleSafe(listed.error().Message()) << "\n";
      err_->flush();
    }
    return 1;
  }
  return 0;
}

int RunZubLs(util::ListZubObjectsArgs args) {
  ListZubObjectsOp op(args);
  return op.Run();
}

}  // namespace kavrel::cmd
