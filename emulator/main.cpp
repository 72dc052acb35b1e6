// kavrel-emulator: the local cloud API emulator as a process, for manual runs
// and scripts. Usage:
//   kavrel-emulator [--port N] [--keys FILE | --key SECRETID:SECRETKEY[:TOKEN]]...
//                   [--zub-port N] [--zub-domain D] [--data-dir DIR] [--zub-admin]
//                   [--bucket NAME[:pns]]...
// Prints "listening on 127.0.0.1:PORT" and then "zub listening on
// 127.0.0.1:PORT" once both listeners accept connections, and runs until
// SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/emulator.h"

namespace {

constexpr const char* kUsage =
    "usage: kavrel-emulator [--port N] [--keys FILE] [--key SECRETID:SECRETKEY[:TOKEN]]...\n"
    "  --port N    port on 127.0.0.1 (default 0: any free port, printed on start)\n"
    "  --keys FILE access keys, one SECRETID:SECRETKEY[:TOKEN] per line ('#' comments)\n"
    "  --key SPEC  one access key; may be repeated (prefer --keys: arguments are\n"
    "              visible to other users of the machine)\n"
    "  --task ID[:S,S,...]  a task that exists from the start, with the states its\n"
    "              status queries report in turn (default 0,1,2; the last repeats)\n"
    "  --zub-port N  port of the object storage listener (default 0: any free port)\n"
    "  --zub-domain D  storage domain of the bucket hosts (default localhost):\n"
    "              <bucket>.zub.<region>.D:PORT\n"
    "  --data-dir DIR  keep buckets and objects in DIR (default: in memory)\n"
    "  --bucket NAME[:pns]  a bucket that exists from the start; may be repeated\n"
    "  --zub-admin  serve the unauthenticated control endpoints under /_emulator/\n"
    "              on the host <zub-domain>:PORT (faults, requests, connections, buckets)\n"
    "Without keys the documented demo key pair is used.\n";

int Fail(const std::string& message) {
  std::cerr << "kavrel-emulator: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using kavrel::emulator::Key;
  kavrel::emulator::Options options;
  bool demo = true;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> tasks;
  std::vector<std::pair<std::string, bool>> buckets;
  auto parse_port = [](std::string_view text) -> std::optional<std::uint16_t> {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--port" || arg == "--zub-port") {
      const char* v = value(arg);
      if (v == nullptr) return Fail(std::string(arg) + " needs a value");
      auto port = parse_port(v);
      if (!port) return Fail("invalid port: " + std::string(v));
      (arg == "--port" ? options.port : options.zub_port) = *port;
    } else if (arg == "--zub-domain") {
      const char* v = value(arg);
      if (v == nullptr || *v == '\0') return Fail("--zub-domain needs a domain");
      options.zub_domain = v;
    } else if (arg == "--zub-admin") {
      options.zub_admin = true;
    } else if (arg == "--data-dir") {
      const char* v = value(arg);
      if (v == nullptr || *v == '\0') return Fail("--data-dir needs a directory");
      options.data_dir = v;
    } else if (arg == "--bucket") {
      const char* v = value(arg);
      if (v == nullptr) return Fail("--bucket needs NAME[:pns]");
      std::string spec(v);
      bool pns = false;
      if (spec.size() > 4 && spec.substr(spec.size() - 4) == ":pns") {
        pns = true;
        spec.resize(spec.size() - 4);
      }
      buckets.emplace_back(std::move(spec), pns);
    } else if (arg == "--keys") {
      const char* v = value(arg);
      if (v == nullptr) return Fail("--keys needs a file");
      std::ifstream in(v, std::ios::binary);
      if (!in) return Fail(std::string("cannot read key file ") + v);
      std::stringstream text;
      text << in.rdbuf();
      auto keys = kavrel::emulator::ParseKeyFile(text.str());
      if (!keys) return Fail(std::string(v) + ": " + keys.error().Message());
      for (auto& k : *keys) options.keys.push_back(std::move(k));
      demo = false;
    } else if (arg == "--key") {
      const char* v = value(arg);
      if (v == nullptr) return Fail("--key needs SECRETID:SECRETKEY[:TOKEN]");
      auto key = kavrel::emulator::ParseKeySpec(v);
      if (!key) return Fail(key.error().Message());
      options.keys.push_back(std::move(*key));
      demo = false;
    } else if (arg == "--task") {
      const char* v = value(arg);
      if (v == nullptr) return Fail("--task needs ID[:S,S,...]");
      const std::string spec(v);
      const auto colon = spec.find(':');
      std::vector<std::int64_t> states;
      if (colon == std::string::npos) {
        states = {0, 1, 2};
      } else {
        std::stringstream list(spec.substr(colon + 1));
        std::string item;
        while (std::getline(list, item, ',')) {
          std::int64_t state = 0;
          auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), state);
          if (ec != std::errc() || end != item.data() + item.size()) {
            return Fail("invalid task state: " + item);
          }
          states.push_back(state);
        }
      }
      if (spec.substr(0, colon).empty() || states.empty()) return Fail("invalid task: " + spec);
      tasks.emplace_back(spec.substr(0, colon), std::move(states));
    } else {
      return Fail("unknown argument: " + std::string(arg));
    }
  }
  if (!demo && options.keys.empty()) return Fail("the key file holds no key");

  // Block the stop signals before any thread starts, so every thread inherits
  // the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kavrel::emulator::Emulator emulator(std::move(options));
  if (auto status = emulator.Start(); !status) {
    std::cerr << "kavrel-emulator: " << status.error().Message() << "\n";
    return 1;
  }
  for (const auto& [id, states] : tasks) emulator.SetTaskStates(id, states);
  for (const auto& [name, pns] : buckets) {
    if (auto status = emulator.CreateBucket(name, pns); !status) {
      emulator.Stop();
      return Fail(status.error().Message());
    }
  }
  if (demo) {
    std::cerr << "kavrel-emulator: no keys given, accepting the demo key "
              << kavrel::emulator::kDemoSecretId << "\n";
  }
  std::cout << "listening on " << emulator.endpoint() << "\n"
            << "zub listening on 127.0.0.1:" << emulator.zub_port() << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  emulator.Stop();
  return 0;
}
