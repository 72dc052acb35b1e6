// The configuration file over arbitrary bytes, loaded the way start-up loads
// a file given with --config-path: read with the size bound, parsed, checked
// and decoded by LoadConfig. HOME and the file live in a temporary directory
// made at start, so the user's own files are never read or written.
// Properties: loading either succeeds or fails with a text the console shows; a loaded
// document written back as the config commands write it (with the base group
// replaced) reads back with the same values, the same keys and every text
// that was a string still a string.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "config/config_file.h"
#include "config/console.h"
#include "config/yaml_doc.h"
#include "fuzz_check.h"

namespace {

using kavrel::config::YamlValue;

std::string& ConfigPath() {
  static std::string path;
  return path;
}

std::ostringstream& Sink() {
  static std::ostringstream sink;
  return sink;
}

void RemoveScratch() {
  if (!ConfigPath().empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(ConfigPath()).parent_path(), ignored);
  }
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  KAVREL_FUZZ_CHECK(fd >= 0, "cannot write the scratch configuration file");
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    KAVREL_FUZZ_CHECK(n > 0, "cannot write the scratch configuration file");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  close(fd);
}

// Same structure and texts; `plain` may change only where the writer chose
// to quote (a plain text that cannot stand unquoted) or where a string reads
// back as a string anyway. Returns the first difference, or nullptr.
const char* Difference(const YamlValue& a, const YamlValue& b) {
  if (a.kind != b.kind) return "a value changed kind when written back";
  if (a.kind == YamlValue::Kind::kScalar) {
    if (a.text != b.text) return "a text changed when written back";
    if (!a.plain && b.plain && kavrel::config::NeedsQuotes(a.text)) {
      return "a quoted text was written back as another type";
    }
  }
  if (a.keys != b.keys) return "mapping keys changed when written back";
  if (a.items.size() != b.items.size()) return "a collection changed size when written back";
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (const char* d = Difference(a.items[i], b.items[i])) return d;
  }
  return nullptr;
}

void CheckRewrite(const YamlValue& document) {
  const std::string text = kavrel::config::EmitYaml(document);
  auto again = kavrel::config::ParseYaml(text);
  const char* difference =
      again.ok() ? Difference(document, *again) : "a written configuration does not parse";
  if (difference != nullptr) {
    std::fprintf(stderr, "written:\n%s\n", text.c_str());
    if (!again.ok()) std::fprintf(stderr, "%s\n", again.error().Message().c_str());
    KAVREL_FUZZ_CHECK(false, difference);
  }
  auto config = kavrel::config::DecodeConfig(*again);
  KAVREL_FUZZ_CHECK(config.ok(), "a written configuration does not decode");
}

// The console loading talks through: no answers, everything into Sink().
kavrel::config::Console& ScriptedConsole() {
  static kavrel::config::Console console;
  return console;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed when the machine has it: every input is one file write.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp != nullptr ? tmp : "/tmp");
  std::string dir = base + "/kavrel-config-fuzz-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  setenv("HOME", dir.c_str(), 1);
  ConfigPath() = dir + "/config.yaml";
  std::atexit(RemoveScratch);
  kavrel::config::Console& io = ScriptedConsole();
  static std::istringstream no_answers;
  io.in = &no_answers;
  io.in_fd = -1;
  io.out = &Sink();
  io.err = &Sink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavrel::config;
  WriteFile(ConfigPath(), data, size);
  Sink().str("");

  auto result = LoadConfig(ScriptedConsole(), ConfigPath());
  // Gone before any check can abort: a failed run leaves only an empty folder.
  unlink(ConfigPath().c_str());
  if (!result.ok()) {
    KAVREL_FUZZ_CHECK(result.error().Is<ConsoleFailure>() && !result.error().Message().empty(),
                      "a refused configuration must say why");
    return 0;
  }
  KAVREL_FUZZ_CHECK(!result->created_this_run, "loading a given file created one");

  // What `config show` and the commands rewrite: the document as loaded, and
  // with the base group replaced by the values read.
  const YamlValue& loaded = result->document;
  CheckRewrite(loaded);
  YamlValue rewritten = loaded;
  PutBase(rewritten, result->config.base);
  CheckRewrite(rewritten);
  auto reread = ParseYaml(EmitYaml(rewritten));
  auto config = DecodeConfig(*reread);
  const BaseConfig& want = result->config.base;
  const BaseConfig& got = config->base;
  KAVREL_FUZZ_CHECK(got.secret_id == want.secret_id && got.secret_key == want.secret_key &&
                        got.session_token == want.session_token && got.scheme == want.scheme &&
                        got.endpoint == want.endpoint,
                    "the base group reads back changed");
  return 0;
}
