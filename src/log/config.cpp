/*
 * Builds a logger from a Config in stages: choose the sink, wrap it for redaction, parse the
 * level, create the JSON or text core, then let options adjust the build. InitLogger does the
 * first stage and hands the rest to InitLoggerWithWriteSyncer, which callers with their own sink
 * can use directly. The level object is shared by the core and the returned properties, so setting
 * it there changes the running logger.
 */
#include "log/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "log/json_encoder.h"
#include "log/text_encoder.h"

namespace kavrel::log {
namespace {

// " JSON " becomes "json". The casts to unsigned char matter because the character functions are
// undefined for negative char values.
std::string TrimLower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Standard output as a sink; one shared instance so every logger over it
// serialises its writes through the same lock.
std::shared_ptr<WriteSyncer> StdoutSyncer() {
  static const auto sink = std::make_shared<LockedFdSyncer>(STDOUT_FILENO);
  return sink;
}

}  // namespace

platform::Result<std::shared_ptr<RotatingFile>> InitFileLog(FileLogConfig& cfg) {
  struct stat st {};
  // A path that does not exist yet makes stat fail and is accepted. stat follows links, so a link
  // to a directory is refused too.
  if (::stat(cfg.filename.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return platform::Error("can't use directory as log file name");
  }
  if (cfg.max_size == 0) cfg.max_size = 300;
  RotatingFileOptions o;
  o.filename = cfg.filename;
  // Widened before multiplying: 2048 megabytes is already 2147483648 bytes, one more than a 32-bit
  // int holds.
  o.max_bytes = static_cast<int64_t>(cfg.max_size) * 1024 * 1024;
  o.max_backups = cfg.max_backups;
  o.max_age_days = cfg.max_days;
  return std::make_shared<RotatingFile>(std::move(o));
}

std::vector<Option> BuildOptions(const Config& cfg, std::shared_ptr<WriteSyncer> error_sink) {
  std::vector<Option> opts;
  opts.push_back(ErrorOutput(std::move(error_sink)));
  if (cfg.development) opts.push_back(Development());
  if (!cfg.disable_caller) opts.push_back(AddCaller());
  if (!cfg.disable_stacktrace) {
    opts.push_back(AddStacktrace(cfg.development ? Level::kWarn : Level::kError));
  }
  if (cfg.sampling) {
    // Copied out so that the option, which runs later, holds no reference to cfg.
    const int initial = cfg.sampling->initial;
    const int thereafter = cfg.sampling->thereafter;
    opts.push_back(WrapCore([initial, thereafter](std::shared_ptr<Core> core) {
      return NewSampler(std::move(core), std::chrono::seconds(1), initial, thereafter);
    }));
  }
  return opts;
}

platform::Result<BuiltLogger> InitLoggerWithWriteSyncer(const Config& cfg,
                                                        std::shared_ptr<WriteSyncer> output,
                                                        std::span<const Option> opts) {
  // Kept before wrapping: the properties expose the bare sink, while the core and the error output
  // write through the redacting one.
  const std::shared_ptr<WriteSyncer> sink = output;
  if (cfg.redact) output = std::make_shared<RedactingSyncer>(std::move(output), cfg.redact);
  auto level = std::make_shared<AtomicLevel>(Level::kInfo);
  auto parsed = ParseLevel(cfg.level);
  if (!parsed.ok()) return parsed.error();
  level->Set(*parsed);

  LoggerBuild build;
  if (TrimLower(cfg.format) == "json") {
    auto enc = JsonEncoder::New(NewEncoderSettings(cfg), cfg.disable_error_verbose);
    build.core = std::make_shared<JsonIOCore>(level, std::move(enc), output);
  } else {
    build.core = std::make_shared<TextIOCore>(level, NewTextEncoder(cfg), output);
  }
  // Configured options run first, so the caller's can override them, and a core wrapper from the
  // caller ends up outside the sampler.
  for (const Option& o : BuildOptions(cfg, output)) o(build);
  for (const Option& o : opts) o(build);

  BuiltLogger out{Logger(build.core, build.options), LoggerProperties{build.core, sink, level}};
  return out;
}

platform::Result<BuiltLogger> InitLogger(Config& cfg, std::span<const Option> opts) {
  std::shared_ptr<WriteSyncer> output;
  if (!cfg.file.filename.empty()) {
    auto file = InitFileLog(cfg.file);
    if (!file.ok()) return file.error();
    output = std::make_shared<RotatingFileSyncer>(std::move(*file));
  } else {
    output = StdoutSyncer();
  }
  return InitLoggerWithWriteSyncer(cfg, std::move(output), opts);
}

BuiltLogger NewStdLogger() {
  // The format stays empty, which selects text lines.
  Config cfg;
  cfg.level = "info";
  auto built = InitLogger(cfg);
  return std::move(*built);  // cannot fail: valid level, no file
}

}  // namespace kavrel::log
