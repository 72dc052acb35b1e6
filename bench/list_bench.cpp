// Listing throughput and memory of `zub ls -r`, measured against a baseline
// in the same run:
//   - time: the CLI listing 1,000,000 keys (1,000 pages) from the storage
//     emulator to /dev/null, against one curl process fetching the same 1,000
//     signed pages over one kept-alive connection (curl -K);
//   - memory: the CLI's peak RSS for 1,000,000 keys against 100,000 keys.
// With --pns the bucket is hierarchical (PNS) and holds 100,000 keys in a
// tree of depth 5 (four directory levels of ten, ten files in each leaf
// directory); the CLI then lists it level by level with delimiter "/", one
// request per page of every directory. The baseline is one curl process
// fetching the same listing requests (recorded from a first, untimed CLI run
// and signed anew) over one kept-alive connection; memory compares the tree
// against one of the same depth with a tenth of the keys.
// With --synthetic (flat mode) the emulator makes the keys of both buckets
// on demand instead of storing them, so ten million keys cost it no memory
// and no fill time; the CLI sees the same pages either way.
// With --ndjson (flat mode) each round also lists the 1,000,000 keys with
// `--output ndjson`, and the time and peak RSS are set beside the text
// listing's.
// With --latency MS the emulator starts every reply MS milliseconds after its
// request arrived, as a network round trip would; the curl baseline is then
// the serial floor (pages or requests times the round trip).
// Only ratios are meaningful; absolute figures depend on the machine.
//
// With --parallel N[,N...] one walk at a dialled-in round-trip time
// (--latency MS, 20 by default) is timed serially and with each N, in a PNS
// tree of depth 5 (--shape tree: ten per level, 100,000 keys; tree6: six per
// level, 7,776 keys) or 1,000,000 flat keys under 100 top-level prefixes
// (--shape flat); the outputs must be identical, and the baseline is one curl
// fetching the serial walk's requests over one kept-alive connection at the
// same latency (--no-curl computes it as requests x latency instead).
//
//   list_bench [--pns] [--synthetic] [--ndjson] [--cli PATH] [--curl PATH] [--keys N] [--rounds R]
//              [--latency MS]
//   list_bench --parallel N[,N...] [--shape tree|tree6|flat] [--latency MS] [--keys N] [--no-curl]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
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

