// Listing throughput and memory of `zub ls -r`, measured against a baseline
// in the same run:
//   - time: the CLI listing 1,000,000 keys (1,000 pages) from the storage
//     emulator to /dev/null, against one curl process fetching the same 1,000
//     signed pages over one kept-alive connection (curl -K);
//   - memory: the CLI's peak RSS for 1,000,000 keys against 100,000 keys.
// Only ratios are meaningful; absolute figures depend on the machine.
//
//   list_bench [--cli PATH] [--curl PATH] [--keys N] [--rounds R]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "zub/auth.h"

namespace {

namespace fs = std::filesystem;
using kavrel::emulator::Emulator;

struct RunResult {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Runs argv with stdout and stderr on /dev/null, in `cwd`, with `env` added.
RunResult Run(const std::vector<std::string>& argv, const fs::path& cwd,
              const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.rfind("http_proxy=", 0) == 0 || kv.rfind("HTTP_PROXY=", 0) == 0 ||
        kv.rfind("all_proxy=", 0) == 0 || kv.rfind("ALL_PROXY=", 0) == 0) {
      continue;
    }
    envs.push_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> a, e;
    for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    execvpe(a[0], a.data(), e.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  RunResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_kib = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Key(std::size_t i) {
  char key[32];
  std::snprintf(key, sizeof key, "dir/sub/k%07zu.dat", i);
  return key;
}

// A curl config that fetches every page of a recursive listing of `count`
// keys, each request signed as the CLI signs it.
std::string CurlConfig(const Emulator& emu, const std::string& bucket, std::size_t count,
                       const kavrel::emulator::Key& key) {
  std::string cfg;
  const std::string host = emu.ZubHost(bucket);
  for (std::size_t page = 0; page * 1000 < count; ++page) {
    std::string url = "http://" + host + "/?encoding-type=url";
    if (page > 0) {
      std::string marker = Key(page * 1000 - 1);
      std::string escaped;
      for (char c : marker) escaped += (c == '/') ? std::string("%2F") : std::string(1, c);
      url += "&marker=" + escaped;
    }
    url += "&max-keys=1000";
    kavrel::platform::HttpRequest req;
    req.method = "GET";
    req.url = url;
    auto st = kavrel::zub::AddAuthorizationHeader(
        key.secret_id, key.secret_key, "", req,
        kavrel::zub::NewAuthTime(std::chrono::seconds(3600), std::chrono::system_clock::now()));
    if (!st.ok()) {
      std::fprintf(stderr, "signing failed: %s\n", st.error().Message().c_str());
      std::exit(2);
    }
    if (page > 0) cfg += "next\n";
    cfg += "url = \"" + url + "\"\n";
    cfg += "header = \"Authorization: " + req.headers.Value("Authorization") + "\"\n";
    cfg += "output = \"/dev/null\"\n";
    cfg += "silent\n";
  }
  return cfg;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cli = KAVREL_CLI_PATH;
  std::string curl = "curl";
  std::size_t keys = 1000000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--cli") cli = argv[i + 1];
    if (a == "--curl") curl = argv[i + 1];
    if (a == "--keys") keys = std::stoul(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  const std::size_t small = keys / 10;

  Emulator emu;
  if (!emu.Start().ok()) return 2;
  for (auto [bucket, count] : {std::pair{"big-1250000", keys}, std::pair{"small-1250000", small}}) {
    if (!emu.CreateBucket(bucket).ok()) return 2;
    if (!emu.AddObjects(bucket, count, [](std::size_t i) {
              return kavrel::emulator::ZubObjectSpec{Key(i), ""};
            }).ok()) {
      return 2;
    }
  }

  char tmpl[] = "/tmp/kavrel-list-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "home");
  std::ofstream(dir / "cfg.yaml") << emu.CliConfigYaml();
  const std::vector<std::string> env = {"HOME=" + (dir / "home").string(),
                                        "KAVREL_ZUB_DOMAIN=" + emu.zub_domain(),
                                        "KAVREL_ZUB_SCHEME=http"};
  auto ls = [&](const std::string& bucket) {
    return Run({cli, "zub", "ls", "-r", "--bucket-name", bucket, "--bucket-region",
                std::string(kavrel::emulator::kZubDefaultRegion), "-c", (dir / "cfg.yaml").string()},
               dir, env);
  };
  std::ofstream(dir / "curl.cfg") << CurlConfig(emu, "big-1250000", keys, emu.keys().front());

  double best_cli = 1e9, best_curl = 1e9;
  long rss_big = 0, rss_small = 0;
  for (int r = 0; r < rounds; ++r) {
    emu.ClearZubRequests();
    RunResult c = ls("big-1250000");
    if (c.status != 0) {
      std::fprintf(stderr, "zub ls failed with status %d\n", c.status);
      return 1;
    }
    best_cli = std::min(best_cli, c.seconds);
    rss_big = std::max(rss_big, c.max_rss_kib);
    RunResult b = Run({curl, "-K", (dir / "curl.cfg").string()}, dir, {});
    if (b.status != 0) {
      std::fprintf(stderr, "curl failed with status %d\n", b.status);
      return 1;
    }
    best_curl = std::min(best_curl, b.seconds);
    RunResult s = ls("small-1250000");
    rss_small = std::max(rss_small, s.max_rss_kib);
  }
  std::size_t refused = 0;
  for (const auto& req : emu.ZubRequests()) refused += req.status != 200;

  std::printf("keys: %zu (%zu pages), rounds: %d, best of rounds\n", keys, (keys + 999) / 1000,
              rounds);
  std::printf("zub ls -r to /dev/null:      %8.3f s\n", best_cli);
  std::printf("curl -K, same pages:         %8.3f s\n", best_curl);
  std::printf("time ratio cli/curl:         %8.2f\n", best_cli / best_curl);
  std::printf("peak RSS, %7zu keys:       %8.1f MiB\n", small, rss_small / 1024.0);
  std::printf("peak RSS, %7zu keys:       %8.1f MiB\n", keys, rss_big / 1024.0);
  std::printf("RSS ratio big/small:         %8.2f\n", double(rss_big) / double(rss_small));
  std::printf("refused requests (last round): %zu\n", refused);
  fs::remove_all(dir);
  return 0;
}
