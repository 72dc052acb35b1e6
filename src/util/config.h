// The per-user configuration file (~/.kavrel.yaml): finding, creating and
// loading it at start-up, and rewriting it for the config commands.
//
// Process-wide state, used on the main thread only: the path given with
// --config-path, the file start-up read and what it held, and how many files
// start-up created in this run.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "util/data.h"
#include "util/yaml_doc.h"

namespace kavrel::util {

// The --config-path/-c value given on the command line ("" when not given).
std::string& CfgFile();

// Configuration files created by start-up in this run (cmdCnt).
int& CmdCnt();

// The path of the file start-up read, as found or given.
std::string& ConfigFileUsed();

// Everything start-up read from that file; rewrites keep what they do not own.
YamlValue& LoadedDocument();

// Whether start-up may create the default file interactively when it is
// missing. Commands whose output is a script (shell completion) must not
// mix prompts into it; they run with no file and an empty configuration.
enum class FirstRun { kCreate, kSkip };

// The start-up hook: fills GlobalConfig() from the file given with -c or the
// default file, creating the default file interactively on the very first
// run (unless `first_run` is kSkip). Returns 0 to go on, or the exit status to
// end the process with (its messages already printed).
int initConfig(FirstRun first_run = FirstRun::kCreate);

// Interactive creation of a configuration file; with `cfgFlag` the user is
// asked for its path first. Returns 0 or the exit status to end with.
int initConfigFile(bool cfgFlag);

// The `Config` held under "kavrel" in a document. A missing or empty
// "kavrel" gives an empty record; numbers and booleans are taken as their
// text exactly as written.
platform::Result<Config> DecodeConfig(const YamlValue& document);

// Replaces all of "kavrel" with the record.
void PutKavrel(YamlValue& document, const Config& config);
// Replaces "kavrel.base" with the record, keeping other keys under "kavrel".
void PutBase(YamlValue& document, const BaseCfg& base);

// Serialises a document by the path's extension (YAML for none, ".yaml" and
// ".yml"; anything else is refused with "Unsupported Config Type %q") and
// replaces the file without ever losing its previous content.
platform::Status WriteConfigFile(const std::string& path, const YamlValue& document);

}  // namespace kavrel::util
