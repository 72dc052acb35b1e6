// The per-user configuration file (~/.kavrel.yaml): the record it holds,
// finding, creating and loading it at start-up, and rewriting it for the
// config commands. Nothing here is process-wide: start-up keeps what it
// loaded (LoadedConfig) and hands it on.
#pragma once

#include <string>
#include <string_view>

#include "config/console.h"
#include "config/yaml_doc.h"
#include "platform/result.h"

namespace kavrel::config {

// The "kavrel.base" group: the credentials and the cloud API endpoint.
struct BaseConfig {
  std::string secret_id;
  std::string secret_key;
  std::string session_token;
  std::string scheme;
  std::string endpoint;
};

struct Config {
  BaseConfig base;
};

// What start-up read, and from where.
struct LoadedConfig {
  Config config;
  // The path of the file read, as found or given ("" when none was read).
  std::string path;
  // Everything that file held; rewrites keep what they do not own.
  YamlValue document;
  // Whether start-up created the default file interactively in this run.
  bool created_this_run = false;
};

// Whether start-up may create the default file interactively when it is
// missing. Commands whose output is a script (shell completion) must not
// mix prompts into it; they run with no file and an empty configuration.
enum class FirstRun { kCreate, kSkip };

// Loads the file given with -c (`given_path`; "" when not given) or the
// default file, creating the default file interactively on the very first
// run (unless `first_run` is kSkip). A configured scheme left empty becomes
// "http". A failure says how the console shows it (ConsoleFailure); the
// dialogue's own lines have been written to `console` already.
platform::Result<LoadedConfig> LoadConfig(Console& console, const std::string& given_path,
                                          FirstRun first_run = FirstRun::kCreate);

// Interactive creation of a configuration file; with `ask_path` the user is
// asked for its path first. The other keys of `kept` are written too.
platform::Status CreateConfigFile(Console& console, bool ask_path, const YamlValue& kept);

// The `Config` held under "kavrel" in a document. A missing or empty
// "kavrel" gives an empty record; numbers and booleans are taken as their
// text exactly as written.
platform::Result<Config> DecodeConfig(const YamlValue& document);

// Replaces all of "kavrel" with the record.
void PutKavrel(YamlValue& document, const Config& config);
// Replaces "kavrel.base" with the record, keeping other keys under "kavrel".
void PutBase(YamlValue& document, const BaseConfig& base);

// Serialises a document by the path's extension (YAML for none, ".yaml" and
// ".yml"; anything else is refused with "Unsupported Config Type %q") and
// replaces the file without ever losing its previous content.
platform::Status WriteConfigFile(const std::string& path, const YamlValue& document);

}  // namespace kavrel::config
