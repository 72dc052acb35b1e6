// kavrel-emulator: the local cloud API emulator as a process, for manual runs
// and scripts. Usage:
//   kavrel-emulator [--api-port N] [--keys FILE | --key SECRETID:SECRETKEY[:TOKEN]]...
//                   [--zub-port N] [--zub-domain D] [--data-dir DIR] [--zub-admin]
//                   [--bucket NAME[@REGION][:pns]]... [--filesystem ID]... [--task-pause MS]
//                   [--synthetic-bucket NAME:COUNT[:TEMPLATE]]... [--discard-data]
// Prints "listening on 127.0.0.1:PORT" and then "zub listening on
// 127.0.0.1:PORT" once both listeners accept connections, then the
// configuration and environment lines that point kavrel-cli at it, and runs
// until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/regular_file.h"

namespace {

// Key files hold a few lines.
constexpr std::size_t kMaxKeyFileBytes = 1u << 20;

constexpr const char* kUsage =
    "usage: kavrel-emulator [--port N] [--keys FILE] [--key SECRETID:SECRETKEY[:TOKEN]]...\n"
    "  --api-port N, --port N  port of the cloud API on 127.0.0.1 (default 0: any\n"
    "              free port, printed on start)\n"
    "  --keys FILE access keys, one SECRETID:SECRETKEY[:TOKEN] per line ('#' comments);\n"
    "              a regular file of at most 1 MiB\n"
    "  --key SPEC  one access key; may be repeated (prefer --keys: arguments are\n"
    "              visible to other users of the machine)\n"
    "  --task ID[:S,S,...]  a task that exists from the start, with the states its\n"
    "              status queries report in turn (default 0,1,2; the last repeats)\n"
    "  --zub-port N  port of the object storage listener (default 0: any free port)\n"
    "  --zub-domain D  storage domain of the bucket hosts (default localhost):\n"
    "              <bucket>.zub.<region>.D:PORT\n"
    "  --data-dir DIR  keep buckets, objects, tasks and file systems in DIR\n"
    "              (default: in memory, and tasks only follow scripted states);\n"
    "              one emulator per DIR (it is locked while the emulator runs)\n"
    "  --bucket NAME[@REGION][:pns]  a bucket that exists from the start, in\n"
    "              REGION (default ap-guangzhou); may be repeated\n"
    "  --synthetic-bucket NAME:COUNT[:TEMPLATE]  a read-only bucket of COUNT empty\n"
    "              objects whose keys are made on demand: TEMPLATE with its run of\n"
    "              '#' replaced by the number, zero-padded to that many digits\n"
    "              (default k followed by as many '#' as COUNT-1 has digits)\n"
    "  --discard-data  keep no object bytes, only size, ETag and CRC-64 (GET of an\n"
    "              object answers 501); for uploads of many gigabytes; not with\n"
    "              --data-dir\n"
    "  --zub-admin  serve the unauthenticated control endpoints under /_emulator/\n"
    "              on the host <zub-domain>:PORT (faults, requests, connections, buckets)\n"
    "  --filesystem ID  a file system (directory DIR/ID) for data-flow tasks;\n"
    "              may be repeated; needs --data-dir\n"
    "  --task-pause MS  wait after each file a task moves (default 500)\n"
    "Without keys and with --data-dir, a key pair is generated once and kept in\n"
    "DIR/keys; without either, the documented demo key pair is used.\n";

std::string YamlQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The key kept in DIR/keys, generated (mode 0600) when missing.
kavrel::platform::Result<kavrel::emulator::Key> DataDirKey(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / "keys").string();
  KAVREL_ASSIGN_OR_RETURN(
      auto text, kavrel::emulator::internal::ReadRegularFileIfPresent(path, kMaxKeyFileBytes));
  if (text) {
    KAVREL_ASSIGN_OR_RETURN(auto keys, kavrel::emulator::ParseKeyFile(*text));
    if (keys.empty()) return kavrel::platform::Error(path + " holds no key");
    return keys.front();
  }
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[40];
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    return kavrel::platform::Error("cannot read /dev/urandom");
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  kavrel::emulator::Key key;
  key.secret_id = "AKIDEMU";
  for (int i = 0; i < 12; ++i) key.secret_id.push_back(kAlphabet[bytes[i] % 62]);
  for (int i = 12; i < 40; ++i) key.secret_key.push_back(kAlphabet[bytes[i] % 62]);
  const std::string tmp = path + ".tmp";
  const mode_t old = ::umask(077);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << key.secret_id << ":" << key.secret_key << "\n";
    out.flush();
    if (!out) {
      ::umask(old);
      return kavrel::platform::Error("cannot write " + tmp);
    }
  }
  ::umask(old);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return kavrel::platform::Error("cannot write " + path + ": " + ec.message());
  return key;
}