// Runs argv with stdout on `out_path` (/dev/null by default) and stderr on
// /dev/null, in `cwd`, with `env` added.
RunResult Run(const std::vector<std::string>& argv, const fs::path& cwd,
              const std::vector<std::string>& env, const std::string& out_path = "/dev/null") {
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
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out < 0 ? null : out, 1);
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
  // The peak RSS of the program itself: the rusage figure would also count
  // the pages of this process that the child held between fork and exec,
  // so the child's own high-water mark is sampled until it exits.
  RunResult r;
  int status = 0;
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  for (;;) {
    std::ifstream comm(proc + "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.empty() && name != "list_bench") {
      std::ifstream st(proc + "status");
      for (std::string line; std::getline(st, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
          r.max_rss_kib = std::max(r.max_rss_kib, std::stol(line.substr(6)));
      }
    }
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    usleep(2000);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Keys "dir/sub/k0000000.dat" on: seven digits, more when the count needs
// them, so that every key of a bucket has the same width and keys sort as
// their numbers.
int KeyWidth(std::size_t count) {
  return std::max<int>(7, static_cast<int>(std::to_string(count > 0 ? count - 1 : 0).size()));
}

std::string Key(std::size_t i, int width) {
  char key[48];
  std::snprintf(key, sizeof key, "dir/sub/k%0*zu.dat", width, i);
  return key;
}

// The resident set of this process (the emulator's store lives here).
double SelfRssMiB() {
  std::ifstream st("/proc/self/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A scratch directory with a HOME and a configuration pointing the CLI at
// the emulator, in which `zub ls -r` runs.
struct CliWorkspace {
  fs::path dir;
  std::string cli;
  std::vector<std::string> env;

  static std::optional<CliWorkspace> Make(const Emulator& emu, const std::string& cli) {
    char tmpl[] = "/tmp/kavrel-list-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::nullopt;
    CliWorkspace w{tmpl,
                   cli,
                   {"HOME=" + (fs::path(tmpl) / "home").string(),
                    "KAVREL_ZUB_DOMAIN=" + emu.zub_domain(), "KAVREL_ZUB_SCHEME=http"}};
    fs::create_directories(w.dir / "home");
    std::ofstream(w.dir / "cfg.yaml") << emu.CliConfigYaml();
    return w;
  }

  RunResult Ls(const std::string& bucket, bool ndjson = false) const {
    std::vector<std::string> argv{cli,
                                  "zub",
                                  "ls",
                                  "-r",
                                  "--bucket-name",
                                  bucket,
                                  "--bucket-region",
                                  std::string(kavrel::emulator::kZubDefaultRegion),
                                  "-c",
                                  (dir / "cfg.yaml").string()};
    if (ndjson) argv.insert(argv.end(), {"--output", "ndjson"});
    return Run(argv, dir, env);
  }
};

// A curl config that fetches every page of a recursive listing of `count`
// keys, each request signed as the CLI signs it.
std::string CurlConfig(const Emulator& emu, const std::string& bucket, std::size_t count,
                       const kavrel::emulator::Key& key) {
  std::string cfg;
  const std::string host = emu.ZubHost(bucket);
  for (std::size_t page = 0; page * 1000 < count; ++page) {
    std::string url = "http://" + host + "/?encoding-type=url";
    if (page > 0) {
      std::string marker = Key(page * 1000 - 1, KeyWidth(count));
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

// The flat mode.
static int RunFlat(int argc, char** argv) {
  std::string cli = KAVREL_CLI_PATH;
  std::string curl = "curl";
  std::size_t keys = 1000000;
  int rounds = 3;
  bool synthetic = false;
  bool ndjson = false;
  std::chrono::milliseconds latency{0};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--synthetic") {
      synthetic = true;
      continue;
    }
    if (a == "--ndjson") {
      ndjson = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (a == "--cli") cli = argv[i + 1];
    if (a == "--curl") curl = argv[i + 1];
    if (a == "--keys") keys = std::stoul(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (a == "--latency") latency = std::chrono::milliseconds(std::stoi(argv[i + 1]));
    ++i;
  }
  const std::size_t small = keys / 10;

  kavrel::emulator::Options options;
  options.latency = latency;
  Emulator emu(options);
  if (!emu.Start().ok()) return 2;
  const auto fill_start = std::chrono::steady_clock::now();
  for (auto [bucket, count] : {std::pair{"big-1250000", keys}, std::pair{"small-1250000", small}}) {
    const int width = KeyWidth(count);
    if (synthetic) {
      if (!emu.CreateSyntheticBucket(bucket, {"dir/sub/k", width, ".dat", count}).ok()) return 2;
      continue;
    }
    if (!emu.CreateBucket(bucket).ok()) return 2;
    if (!emu.AddObjects(bucket, count,
                        [width](std::size_t i) {
                          return kavrel::emulator::ZubObjectSpec{Key(i, width), ""};
                        })
             .ok()) {
      return 2;
    }
  }
  const double fill_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();
  const double fill_rss = SelfRssMiB();

  auto workspace = CliWorkspace::Make(emu, cli);
  if (!workspace) return 2;
  const fs::path& dir = workspace->dir;
  auto ls = [&](const std::string& bucket) { return workspace->Ls(bucket); };
  std::ofstream(dir / "curl.cfg") << CurlConfig(emu, "big-1250000", keys, emu.keys().front());

  double best_cli = 1e9, best_curl = 1e9, best_small = 1e9, best_ndjson = 1e9;
  long rss_big = 0, rss_small = 0, rss_ndjson = 0;
  std::chrono::nanoseconds server_time{0};
  std::size_t server_pages = 0;
  std::size_t peak_in_flight = 0;
  for (int r = 0; r < rounds; ++r) {
    emu.ClearZubRequests();
    emu.ResetPeakZubRequestsInFlight();
    RunResult c = ls("big-1250000");
    peak_in_flight = std::max(peak_in_flight, emu.PeakZubRequestsInFlight());
    if (c.status != 0) {
      std::fprintf(stderr, "zub ls failed with status %d\n", c.status);
      return 1;
    }
    best_cli = std::min(best_cli, c.seconds);
    rss_big = std::max(rss_big, c.max_rss_kib);
    server_time = {};
    server_pages = 0;
    for (const auto& req : emu.ZubRequests()) {
      if (req.method != "GET") continue;
      server_time += req.handle_time;
      ++server_pages;
    }
    RunResult b = Run({curl, "-K", (dir / "curl.cfg").string()}, dir, {});
    if (b.status != 0) {
      std::fprintf(stderr, "curl failed with status %d\n", b.status);
      return 1;
    }
    best_curl = std::min(best_curl, b.seconds);
    RunResult s = ls("small-1250000");
    if (s.status != 0) {
      std::fprintf(stderr, "zub ls failed with status %d\n", s.status);
      return 1;
    }
    best_small = std::min(best_small, s.seconds);
    rss_small = std::max(rss_small, s.max_rss_kib);
    if (ndjson) {
      RunResult j = workspace->Ls("big-1250000", /*ndjson=*/true);
      if (j.status != 0) {
        std::fprintf(stderr, "zub ls --output ndjson failed with status %d\n", j.status);
        return 1;
      }
      best_ndjson = std::min(best_ndjson, j.seconds);
      rss_ndjson = std::max(rss_ndjson, j.max_rss_kib);
    }
  }
  std::size_t refused = 0;
  for (const auto& req : emu.ZubRequests()) refused += req.status != 200;

  std::printf("keys: %zu (%zu pages), rounds: %d, latency %lld ms, best of rounds\n", keys,
              (keys + 999) / 1000, rounds, static_cast<long long>(latency.count()));
  std::printf("emulator buckets (%s): %.3f s to fill, this process %.1f MiB resident\n",
              synthetic ? "synthetic" : "stored", fill_seconds, fill_rss);
  std::printf("server time per page (last big round): %.3f ms over %zu GETs\n",
              server_pages > 0 ? std::chrono::duration<double, std::milli>(server_time).count() /
                                     static_cast<double>(server_pages)
                               : 0.0,
              server_pages);
  std::printf("zub ls -r to /dev/null:      %8.3f s (at most %zu request(s) in flight)\n",
              best_cli, peak_in_flight);
  std::printf("curl -K, same pages:         %8.3f s\n", best_curl);
  std::printf("time ratio cli/curl:         %8.2f\n", best_cli / best_curl);
  std::printf("zub ls -r, %8zu keys:    %8.3f s\n", small, best_small);
  std::printf("zub ls -r, %8zu keys:    %8.3f s\n", keys, best_cli);
  std::printf("time ratio big/small:        %8.2f (keys %.0fx)\n", best_cli / best_small,
              double(keys) / double(small));
  std::printf("peak RSS, %8zu keys:      %8.1f MiB\n", small, rss_small / 1024.0);
  std::printf("peak RSS, %8zu keys:      %8.1f MiB\n", keys, rss_big / 1024.0);
  std::printf("RSS ratio big/small:         %8.2f\n", double(rss_big) / double(rss_small));
  if (ndjson) {
    std::printf("zub ls -r --output ndjson:   %8.3f s\n", best_ndjson);
    std::printf("time ratio ndjson/text:      %8.2f\n", best_ndjson / best_cli);
    std::printf("peak RSS ndjson, %8zu keys: %6.1f MiB\n", keys, rss_ndjson / 1024.0);
  }
  std::printf("refused requests (last round): %zu\n", refused);
  fs::remove_all(dir);
  return 0;
}

// The PNS mode.
namespace {

// Key `i` of a tree of depth 5: four directory levels of ten (one top-level
// directory per 10,000 keys) and ten files in each leaf directory.
std::string TreeKey(std::size_t i) {
  char key[80];
  std::snprintf(key, sizeof key, "t%zu/a%zu/b%zu/c%zu/k%zu.dat", i / 10000, i / 1000 % 10,
                i / 100 % 10, i / 10 % 10, i % 10);
  return key;
}

// The listing requests a level-by-level walk of the tree of `keys` keys
// sends: one per directory and one for the root (every directory fits in
// one page).
std::size_t TreeListings(std::size_t keys) {
  std::size_t n = 1;
  for (std::size_t per : {10000, 1000, 100, 10}) n += (keys + per - 1) / per;
  return n;
}

bool IsListing(const kavrel::emulator::ZubRecordedRequest& req, const std::string& bucket) {
  return req.method == "GET" && req.bucket == bucket && req.key.empty();
}

// A curl config fetching `targets` (path and query as the CLI sent them)
// from `host`, each request signed as the CLI signs it.
std::string CurlConfigFor(const std::string& host, const std::vector<std::string>& targets,
                          const kavrel::emulator::Key& key) {
  std::string cfg;
  for (const std::string& target : targets) {
    kavrel::platform::HttpRequest req;
    req.method = "GET";
    req.url = "http://" + host + target;
    auto st = kavrel::zub::AddAuthorizationHeader(
        key.secret_id, key.secret_key, "", req,
        kavrel::zub::NewAuthTime(std::chrono::seconds(3600), std::chrono::system_clock::now()));
    if (!st.ok()) {
      std::fprintf(stderr, "signing failed: %s\n", st.error().Message().c_str());
      std::exit(2);
    }
    if (!cfg.empty()) cfg += "next\n";
    cfg += "url = \"" + req.url + "\"\n";
    cfg += "header = \"Authorization: " + req.headers.Value("Authorization") + "\"\n";
    cfg += "output = \"/dev/null\"\n";
    cfg += "silent\n";
  }
  return cfg;
}

int RunPns(const std::string& cli, const std::string& curl, std::size_t keys, int rounds,
           std::chrono::milliseconds latency) {
  const std::size_t small = keys / 10;
  const std::string big_bucket = "pns-big-1250000", small_bucket = "pns-small-1250000";
  kavrel::emulator::Options options;
  options.latency = latency;
  Emulator emu(options);
  if (!emu.Start().ok()) return 2;
  for (auto [bucket, count] : {std::pair{big_bucket, keys}, std::pair{small_bucket, small}}) {
    if (!emu.CreateBucket(bucket, /*pns=*/true).ok()) return 2;
    if (!emu.AddObjects(bucket, count,
                        [](std::size_t i) {
                          return kavrel::emulator::ZubObjectSpec{TreeKey(i), ""};
                        })
             .ok()) {
      return 2;
    }
  }

  auto workspace = CliWorkspace::Make(emu, cli);
  if (!workspace) return 2;
  const fs::path& dir = workspace->dir;
  auto ls = [&](const std::string& bucket) { return workspace->Ls(bucket); };

  // An untimed first run records the listing requests the CLI sends; curl
  // then fetches exactly those.
  emu.ClearZubRequests();
  if (RunResult w = ls(big_bucket); w.status != 0) {
    std::fprintf(stderr, "zub ls failed with status %d\n", w.status);
    return 1;
  }
  std::vector<std::string> targets;
  for (const auto& req : emu.ZubRequests()) {
    if (!IsListing(req, big_bucket)) continue;
    if (req.status != 200) {
      std::fprintf(stderr, "listing request refused (%d %s): %s\n", req.status,
                   req.error_code.c_str(), req.target.c_str());
      return 1;
    }
    targets.push_back(req.target);
  }
  if (targets.size() != TreeListings(keys)) {
    std::fprintf(stderr, "the CLI sent %zu listing requests, the tree has %zu directories\n",
                 targets.size(), TreeListings(keys));
    return 1;
  }
  std::ofstream(dir / "curl.cfg") << CurlConfigFor(emu.ZubHost(big_bucket), targets,
                                                   emu.keys().front());

  double best_cli = 1e9, best_curl = 1e9;
  long rss_big = 0, rss_small = 0;
  std::uint64_t conns_cli = 0, conns_curl = 0;
  std::size_t requests_curl = 0, refused = 0;
  for (int r = 0; r < rounds; ++r) {
    emu.ClearZubRequests();
    std::uint64_t before = emu.ZubConnections();
    RunResult c = ls(big_bucket);
    if (c.status != 0) {
      std::fprintf(stderr, "zub ls failed with status %d\n", c.status);
      return 1;
    }
    conns_cli = emu.ZubConnections() - before;
    best_cli = std::min(best_cli, c.seconds);
    rss_big = std::max(rss_big, c.max_rss_kib);
    refused = 0;
    for (const auto& req : emu.ZubRequests()) refused += req.status != 200;

    emu.ClearZubRequests();
    before = emu.ZubConnections();
    RunResult b = Run({curl, "-K", (dir / "curl.cfg").string()}, dir, {});
    if (b.status != 0) {
      std::fprintf(stderr, "curl failed with status %d\n", b.status);
      return 1;
    }
    conns_curl = emu.ZubConnections() - before;
    best_curl = std::min(best_curl, b.seconds);
    requests_curl = 0;
    for (const auto& req : emu.ZubRequests()) {
      requests_curl += IsListing(req, big_bucket);
      refused += req.status != 200;
    }

    emu.ClearZubRequests();
    RunResult s = ls(small_bucket);
    if (s.status != 0) {
      std::fprintf(stderr, "zub ls failed with status %d\n", s.status);
      return 1;
    }
    rss_small = std::max(rss_small, s.max_rss_kib);
  }

  std::printf(
      "PNS tree of depth 5: %zu keys, %zu listing requests, rounds: %d, latency %lld ms, best of "
      "rounds\n",
      keys, targets.size(), rounds, static_cast<long long>(latency.count()));
  std::printf("zub ls -r to /dev/null:      %8.3f s (%llu connections)\n", best_cli,
              static_cast<unsigned long long>(conns_cli));
  std::printf("curl -K, same requests:      %8.3f s (%llu connections, %zu requests)\n", best_curl,
              static_cast<unsigned long long>(conns_curl), requests_curl);
  std::printf("time ratio cli/curl:         %8.2f\n", best_cli / best_curl);
  std::printf("peak RSS, %7zu keys:       %8.1f MiB\n", small, rss_small / 1024.0);
  std::printf("peak RSS, %7zu keys:       %8.1f MiB\n", keys, rss_big / 1024.0);
  std::printf("RSS ratio big/small:         %8.2f\n", double(rss_big) / double(rss_small));
  std::printf("refused requests (last round): %zu\n", refused);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

// The parallel mode: serial against --parallel N at a dialled-in latency.
namespace {

// Key `i` of a tree of depth 5 with six entries per level: four directory
// levels of six and six files in each leaf directory (6^5 keys, 1,555
// directories with the root).
std::string SixKey(std::size_t i) {
  char key[80];
  std::snprintf(key, sizeof key, "d%zu/e%zu/f%zu/g%zu/k%zu.dat", i / 1296 % 6, i / 216 % 6,
                i / 36 % 6, i / 6 % 6, i % 6);
  return key;
}

// Key `i` of `count` flat keys under 100 top-level prefixes.
std::string SpreadKey(std::size_t i, std::size_t count) {
  char key[80];
  std::snprintf(key, sizeof key, "p%02zu/k%0*zu.dat", i * 100 / std::max<std::size_t>(count, 1),
                KeyWidth(count), i);
  return key;
}

struct ParallelShape {
  std::string name;
  bool pns = true;
  std::size_t keys = 0;
  std::function<std::string(std::size_t)> key;
};

std::optional<ParallelShape> ShapeNamed(const std::string& name, std::size_t keys) {
  if (name == "tree") {
    return ParallelShape{"PNS tree, ten per level", true, keys ? keys : 100000, TreeKey};
  }
  if (name == "tree6") {
    return ParallelShape{"PNS tree, six per level", true, 7776, SixKey};
  }
  if (name == "flat") {
    const std::size_t n = keys ? keys : 1000000;
    return ParallelShape{"flat, 100 top-level prefixes", false, n,
                         [n](std::size_t i) { return SpreadKey(i, n); }};
  }
  return std::nullopt;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ParallelArgs {
  std::string cli = KAVREL_CLI_PATH;
  std::string curl = "curl";
  std::string shape = "tree";
  std::size_t keys = 0;  // 0: the shape's own count
  std::vector<int> parallel;
  int latency_ms = 20;
  bool measure_curl = true;
};

ParallelArgs ParseParallelArgs(const std::vector<std::string>& rest) {
  ParallelArgs args;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--no-curl") {
      args.measure_curl = false;
      continue;
    }
    if (i + 1 >= rest.size()) break;
    const std::string& v = rest[i + 1];
    if (rest[i] == "--cli") args.cli = v;
    if (rest[i] == "--curl") args.curl = v;
    if (rest[i] == "--shape") args.shape = v;
    if (rest[i] == "--keys") args.keys = std::stoul(v);
    if (rest[i] == "--latency") args.latency_ms = std::stoi(v);
    if (rest[i] == "--parallel") {
      for (std::size_t at = 0; at < v.size();) {
        std::size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        args.parallel.push_back(std::stoi(v.substr(at, comma - at)));
        at = comma + 1;
      }
    }
    ++i;
  }
  return args;
}

// The emulator, its bucket and the CLI's workspace of one parallel run.
struct ParallelBench {
  const ParallelArgs& args;
  Emulator& emu;
  const CliWorkspace& workspace;
  std::string bucket;

  // `zub ls -r --parallel N` with its output in `out`.
  RunResult Ls(int parallel, const fs::path& out) const {
    std::vector<std::string> argv{args.cli,
                                  "zub",
                                  "ls",
                                  "-r",
                                  "--bucket-name",
                                  bucket,
                                  "--bucket-region",
                                  std::string(kavrel::emulator::kZubDefaultRegion),
                                  "-c",
                                  (workspace.dir / "cfg.yaml").string(),
                                  "--parallel",
                                  std::to_string(parallel)};
    return Run(argv, workspace.dir, workspace.env, out.string());
  }

  // The serial curl floor: curl fetching `targets` one after another over
  // one kept-alive connection, or requests x latency without curl.
  bool PrintFloor(const std::vector<std::string>& targets) const {
    const double computed = static_cast<double>(targets.size()) * args.latency_ms / 1000.0;
    if (!args.measure_curl) {
      std::printf("serial curl -K floor:        %8.3f s computed (requests x latency)\n", computed);
      return true;
    }
    const fs::path cfg = workspace.dir / "curl.cfg";
    std::ofstream(cfg) << CurlConfigFor(emu.ZubHost(bucket), targets, emu.keys().front());
    const RunResult curl = Run({args.curl, "-K", cfg.string()}, workspace.dir, {});
    if (curl.status != 0) {
      std::fprintf(stderr, "curl failed with status %d\n", curl.status);
      return false;
    }
    std::printf("serial curl -K floor:        %8.3f s measured (requests x latency %.3f s)\n",
                curl.seconds, computed);
    return true;
  }

  // One parallel run set beside the serial one.
  bool PrintParallel(int n, const RunResult& serial, const std::string& expected) const {
    emu.ClearZubRequests();
    emu.ResetPeakZubRequestsInFlight();
    const std::uint64_t connections = emu.ZubConnections();
    const fs::path out = workspace.dir / ("parallel-" + std::to_string(n) + ".out");
    const RunResult r = Ls(n, out);
    if (r.status != 0) {
      std::fprintf(stderr, "zub ls --parallel %d failed with status %d\n", n, r.status);
      return false;
    }
    std::size_t requests = 0, refused = 0;
    for (const auto& req : emu.ZubRequests()) {
      requests += IsListing(req, bucket);
      refused += req.status != 200;
    }
    std::printf(
        "--parallel %-3d              %8.3f s, peak RSS %6.1f MiB, speed-up %6.2fx, "
        "%zu requests (%zu refused), peak in flight %zu, %llu connections, output %s\n",
        n, r.seconds, r.max_rss_kib / 1024.0, serial.seconds / r.seconds, requests, refused,
        emu.PeakZubRequestsInFlight(),
        static_cast<unsigned long long>(emu.ZubConnections() - connections),
        FileText(out) == expected ? "identical" : "DIFFERENT");
    return true;
  }
};

int RunParallel(const std::vector<std::string>& rest) {
  const ParallelArgs args = ParseParallelArgs(rest);
  const auto shape = ShapeNamed(args.shape, args.keys);
  if (!shape || args.parallel.empty()) {
    std::fprintf(stderr,
                 "usage: list_bench --parallel N[,N...] [--shape tree|tree6|flat] "
                 "[--latency MS] [--keys N] [--no-curl]\n");
    return 2;
  }
  kavrel::emulator::Options options;
  options.latency = std::chrono::milliseconds(args.latency_ms);
  Emulator emu(options);
  if (!emu.Start().ok()) return 2;
  const std::string bucket = "par-1250000";
  if (!emu.CreateBucket(bucket, shape->pns).ok()) return 2;
  if (!emu.AddObjects(bucket, shape->keys,
                      [&](std::size_t i) {
                        return kavrel::emulator::ZubObjectSpec{shape->key(i), ""};
                      })
           .ok()) {
    return 2;
  }
  auto workspace = CliWorkspace::Make(emu, args.cli);
  if (!workspace) return 2;
  const ParallelBench bench{args, emu, *workspace, bucket};

  // The serial walk; its listing requests are what curl fetches.
  emu.ClearZubRequests();
  const RunResult serial = bench.Ls(1, workspace->dir / "serial.out");
  if (serial.status != 0) {
    std::fprintf(stderr, "zub ls failed with status %d\n", serial.status);
    return 1;
  }
  std::vector<std::string> targets;
  for (const auto& req : emu.ZubRequests()) {
    if (IsListing(req, bucket)) targets.push_back(req.target);
  }
  const std::string expected = FileText(workspace->dir / "serial.out");
  std::printf("%s: %zu keys, %zu lines, %zu listing requests serially, latency %d ms\n",
              shape->name.c_str(), shape->keys,
              static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n')),
              targets.size(), args.latency_ms);
  std::printf("serial zub ls -r:            %8.3f s, peak RSS %6.1f MiB\n", serial.seconds,
              serial.max_rss_kib / 1024.0);
  if (!bench.PrintFloor(targets)) return 1;
  for (int n : args.parallel) {
    if (!bench.PrintParallel(n, serial, expected)) return 1;
  }
  fs::remove_all(workspace->dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> rest;
  bool pns = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--pns") {
      pns = true;
    } else {
      rest.emplace_back(argv[i]);
    }
  }
  if (std::find(rest.begin(), rest.end(), "--parallel") != rest.end()) return RunParallel(rest);
  if (pns) {
    std::string cli = KAVREL_CLI_PATH;
    std::string curl = "curl";
    std::size_t keys = 100000;
    int rounds = 3;
    std::chrono::milliseconds latency{0};
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
      if (rest[i] == "--cli") cli = rest[i + 1];
      if (rest[i] == "--curl") curl = rest[i + 1];
      if (rest[i] == "--keys") keys = std::stoul(rest[i + 1]);
      if (rest[i] == "--rounds") rounds = std::stoi(rest[i + 1]);
      if (rest[i] == "--latency") latency = std::chrono::milliseconds(std::stoi(rest[i + 1]));
    }
    return RunPns(cli, curl, keys, rounds, latency);
  }
  return RunFlat(argc, argv);
}
