#include "config/config_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "config/internal/atomic_file.h"
#include "config/paths.h"
#include "config/text.h"
#include "kavrel/build_settings.h"
#include "platform/quote.h"

namespace kavrel::config {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kConfigName = ".kavrel";

// Tried in this order next to the default file; every one of them is read as YAML.
constexpr std::array<std::string_view, 12> kSearchExtensions = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

constexpr std::string_view kWelcome =
    "Welcome to kavrel-cli!\nWhen you use kavrel-cli for the first time, you need to input some "
    "necessary information to generate the default configuration file of kavrel-cli.";

constexpr std::string_view kInitDone =
    "\nThe configuration file is initialized successfully! \nYou can use \" ./kavrel-cli config "
    "show [-c <Config File Path>]\" show the contents of the specified configuration file\n";

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Only a file that is plainly absent counts as missing: any other failure to
// look at it must not lead to overwriting it with a fresh one.
bool Missing(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

Result<std::string> FindDefaultFile(const std::string& home) {
  for (std::string_view ext : kSearchExtensions) {
    std::string candidate = JoinPath(home, fmt::format("{}.{}", kConfigName, ext));
    if (IsRegularFile(candidate)) return candidate;
  }
  std::string bare = JoinPath(home, kConfigName);
  if (IsRegularFile(bare)) return bare;
  return Error(fmt::format("Config File {} Not Found in {}", platform::GoQuote(kConfigName),
                           platform::GoQuote(fmt::format("[{}]", home))));
}

// A configuration file is a few hundred bytes; anything near this size is
// not one, and a device such as /dev/zero would never end.
constexpr std::size_t kMaxConfigBytes = 4 << 20;

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return Error(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (static_cast<std::size_t>(n) > kMaxConfigBytes - content.size()) {
      close(fd);
      return Error(fmt::format("read {}: the configuration file is larger than {} MiB", path,
                               kMaxConfigBytes >> 20));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

Result<std::string> DecodeText(const YamlValue& value, std::string_view where) {
  switch (value.kind) {
    case YamlValue::Kind::kNull:
      return std::string();
    case YamlValue::Kind::kScalar:
      return value.text;
    case YamlValue::Kind::kSequence:
      return Error(fmt::format("'{}' expected a text, got a sequence", where));
    case YamlValue::Kind::kMapping:
      return Error(fmt::format("'{}' expected a text, got a mapping", where));
  }
  return std::string();
}

Status ExpectMapping(const YamlValue& value, std::string_view where) {
  switch (value.kind) {
    case YamlValue::Kind::kNull:
    case YamlValue::Kind::kMapping:
      return Status::Ok();
    case YamlValue::Kind::kScalar:
      return Error(fmt::format("'{}' expected a map, got a scalar", where));
    case YamlValue::Kind::kSequence:
      return Error(fmt::format("'{}' expected a map, got a sequence", where));
  }
  return Status::Ok();
}

YamlValue BaseValue(const BaseConfig& base) {
  YamlValue v = YamlValue::Mapping();
  v.Set("secretid", YamlValue::Text(base.secret_id));
  v.Set("secretkey", YamlValue::Text(base.secret_key));
  v.Set("sessiontoken", YamlValue::Text(base.session_token));
  v.Set("scheme", YamlValue::Text(base.scheme));
  v.Set("endpoint", YamlValue::Text(base.endpoint));
  return v;
}

Error OnOutput(const Error& error) { return ShownOn(ShowOn::kOutput, error.Message()); }

Error OnErrorWithPrefix(const Error& error) {
  return ShownOn(ShowOn::kErrorWithPrefix, error.Message());
}

// The path start-up reads: the one given, with "~" expanded, or the default
// file, which the very first run creates interactively.
Result<std::string> ChooseConfigPath(Console& io, const std::string& home,
                                     const std::string& given_path, FirstRun first_run,
                                     bool& created) {
  if (!given_path.empty()) {
    auto expanded = ExpandHome(given_path, home);
    if (!expanded.ok()) return OnErrorWithPrefix(expanded.error());
    return std::move(expanded).value();
  }
  const bool missing = Missing(JoinPath(home, ".kavrel.yaml"));
  if (missing && first_run == FirstRun::kCreate) {
    LogPlain(io, kWelcome);
    KAVREL_RETURN_IF_ERROR(CreateConfigFile(io, false, YamlValue()));
    created = true;
  }
  auto found = FindDefaultFile(home);
  if (!found.ok()) return OnOutput(found.error());
  return std::move(found).value();
}

// The record and document held by the file at `path`.
Status ReadConfigFile(const std::string& path, LoadedConfig& loaded) {
  auto content = ReadWholeFile(path);
  if (!content.ok()) return OnOutput(content.error());
  auto document = ParseYaml(*content);
  if (!document.ok()) {
    return ShownOn(ShowOn::kOutput,
                   fmt::format("While parsing config: {}", document.error().Message()));
  }
  // A list or a lone value has no keys to keep, and a rewrite would drop it.
  if (document->kind == YamlValue::Kind::kScalar || document->kind == YamlValue::Kind::kSequence) {
    return ShownOn(ShowOn::kOutput, "While parsing config: the top level is not a mapping");
  }
  auto config = DecodeConfig(*document);
  if (!config.ok()) return OnOutput(config.error());
  loaded.path = path;
  loaded.document = std::move(document).value();
  loaded.config = std::move(config).value();
  if (loaded.config.base.scheme.empty()) loaded.config.base.scheme = "http";
  return Status::Ok();
}

}  // namespace

Result<Config> DecodeConfig(const YamlValue& document) {
  Config config;
  const YamlValue* kavrel = document.Find("kavrel");
  if (kavrel == nullptr) return config;
  KAVREL_RETURN_IF_ERROR(ExpectMapping(*kavrel, "kavrel"));
  const YamlValue* base = kavrel->Find("base");
  if (base == nullptr) return config;
  KAVREL_RETURN_IF_ERROR(ExpectMapping(*base, "kavrel.base"));
  struct Field {
    std::string_view key;
    std::string* target;
  };
  BaseConfig& b = config.base;
  for (const Field& f : {Field{"secretid", &b.secret_id}, Field{"secretkey", &b.secret_key},
                         Field{"sessiontoken", &b.session_token}, Field{"scheme", &b.scheme},
                         Field{"endpoint", &b.endpoint}}) {
    const YamlValue* value = base->Find(f.key);
    if (value == nullptr) continue;
    KAVREL_ASSIGN_OR_RETURN(*f.target, DecodeText(*value, fmt::format("kavrel.base.{}", f.key)));
  }
  return config;
}

void PutKavrel(YamlValue& document, const Config& config) {
  YamlValue kavrel = YamlValue::Mapping();
  kavrel.Set("base", BaseValue(config.base));
  document.Set("kavrel", std::move(kavrel));
}

void PutBase(YamlValue& document, const BaseConfig& base) {
  YamlValue* kavrel = document.Find("kavrel");
  if (kavrel == nullptr) kavrel = &document.Set("kavrel", YamlValue::Mapping());
  kavrel->Set("base", BaseValue(base));
}

Status WriteConfigFile(const std::string& path, const YamlValue& document) {
  const Extension ext = ExtensionOf(path);
  if (ext.present) {
    const std::string lower = [&] {
      std::string s = ext.name;
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }();
    // Other formats (json, toml, ini, ...) are refused rather than written as
    // YAML under a name that promises something else.
    if (lower != "yaml" && lower != "yml") {
      return Error(fmt::format("Unsupported Config Type {}", platform::GoQuote(ext.name)));
    }
  }
  return WriteFileAtomic(path, EmitYaml(document));
}

Result<LoadedConfig> LoadConfig(Console& console, const std::string& given_path,
                                FirstRun first_run) {
  auto home = HomeDir();
  if (!home.ok()) return OnErrorWithPrefix(home.error());
  LoadedConfig loaded;
  auto path = ChooseConfigPath(console, *home, given_path, first_run, loaded.created_this_run);
  // Without a file to read, a run that may not ask goes on with nothing.
  if (!path.ok() && first_run == FirstRun::kSkip && given_path.empty()) return loaded;
  if (!path.ok()) return path.error();
  KAVREL_RETURN_IF_ERROR(ReadConfigFile(*path, loaded));
  return loaded;
}

Status CreateConfigFile(Console& io, bool ask_path, const YamlValue& kept) {
  auto home = HomeDir();
  if (!home.ok()) return OnOutput(home.error());

  // Answers read at the end of the input are all empty: a file without
  // credentials, with which every later call fails. So the input must not
  // end before the first answer (the path, or else the Secret ID); empty
  // answers given as lines are still answers.
  bool first = true;
  const auto read_answer = [&]() -> std::optional<std::string> {
    if (!std::exchange(first, false)) return ReadAnswer(io);
    return ReadAnswerUnlessEnded(io);
  };
  const auto no_answers = [] {
    return ShownOn(ShowOn::kErrorWithPrefix,
                   "standard input ended before the first answer, so no configuration file "
                   "was written; run \"kavrel-cli config init\" and answer its prompts to "
                   "create one");
  };

  std::string path;
  if (ask_path) {
    *io.out << "Specify the path of the configuration file: (default:" << *home
            << "/.kavrel.yaml)\n";
    auto answer = read_answer();
    if (!answer) return no_answers();
    path = std::move(*answer);
  }
  if (path.empty()) path = *home + "/.kavrel.yaml";
  // A plain replacement of the tilde: "~/a.yaml" and "~a.yaml" both land in
  // the home directory.
  if (path.front() == '~') path = *home + path.substr(1);
  *io.out << "The path of the configuration file: " << path << '\n';

  Config config;
  *io.out << "Input Your Secret ID: \n";
  auto secret_id = read_answer();
  if (!secret_id) return no_answers();
  config.base.secret_id = std::move(*secret_id);
  *io.out << "Input Your Secret Key: \n";
  config.base.secret_key = ReadSecretAnswer(io);
  *io.out << "Input Your Session Token: \n";
  config.base.session_token = ReadSecretAnswer(io);
  if (CharCount(config.base.session_token) < 3) config.base.session_token.clear();
  config.base.scheme = "https";
  config.base.endpoint = build::kDefaultInternalEndpoint;

  YamlValue document = kept;
  PutKavrel(document, config);
  if (Status written = WriteConfigFile(path, document); !written.ok()) {
    return OnOutput(written.error());
  }
  *io.out << kInitDone << std::flush;
  return Status::Ok();
}

}  // namespace kavrel::config