// "NAME:COUNT[:TEMPLATE]" of --synthetic-bucket.
kavrel::platform::Result<std::pair<std::string, kavrel::emulator::ZubSyntheticKeys>> ParseSynthetic(
    const std::string& spec) {
  const auto bad = [&](const std::string& why) {
    return kavrel::platform::Error("invalid --synthetic-bucket " + spec + ": " + why);
  };
  const auto colon = spec.find(':');
  if (colon == std::string::npos || colon == 0) return bad("NAME:COUNT[:TEMPLATE] expected");
  const auto colon2 = spec.find(':', colon + 1);
  const std::string count_text =
      spec.substr(colon + 1, colon2 == std::string::npos ? std::string::npos : colon2 - colon - 1);
  kavrel::emulator::ZubSyntheticKeys keys;
  auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), keys.count);
  if (count_text.empty() || ec != std::errc() || end != count_text.data() + count_text.size()) {
    return bad("COUNT must be a number");
  }
  std::string tmpl;
  if (colon2 == std::string::npos) {
    const std::size_t digits = std::to_string(keys.count > 0 ? keys.count - 1 : 0).size();
    tmpl = "k" + std::string(digits, '#');
  } else {
    tmpl = spec.substr(colon2 + 1);
  }
  const auto first = tmpl.find('#');
  if (first == std::string::npos) return bad("TEMPLATE needs a run of '#'");
  const auto last = tmpl.find_first_not_of('#', first);
  const std::size_t width = (last == std::string::npos ? tmpl.size() : last) - first;
  if (last != std::string::npos && tmpl.find('#', last) != std::string::npos) {
    return bad("TEMPLATE may hold only one run of '#'");
  }
  keys.before = tmpl.substr(0, first);
  keys.width = static_cast<int>(std::min<std::size_t>(width, 99));
  keys.after = last == std::string::npos ? std::string() : tmpl.substr(last);
  return std::make_pair(spec.substr(0, colon), std::move(keys));
}

