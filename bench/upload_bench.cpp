// Driver of bench/upload_bench.sh: uploads one file through
// ObjectService::Upload (4 workers, automatic 16 MiB parts, CRC-64 on) to a
// storage endpoint and prints the wall time and the process's peak RSS; or,
// with --auth, prints the signature header for one plain PUT of the file, so
// curl can send the same bytes as a baseline.
//
//   upload_bench --host BUCKETHOST:PORT --key KEY --file PATH [--auth]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "emulator/emulator.h"
#include "platform/encoding.h"
#include "zub/auth.h"
#include "zub/client.h"

using namespace kavrel;  // NOLINT

int main(int argc, char** argv) {
  std::string host, key, file;
  bool authOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--host" && v)
      host = argv[++i];
    else if (a == "--key" && v)
      key = argv[++i];
    else if (a == "--file" && v)
      file = argv[++i];
    else if (a == "--auth")
      authOnly = true;
    else {
      std::fprintf(stderr, "usage: upload_bench --host HOST:PORT --key KEY --file PATH [--auth]\n");
      return 2;
    }
  }
  if (host.empty() || key.empty() || file.empty()) {
    std::fprintf(stderr, "upload_bench: --host, --key and --file are required\n");
    return 2;
  }
  const std::string id(emulator::kDemoSecretId), secret(emulator::kDemoSecretKey);

  if (authOnly) {
    platform::HttpRequest req;
    req.method = "PUT";
    req.url = "http://" + host + "/" + platform::PercentEncode(key, platform::kUriComponent);
    auto auth = zub::NewAuthorization(
        id, secret, req, zub::NewAuthTime(std::chrono::hours(1), std::chrono::system_clock::now()),
        true);
    if (!auth.ok()) {
      std::fprintf(stderr, "upload_bench: %s\n", auth.error().Message().c_str());
      return 1;
    }
    std::printf("%s\n", auth->c_str());
    return 0;
  }

  auto signer = std::make_shared<zub::AuthorizationTransport>(id, secret, "");
  auto client = zub::NewClient(zub::ParseURL("http://" + host).value(), signer);
  zub::MultiUploadOptions opt;
  opt.thread_pool_size = 4;
  const auto start = std::chrono::steady_clock::now();
  auto r = client->UploadFile(platform::Context::Background(), key, file, opt);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r.ok()) {
    std::fprintf(stderr, "upload_bench: %s\n", r.error().Message().c_str());
    return 1;
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f maxrss_kib=%ld\n", seconds, usage.ru_maxrss);
  return 0;
}
