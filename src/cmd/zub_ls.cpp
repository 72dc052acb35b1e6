#include "cmd/zub_ls.h"

#include <chrono>
#include <ostream>

#include "cmd/finish.h"
#include "log/log.h"
#include "session/clients.h"

namespace kavrel::cmd {
namespace {

constexpr std::chrono::seconds kProbeTimeout{60};

}  // namespace

ListZubObjectsOp::ListZubObjectsOp(session::Session& session, util::ListZubObjectsArgs& args)
    : session_(session), args_(args) {}

platform::Status ListZubObjectsOp::Run() {
  config::Console& io = session_.console;
  // A bad expression is refused before anything goes to the service.
  if (auto filter = util::NewZubObjectFilter(args_.Include, args_.Exclude); !filter.ok()) {
    return config::ShownOn(config::ShowOn::kError, filter.error().Message());
  }
  auto client = session::NewStorageClient(session_, args_.Bucket, args_.Region);
  if (!client.ok()) return config::ShownOn(config::ShowOn::kOutput, client.error().Message());
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), kProbeTimeout);
  zub::CallResult probe = (*client)->Bucket->Head(ctx);
  cancel();
  if (!probe.ok()) return *probe.err;
  const bool pns = probe.resp && probe.resp->Header().Get("X-Zub-Bucket-Arch") == "PNS";
  // A page that ends the walk is named on standard error before the fatal
  // record ends the process.
  util::ZubOpHooks hooks = hooks_;
  bool reported = false;
  hooks.fatal = [&io, &reported, end = hooks_.fatal](const platform::Error& error) {
    reported = true;
    *io.err << "list objects failed: " << config::ConsoleSafe(io, util::ListFailureText(error))
            << "\n";
    io.err->flush();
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
    if (reported) return AlreadyShown();
    return config::ShownOn(config::ShowOn::kError,
                           config::ConsoleSafe(io, listed.error().Message()));
  }
  return platform::Status::Ok();
}

platform::Status RunZubLs(session::Session& session, util::ListZubObjectsArgs args) {
  ListZubObjectsOp op(session, args);
  return op.Run();
}

}  // namespace kavrel::cmd