// "NAME[@REGION][:pns]" of --bucket.
struct BucketSpec {
  std::string name;
  std::string region = std::string(kavrel::emulator::kZubDefaultRegion);
  bool pns = false;
};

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
  std::vector<BucketSpec> buckets;
  std::vector<std::pair<std::string, kavrel::emulator::ZubSyntheticKeys>> synthetic;
  std::vector<std::string> filesystems;
  options.task_pause = std::chrono::milliseconds(500);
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
    } else if (arg == "--port" || arg == "--api-port" || arg == "--zub-port") {
      const char* v = value(arg);
      if (v == nullptr) return Fail(std::string(arg) + " needs a value");
      auto port = parse_port(v);
      if (!port) return Fail("invalid port: " + std::string(v));
      (arg == "--zub-port" ? options.zub_port : options.port) = *port;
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
      if (v == nullptr) return Fail("--bucket needs NAME[@REGION][:pns]");
      std::string spec(v);
      BucketSpec bucket;
      if (spec.size() > 4 && spec.substr(spec.size() - 4) == ":pns") {
        bucket.pns = true;
        spec.resize(spec.size() - 4);
      }
      if (const auto at = spec.find('@'); at != std::string::npos) {
        bucket.region = spec.substr(at + 1);
        spec.resize(at);
      }
      bucket.name = std::move(spec);
      buckets.push_back(std::move(bucket));
    } else if (arg == "--synthetic-bucket") {
      const char* v = value(arg);
      if (v == nullptr) return Fail("--synthetic-bucket needs NAME:COUNT[:TEMPLATE]");
      auto parsed = ParseSynthetic(v);
      if (!parsed) return Fail(parsed.error().Message());
      synthetic.push_back(std::move(*parsed));
    } else if (arg == "--discard-data") {
      options.zub_discard_data = true;
    } else if (arg == "--filesystem") {
      const char* v = value(arg);
      if (v == nullptr || *v == '\0') return Fail("--filesystem needs an id");
      filesystems.emplace_back(v);
    } else if (arg == "--task-pause") {
      const char* v = value(arg);
      unsigned ms = 0;
      const std::string_view text = v == nullptr ? "" : v;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms > 60000) {
        return Fail("--task-pause needs milliseconds (0 to 60000)");
      }
      options.task_pause = std::chrono::milliseconds(ms);
    } else if (arg == "--keys") {
      const char* v = value(arg);
      if (v == nullptr) return Fail("--keys needs a file");
      auto text = kavrel::emulator::internal::ReadRegularFile(v, kMaxKeyFileBytes);
      if (!text) return Fail("cannot read key file: " + text.error().Message());
      auto keys = kavrel::emulator::ParseKeyFile(*text);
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
  if (!filesystems.empty() && options.data_dir.empty()) return Fail("--filesystem needs --data-dir");
  if (options.zub_discard_data && !options.data_dir.empty()) {
    return Fail("--discard-data cannot be used with --data-dir");
  }
  bool shown_key = !demo;
  if (!options.data_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.data_dir, ec);
    const std::string probe = (std::filesystem::path(options.data_dir) / ".probe").string();
    std::ofstream(probe) << "";
    if (ec || !std::filesystem::exists(probe)) {
      return Fail("data directory " + options.data_dir + " is not usable" +
                  (ec ? ": " + ec.message() : std::string()));
    }
    std::filesystem::remove(probe, ec);
    // Locked before DIR/keys is read or made, so two emulators never share it.
    auto lock = kavrel::emulator::DataDirLock::Acquire(options.data_dir);
    if (!lock) {
      std::cerr << "kavrel-emulator: " << lock.error().Message() << "\n";
      return 2;
    }
    options.data_dir_lock = std::move(*lock);
    if (demo) {
      auto key = DataDirKey(options.data_dir);
      if (!key) return Fail(key.error().Message());
      options.keys.push_back(std::move(*key));
      demo = false;
      shown_key = true;
    }
  }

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
    return 2;
  }
  for (const auto& [id, states] : tasks) emulator.SetTaskStates(id, states);
  for (const auto& bucket : buckets) {
    if (auto status = emulator.CreateBucket(bucket.name, bucket.pns, bucket.region); !status) {
      emulator.Stop();
      return Fail(status.error().Message());
    }
  }
  for (const auto& [name, keys] : synthetic) {
    if (auto status = emulator.CreateSyntheticBucket(name, keys); !status) {
      emulator.Stop();
      return Fail(status.error().Message());
    }
  }
  for (const auto& id : filesystems) {
    if (auto status = emulator.CreateFileSystem(id); !status) {
      emulator.Stop();
      return Fail(status.error().Message());
    }
  }
  if (demo) {
    std::cerr << "kavrel-emulator: no keys given, accepting the demo key "
              << kavrel::emulator::kDemoSecretId << "\n";
  }
  std::cout << "listening on " << emulator.endpoint() << "\n"
            << "zub listening on 127.0.0.1:" << emulator.zub_port() << "\n";
  const auto key = emulator.keys().front();
  std::cout << "\n# kavrel-cli configuration file (e.g. ~/.kavrel.yaml, mode 0600):\n"
            << "kavrel:\n    base:\n"
            << "        secretid: " << YamlQuote(key.secret_id) << "\n"
            << "        secretkey: "
            << (shown_key || demo ? YamlQuote(key.secret_key) : std::string("\"<your secret key>\""))
            << "\n"
            << "        sessiontoken: " << YamlQuote(key.token) << "\n"
            << "        scheme: http\n"
            << "        endpoint: " << emulator.endpoint() << "\n"
            << "# environment:\n"
            << "export KAVREL_ZUB_DOMAIN=" << emulator.zub_domain() << "\n"
            << "export KAVREL_ZUB_SCHEME=http" << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  emulator.Stop();
  return 0;
}
