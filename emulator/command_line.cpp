/*
 * Keeps the emulator's flags in one static table and builds the parser's command from it, so the
 * flags the parser accepts and the list that EmulatorFlags hands out cannot drift apart. The table
 * holds only names, types and help texts; values are interpreted by whoever reads the parsed
 * command.
 */
#include "emulator/command_line.h"

namespace kavrel::emulator {
namespace {

// What `--help` shows above the generated list of flags.
constexpr const char* kLongHelp =
    "kavrel-emulator: a local stand-in for the cloud API and the object storage\n"
    "service, listening on 127.0.0.1.\n"
    "Without keys and with --data-dir, a key pair is generated once and kept in\n"
    "DIR/keys; without either, the documented demo key pair is used.";

// The defaults and limits named in these texts are plain words that set nothing, so a changed
// default must be edited here as well as where it is applied. Numbers and durations are declared
// as strings and need their own parsing and range checks later. As an example of the
// synthetic-bucket rule, a COUNT of 1000 makes COUNT-1 equal 999, which has three digits, so the
// default template is k###.
constexpr EmulatorFlag kFlags[] = {
    {"api-port", cli::FlagType::kString,
     "N: port of the cloud API on 127.0.0.1 (default 0: any free port, printed on start)"},
    {"port", cli::FlagType::kString, "N: the same as --api-port"},
    {"keys", cli::FlagType::kStringList,
     "FILE: access keys, one SECRETID:SECRETKEY[:TOKEN] per line ('#' comments); a regular "
     "file of at most 1 MiB"},
    {"key", cli::FlagType::kStringList,
     "SECRETID:SECRETKEY[:TOKEN]: one access key; may be repeated (prefer --keys: arguments "
     "are visible to other users of the machine)"},
    {"task", cli::FlagType::kStringList,
     "ID[:S,S,...]: a task that exists from the start, with the states its status queries "
     "report in turn (default 0,1,2; the last repeats); may be repeated"},
    {"zub-port", cli::FlagType::kString,
     "N: port of the object storage listener (default 0: any free port)"},
    {"zub-domain", cli::FlagType::kString,
     "D: storage domain of the bucket hosts (default localhost): <bucket>.zub.<region>.D:PORT"},
    {"data-dir", cli::FlagType::kString,
     "DIR: keep buckets, objects, tasks and file systems in DIR (default: in memory, and "
     "tasks only follow scripted states); one emulator per DIR (it is locked while the "
     "emulator runs)"},
    {"bucket", cli::FlagType::kStringList,
     "NAME[@REGION][:pns]: a bucket that exists from the start, in REGION (default "
     "ap-guangzhou); may be repeated"},
    {"synthetic-bucket", cli::FlagType::kStringList,
     "NAME:COUNT[:TEMPLATE]: a read-only bucket of COUNT empty objects whose keys are made on "
     "demand: TEMPLATE with its run of '#' replaced by the number, zero-padded to that many "
     "digits (default k followed by as many '#' as COUNT-1 has digits); may be repeated"},
    {"discard-data", cli::FlagType::kBool,
     "keep no object bytes, only size, ETag and CRC-64 (GET of an object answers 501); for "
     "uploads of many gigabytes; not with --data-dir"},
    {"zub-admin", cli::FlagType::kBool,
     "serve the unauthenticated control endpoints under /_emulator/ on the host "
     "<zub-domain>:PORT (faults, requests, connections, in-flight counts, buckets)"},
    {"filesystem", cli::FlagType::kStringList,
     "ID: a file system (directory DIR/ID) for data-flow tasks; may be repeated; needs "
     "--data-dir"},
    {"task-pause", cli::FlagType::kString, "MS: wait after each file a task moves (default 500)"},
    {"latency", cli::FlagType::kString,
     "DURATION: start every reply of both listeners this long after its request arrived, as a "
     "network round trip would (e.g. 20ms or 1s; default 0, at most 10m)"},
};

}  // namespace

// The span views the static table, so it stays valid for the whole run and the caller frees
// nothing.
std::span<const EmulatorFlag> EmulatorFlags() { return kFlags; }

// Each call builds a fresh command that the caller owns.
std::unique_ptr<cli::Command> NewEmulatorCommand() {
  // The short text names the program on its manual page; --help shows the
  // long one.
  auto command = std::make_unique<cli::Command>(
      "kavrel-emulator", "local stand-in for the cloud API and the object storage service",
      kLongHelp);
  // Flags are added in table order, so moving an entry in kFlags also moves it in the parser.
  for (const EmulatorFlag& f : kFlags) command->AddFlag(f.name, 0, f.type, f.usage);
  return command;
}

}  // namespace kavrel::emulator
