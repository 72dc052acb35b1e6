/*
 * Loads the YAML configuration into process-wide state at start-up and writes such files back.
 * initConfig chooses a path, reads and parses the file, decodes the record and only then stores
 * the path, the document tree and the record behind their accessors. initConfigFile asks for
 * credentials on the console and writes them over a copy of the loaded tree, so top-level keys the
 * program does not own survive. DecodeConfig and BaseValue must agree on the five lower-case key
 * names, because the parser lower-cases keys and Find compares them exactly.
 */
#include "util/config.h"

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

#include "kavrel/build_settings.h"
#include "platform/quote.h"
#include "util/atomic_file.h"
#include "util/console.h"
#include "util/paths.h"
#include "util/text.h"

namespace kavrel::util {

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

// Follows symbolic links and accepts whatever exists and is not a directory, so a pipe or a device
// passes too. A stat that fails for any reason counts as no file.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Only a file that is plainly absent counts as missing: any other failure to
// look at it must not lead to overwriting it with a fresh one.
bool Missing(const std::string& path) {
  struct stat st {};
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist there. A
  // permission error (EACCES) gives false.
  return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The first hit wins: with both .kavrel.json and .kavrel.yaml in the home directory, the JSON name
// is returned. The bare .kavrel is tried only after all the extensions.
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
      // A signal arrived before any data was read; the same read is simply tried again.
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno before the message is built.
      const int err = errno;
      close(fd);
      return Error(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    // Compares with the room left instead of adding, and since content never grows past the limit
    // the subtraction cannot wrap. A file of exactly 4 MiB (4194304 bytes) passes: the room is
    // then 0 and the next read returns 0, which ends the loop before this check.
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

// A key with nothing after it ("secretid:") parses to null and reads as an empty text. Scalars
// keep their spelling, so 0123 stays "0123". `where` is the dotted key path that the error message
// shows.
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

// Null passes because "kavrel:" with nothing below it is a legitimate empty section; Find on a
// null value returns nullptr, so the caller falls back to its defaults.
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

// Writes all five keys, also those whose text is empty, so a rewritten section has the same shape
// whatever was filled in.
YamlValue BaseValue(const BaseCfg& base) {
  YamlValue v = YamlValue::Mapping();
  v.Set("secretid", YamlValue::Text(base.SecretID));
  v.Set("secretkey", YamlValue::Text(base.SecretKey));
  v.Set("sessiontoken", YamlValue::Text(base.SessionToken));
  v.Set("scheme", YamlValue::Text(base.Scheme));
  v.Set("endpoint", YamlValue::Text(base.Endpoint));
  return v;
}

// Returns the exit status as well as printing, so that callers can report and leave in one return
// statement.
int FailOnStdout(const Error& error) {
  *Io().out << error.Message() << '\n' << std::flush;
  return 1;
}

int FailOnStderr(const Error& error) {
  *Io().err << "Error: " << error.Message() << '\n' << std::flush;
  return 1;
}

}  // namespace

// A static inside the function is built on the first call, which avoids depending on the
// initialisation order across source files. Callers assign through the reference.
std::string& CfgFile() {
  static std::string path;
  return path;
}

int& CmdCnt() {
  static int count = 0;
  return count;
}

std::string& ConfigFileUsed() {
  static std::string path;
  return path;
}

// Null until initConfig has loaded a file; Set turns a null value into a mapping, so the Put
// functions also work on it in that state.
YamlValue& LoadedDocument() {
  static YamlValue document;
  return document;
}

// Absent keys leave their fields empty, and the first value of a wrong kind ends the decoding with
// an error, so a caller never gets a partly filled record.
Result<Config> DecodeConfig(const YamlValue& document) {
  Config config;
  const YamlValue* kavrel = document.Find("kavrel");
  if (kavrel == nullptr) return config;
  KAVREL_RETURN_IF_ERROR(ExpectMapping(*kavrel, "kavrel"));
  const YamlValue* base = kavrel->Find("base");
  if (base == nullptr) return config;
  KAVREL_RETURN_IF_ERROR(ExpectMapping(*base, "kavrel.base"));
  // Pairs each key with the member it fills; the pointers lead into the local `config`, which
  // outlives the loop.
  struct Field {
    std::string_view key;
    std::string* target;
  };
  BaseCfg& b = config.Base;
  for (const Field& f : {Field{"secretid", &b.SecretID}, Field{"secretkey", &b.SecretKey},
                         Field{"sessiontoken", &b.SessionToken}, Field{"scheme", &b.Scheme},
                         Field{"endpoint", &b.Endpoint}}) {
    const YamlValue* value = base->Find(f.key);
    if (value == nullptr) continue;
    KAVREL_ASSIGN_OR_RETURN(*f.target, DecodeText(*value, fmt::format("kavrel.base.{}", f.key)));
  }
  return config;
}

void PutKavrel(YamlValue& document, const Config& config) {
  YamlValue kavrel = YamlValue::Mapping();
  kavrel.Set("base", BaseValue(config.Base));
  document.Set("kavrel", std::move(kavrel));
}

void PutBase(YamlValue& document, const BaseCfg& base) {
  YamlValue* kavrel = document.Find("kavrel");
  // Set returns a reference to the stored element, so the next line edits the document itself and
  // not a copy.
  if (kavrel == nullptr) kavrel = &document.Set("kavrel", YamlValue::Mapping());
  // If "kavrel" holds null or a scalar, Set first replaces it with an empty mapping.
  kavrel->Set("base", BaseValue(base));
}

Status WriteConfigFile(const std::string& path, const YamlValue& document) {
  const Extension ext = ExtensionOf(path);
  if (ext.present) {
    // Compared in lower case, so "a.YML" is accepted, while the error message keeps the extension
    // as the user typed it.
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

int initConfig(FirstRun first_run) {
  auto home = HomeDir();
  if (!home.ok()) return FailOnStderr(home.error());

  std::string path;
  if (!CfgFile().empty()) {
    auto expanded = ExpandHome(CfgFile(), *home);
    if (!expanded.ok()) return FailOnStderr(expanded.error());
    path = std::move(expanded).value();
  } else {
    const bool missing = Missing(JoinPath(*home, ".kavrel.yaml"));
    if (missing && first_run == FirstRun::kCreate) {
      LogPlain(Io(), kWelcome);
      // A failed creation ends start-up with its own status, and the counter below goes up only
      // once a file has been written.
      if (int rc = initConfigFile(false); rc != 0) return rc;
      ++CmdCnt();
    }
    // Runs after a creation as well, so a new file is loaded through the same steps as an existing
    // one.
    auto found = FindDefaultFile(*home);
    if (!found.ok() && first_run == FirstRun::kSkip) return 0;  // nothing to load, nothing to ask
    if (!found.ok()) return FailOnStdout(found.error());
    path = std::move(found).value();
  }

  auto content = ReadWholeFile(path);
  if (!content.ok()) return FailOnStdout(content.error());
  auto document = ParseYaml(*content);
  if (!document.ok()) {
    return FailOnStdout(Error(fmt::format("While parsing config: {}", document.error().Message())));
  }
  // A list or a lone value has no keys to keep, and a rewrite would drop it.
  if (document->kind == YamlValue::Kind::kScalar || document->kind == YamlValue::Kind::kSequence) {
    return FailOnStdout(Error("While parsing config: the top level is not a mapping"));
  }
  // An empty file parses to null, passes the check above and gives an empty record here.
  auto config = DecodeConfig(*document);
  if (!config.ok()) return FailOnStdout(config.error());

  // Shared state changes only from here on, after every step that can fail. An error above
  // therefore leaves the earlier path, document and record untouched.
  ConfigFileUsed() = path;
  LoadedDocument() = std::move(document).value();
  GlobalConfig() = std::move(config).value();
  // The fallback goes into the record only; the loaded document still shows that no scheme was
  // set.
  if (GlobalConfig().Base.Scheme.empty()) GlobalConfig().Base.Scheme = "http";
  return 0;
}

int initConfigFile(bool cfgFlag) {
  Console& io = Io();
  auto home = HomeDir();
  if (!home.ok()) return FailOnStdout(home.error());

  // Answers read at the end of the input are all empty: a file without
  // credentials, with which every later call fails. So the input must not
  // end before the first answer (the path, or else the Secret ID); empty
  // answers given as lines are still answers.
  bool first = true;
  // std::exchange hands back the old flag and clears it, so just the first call uses the reader
  // that can report an ended input. Later calls return a text in every case, empty at the end of
  // the input.
  const auto read_answer = [&]() -> std::optional<std::string> {
    if (!std::exchange(first, false)) return ReadAnswer(io);
    return ReadAnswerUnlessEnded(io);
  };
  const auto no_answers = [&io] {
    *io.err << "Error: standard input ended before the first answer, so no configuration file "
               "was written; run \"kavrel-cli config init\" and answer its prompts to create "
               "one\n"
            << std::flush;
    return 1;
  };

  std::string path;
  if (cfgFlag) {
    *io.out << "Specify the path of the configuration file: (default:" << *home
            << "/.kavrel.yaml)\n";
    auto answer = read_answer();
    if (!answer) return no_answers();
    path = std::move(*answer);
  }
  // An empty answer selects the default. This must come before path.front() below, which is
  // undefined on an empty string.
  if (path.empty()) path = *home + "/.kavrel.yaml";
  // A plain replacement of the tilde: "~/a.yaml" and "~a.yaml" both land in
  // the home directory.
  if (path.front() == '~') path = *home + path.substr(1);
  *io.out << "The path of the configuration file: " << path << '\n';

  Config config;
  *io.out << "Input Your Secret ID: \n";
  auto secret_id = read_answer();
  // Can trigger only without cfgFlag; otherwise the path was the first answer and this one is
  // always present.
  if (!secret_id) return no_answers();
  config.Base.SecretID = std::move(*secret_id);
  *io.out << "Input Your Secret Key: \n";
  config.Base.SecretKey = ReadSecretAnswer(io);
  *io.out << "Input Your Session Token: \n";
  config.Base.SessionToken = ReadSecretAnswer(io);
  // Answers of one or two characters count as no token: "no" is cleared, "abc" is kept. The count
  // is in characters, not bytes.
  if (CharCount(config.Base.SessionToken) < 3) config.Base.SessionToken.clear();
  config.Base.Scheme = "https";
  config.Base.Endpoint = build::kDefaultInternalEndpoint;

  // Works on a copy, so a failed write leaves the shared document as it was. On a first run the
  // copy is null and PutKavrel makes it a mapping.
  YamlValue document = LoadedDocument();
  PutKavrel(document, config);
  if (Status written = WriteConfigFile(path, document); !written.ok()) {
    return FailOnStdout(written.error());
  }
  *io.out << kInitDone << std::flush;
  return 0;
}

}  // namespace kavrel::util
