/*
 * Builds the zub command, which just prints its help, and its ls subcommand, whose handler runs
 * through WithSession with the given session; the finished tree is owned by the caller.
 */
#include "cmd/output_flag.h"
#include "cmd/root.h"

namespace kavrel::cmd {

std::unique_ptr<cli::Command> NewZubCommand(session::Session& session) {
  auto zub = std::make_unique<cli::Command>("zub", "list zub objects", "list zub objects");
  zub->SetHandler(PrintOwnHelp);

  auto ls = std::make_unique<cli::Command>(
      "ls", "Used to list zub objects",
      "Used to list zub objects.\n\nFormat:\n    ./kavrel-cli zub ls [prefix/] [flags]\n\n"
      "Example:\n    ./kavrel-cli zub ls test/ ");
  ls->AddFlag("bucket-name", 0, cli::FlagType::kString, "Zub bucket name");
  ls->AddFlag("bucket-region", 0, cli::FlagType::kString, "Region of zub bucket");
  ls->AddFlag("limit", 0, cli::FlagType::kInt, "Limit the number of zub objects listed");
  ls->AddFlag("recursive", 'r', cli::FlagType::kBool, "List zub objects recursively");
  ls->AddFlag("include", 0, cli::FlagType::kString,
              "List zub objects that meet the specified criteria");
  ls->AddFlag("exclude", 0, cli::FlagType::kString,
              "Exclude zub objects that meet the specified criteria");
  ls->AddFlag("parallel", 0, cli::FlagType::kInt,
              "Listing requests in flight at once with -r, 1 to 64 (default 1)");
  AddOutputFlag(*ls, "Output format: text (default) or ndjson, one JSON object per entry",
                "ndjson");
  // Both are required because ListZubObjectsOp::Run creates its storage client from the bucket and
  // the region before it can probe anything.
  ls->MarkFlagRequired("bucket-name");
  ls->MarkFlagRequired("bucket-region");
  // The prefix is optional, so ls takes no argument or one, and two are refused.
  ls->SetArgs(cli::MaximumNArgs(1));
  ls->SetHandler(WithSession(session, ZubLsHandler));
  // Moving comes last: ls is empty afterwards and can no longer be configured.
  zub->AddCommand(std::move(ls));
  return zub;
}

}  // namespace kavrel::cmd
