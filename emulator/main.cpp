// kavrel-emulator: the local cloud API emulator as a process, for manual runs
// and scripts. Its flags go through the program's command-line parser
// (kavrel::cli). Usage:
//   kavrel-emulator [--api-port N] [--keys FILE | --key SECRETID:SECRETKEY[:TOKEN]]...
//                   [--zub-port N] [--zub-domain D] [--data-dir DIR] [--zub-admin]
//                   [--bucket NAME[@REGION][:pns]]... [--filesystem ID]... [--task-pause MS]
//                   [--latency DURATION]
//                   [--synthetic-bucket NAME:COUNT[:TEMPLATE]]... [--discard-data]
// Prints "listening on 127.0.0.1:PORT" and then "zub listening on
// 127.0.0.1:PORT" once both listeners accept connections, then the
// configuration and environment lines that point kavrel-cli at it, and runs
// until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "emulator/command_line.h"
#include "emulator/emulator.h"
#include "emulator/regular_file.h"

namespace {

// Key files hold a few lines.
constexpr std::size_t kMaxKeyFileBytes = 1u << 20;

// Wraps the text in double quotes and puts a backslash before each quote or backslash, so a"b
// becomes "a\"b" and the configuration line still parses as one YAML string.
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
  // A read failure has already returned through the macro, so an empty optional here means the
  // file is missing. A file that exists but holds no key is an error and is left as it is. If it
  // holds several keys, the first one is used.
  if (text) {
    KAVREL_ASSIGN_OR_RETURN(auto keys, kavrel::emulator::ParseKeyFile(*text));
    if (keys.empty()) return kavrel::platform::Error(path + " holds no key");
    return keys.front();
  }
  // One read supplies all the randomness: the first 12 bytes pick the characters after the id's
  // prefix, the other 28 the characters of the secret. A short read fails, so no key is built from
  // uninitialised bytes.
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[40];
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    return kavrel::platform::Error("cannot read /dev/urandom");
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  kavrel::emulator::Key key;
  key.secret_id = "AKIDEMU";
  for (int i = 0; i < 12; ++i) key.secret_id.push_back(kAlphabet[bytes[i] % 62]);
  for (int i = 12; i < 40; ++i) key.secret_key.push_back(kAlphabet[bytes[i] % 62]);
  // The key is written under a temporary name and renamed into place, so a failed write never
  // leaves a partial file at the path that the next start reads.
  const std::string tmp = path + ".tmp";
  // The umask applies to the whole process, so it is restored on both the failure and the success
  // path. main gets here before it creates the emulator.
  const mode_t old = ::umask(077);
  {
    // The inner block closes the stream before the rename. The explicit flush comes before the
    // check because a full disk may only show up once buffered bytes are written out.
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
  // The first colon ends the name and the second ends the count. Later colons belong to the
  // template, so "b:5:x:#" has the template "x:#". A colon at position 0 would mean an empty name.
  const auto colon = spec.find(':');
  if (colon == std::string::npos || colon == 0) return bad("NAME:COUNT[:TEMPLATE] expected");
  const auto colon2 = spec.find(':', colon + 1);
  const std::string count_text =
      spec.substr(colon + 1, colon2 == std::string::npos ? std::string::npos : colon2 - colon - 1);
  kavrel::emulator::ZubSyntheticKeys keys;
  auto [end, ec] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), keys.count);
  // from_chars stops at the first character it cannot use, so the end pointer must reach the end
  // of the text; otherwise "10x" would pass as 10. A count too large for the field is reported
  // through ec.
  if (count_text.empty() || ec != std::errc() || end != count_text.data() + count_text.size()) {
    return bad("COUNT must be a number");
  }
  std::string tmpl;
  if (colon2 == std::string::npos) {
    // Without a template, the run is as wide as the highest index, counting from 0. For
    // "logs:1000" that is 999, so the template is "k###"; a count of 1000 does not need a fourth
    // digit. A count of 0 still gives one digit, since a template without '#' is rejected below.
    const std::size_t digits = std::to_string(keys.count > 0 ? keys.count - 1 : 0).size();
    tmpl = "k" + std::string(digits, '#');
  } else {
    tmpl = spec.substr(colon2 + 1);
  }
  // Splits the template around its single run of '#'. For "a/##.txt", first is 2 and last is 4,
  // which gives before "a/", width 2 and after ".txt". When the run reaches the end of the
  // template, last is npos and after stays empty.
  const auto first = tmpl.find('#');
  if (first == std::string::npos) return bad("TEMPLATE needs a run of '#'");
  const auto last = tmpl.find_first_not_of('#', first);
  const std::size_t width = (last == std::string::npos ? tmpl.size() : last) - first;
  if (last != std::string::npos && tmpl.find('#', last) != std::string::npos) {
    return bad("TEMPLATE may hold only one run of '#'");
  }
  keys.before = tmpl.substr(0, first);
  // Capped at 99 while still a size_t, so the cast to int cannot overflow however long the run is.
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

// Strips the suffix before looking for the region: "data@eu:pns" first becomes "data@eu" with pns
// set, then region "eu" and name "data". In the other order the region would be "eu:pns". The size
// test leaves a bare ":pns" as a name instead of reducing it to nothing. Without '@' the default
// region stays.
BucketSpec ParseBucket(std::string spec) {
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
  return bucket;
}

using TaskSpec = std::pair<std::string, std::vector<std::int64_t>>;

// "ID[:S,S,...]" of --task.
kavrel::platform::Result<TaskSpec> ParseTask(const std::string& spec) {
  // An id without a colon gets the states 0, 1, 2. With one, "job:0,2" gives the states 0 and 2,
  // in that order. An empty item between commas fails to parse and rejects the whole flag.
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
        return kavrel::platform::Error("invalid task state: " + item);
      }
      states.push_back(state);
    }
  }
  // Catches ":1", which has no id, and "job:", where the list yields no item. When there is no
  // colon, substr(0, npos) is the whole text.
  if (spec.substr(0, colon).empty() || states.empty()) {
    return kavrel::platform::Error("invalid task: " + spec);
  }
  return TaskSpec(spec.substr(0, colon), std::move(states));
}

// Parses into an unsigned wider than the result, so 65536 is refused by the range check instead of
// wrapping to 0 in the cast. Port 0 is accepted. Signs, spaces and trailing characters are
// refused.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// What the flags ask for.
struct Settings {
  // main moves this into the emulator, so code that runs after that must read the emulator or the
  // other fields here.
  kavrel::emulator::Options options;
  // Cleared by --key, by --keys, and by PrepareDataDir once the directory has supplied a key.
  bool demo = true;  // no key given
  std::vector<TaskSpec> tasks;
  std::vector<BucketSpec> buckets;
  std::vector<std::pair<std::string, kavrel::emulator::ZubSyntheticKeys>> synthetic;
  std::vector<std::string> filesystems;
  bool shown_key = false;  // the secret key may be printed
  std::string usage;       // printed after a start-up error
};

// Appends to the keys already collected, so --keys and --key add up. The demo flag is cleared even
// if the file yields no key; ParseArguments then reports that case instead of falling back to the
// demo key.
std::optional<std::string> ReadKeys(Settings& s, const std::string& file) {
  auto text = kavrel::emulator::internal::ReadRegularFile(file, kMaxKeyFileBytes);
  if (!text) return "cannot read key file: " + text.error().Message();
  auto keys = kavrel::emulator::ParseKeyFile(*text);
  if (!keys) return file + ": " + keys.error().Message();
  for (auto& k : *keys) s.options.keys.push_back(std::move(k));
  s.demo = false;
  return std::nullopt;
}

// Applies one flag the parser accepted; returns what is wrong with its value.
std::optional<std::string> ApplyFlag(Settings& s, const std::string& name, const std::string& v) {
  kavrel::emulator::Options& o = s.options;
  // "port" and "api-port" set the same field, so if both are given, the one applied later wins.
  if (name == "port" || name == "api-port" || name == "zub-port") {
    const auto port = ParsePort(v);
    if (!port) return "invalid port: " + v;
    (name == "zub-port" ? o.zub_port : o.port) = *port;
  } else if (name == "zub-domain" || name == "data-dir" || name == "filesystem") {
    if (v.empty()) {
      return "--" + name +
             (name == "zub-domain" ? " needs a domain"
              : name == "data-dir" ? " needs a directory"
                                   : " needs an id");
    }
    if (name == "zub-domain")
      o.zub_domain = v;
    else if (name == "data-dir")
      o.data_dir = v;
    else
      s.filesystems.push_back(v);
  } else if (name == "zub-admin") {
    // Switches arrive as text like the other flags, so an explicit false turns the option off.
    o.zub_admin = v == "true";
  } else if (name == "discard-data") {
    o.zub_discard_data = v == "true";
  } else if (name == "bucket") {
    s.buckets.push_back(ParseBucket(v));
  } else if (name == "synthetic-bucket") {
    auto parsed = ParseSynthetic(v);
    if (!parsed) return parsed.error().Message();
    s.synthetic.push_back(std::move(*parsed));
  } else if (name == "task-pause") {
    unsigned ms = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    // The whole value must be digits. A number too big for unsigned sets ec, and the upper bound
    // is checked only on a value that was parsed.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || ms > 60000) {
      return "--task-pause needs milliseconds (0 to 60000)";
    }
    o.task_pause = std::chrono::milliseconds(ms);
  } else if (name == "latency") {
    auto latency = kavrel::emulator::ParseLatency(v);
    if (!latency) return latency.error().Message();
    o.latency = *latency;
  } else if (name == "keys") {
    return ReadKeys(s, v);
  } else if (name == "key") {
    auto key = kavrel::emulator::ParseKeySpec(v);
    if (!key) return key.error().Message();
    o.keys.push_back(std::move(*key));
    s.demo = false;
  } else if (name == "task") {
    auto task = ParseTask(v);
    if (!task) return task.error().Message();
    s.tasks.push_back(std::move(*task));
  }
  return std::nullopt;
}

// Returns the exit status so that callers can report and return in one statement. The message goes
// to stderr, which keeps stdout for the configuration lines.
int Fail(const std::string& message, const std::string& usage) {
  std::cerr << "kavrel-emulator: " << message << "\n" << usage;
  return 2;
}

// Parses the arguments into `s`. Returns nullopt to go on, or the exit
// status: 0 after --help, 2 with a message after a bad flag or value.
std::optional<int> ParseArguments(const std::vector<std::string>& args, Settings& s) {
  const auto command_line = kavrel::emulator::NewEmulatorCommand();
  kavrel::cli::Command& command = *command_line;
  command.SetArgs(kavrel::cli::NoArgs());
  // Only the handler sets this, which tells a completed parse from --help: both can end with
  // status 0, but help never runs the handler.
  bool accepted = false;
  command.SetHandler([&](kavrel::cli::Command&, const std::vector<std::string>&) {
    accepted = true;
    return 0;
  });
  std::ostringstream errors;
  const int status = command.Execute(args, {std::cout, errors});
  if (!accepted) {
    if (status == 0) return 0;  // --help
    // The parser's message is the first line, after "Error: ".
    std::string message = errors.str();
    // Keeps the first line and drops the prefix, as Fail adds the program's own: "Error: bad flag"
    // followed by more lines becomes "bad flag". Without a newline, find returns npos and the
    // whole text is kept.
    message = message.substr(0, message.find('\n'));
    if (message.rfind("Error: ", 0) == 0) message.erase(0, 7);
    return Fail(message, command.UsageString());
  }
  // Flag by flag; a repeated flag's values in the order given.
  for (const kavrel::emulator::EmulatorFlag& f : kavrel::emulator::EmulatorFlags()) {
    // Flags that were not given are skipped, so the defaults already in the settings survive.
    // Flags are applied in the order of the EmulatorFlags table, not of the command line, which is
    // why checks across flags wait until the loop is over.
    if (!command.Changed(f.name)) continue;
    const std::vector<std::string> values = f.type == kavrel::cli::FlagType::kStringList
                                                ? command.GetStringList(f.name)
                                                : std::vector<std::string>{command.GetString(f.name)};
    for (const std::string& value : values) {
      if (auto error = ApplyFlag(s, f.name, value)) return Fail(*error, command.UsageString());
    }
  }
  // Copied because the command object is gone when this function returns, while later start-up
  // errors still print the usage.
  s.usage = command.UsageString();
  const std::string& usage = s.usage;
  // Can only be true after a --keys file without entries, since --key always adds one.
  if (!s.demo && s.options.keys.empty()) return Fail("the key file holds no key", usage);
  if (!s.filesystems.empty() && s.options.data_dir.empty()) {
    return Fail("--filesystem needs --data-dir", usage);
  }
  if (s.options.zub_discard_data && !s.options.data_dir.empty()) {
    return Fail("--discard-data cannot be used with --data-dir", usage);
  }
  return std::nullopt;
}

// Makes and locks the data directory, and takes its key when no key was
// given. Returns the exit status when it cannot.
std::optional<int> PrepareDataDir(Settings& s) {
  kavrel::emulator::Options& options = s.options;
  std::error_code ec;
  std::filesystem::create_directories(options.data_dir, ec);
  const std::string probe = (std::filesystem::path(options.data_dir) / ".probe").string();
  // Creating a file shows that the directory can be written to, which create_directories does not
  // tell when the directory already exists.
  std::ofstream(probe) << "";
  if (ec || !std::filesystem::exists(probe)) {
    return Fail("data directory " + options.data_dir + " is not usable" +
                    (ec ? ": " + ec.message() : std::string()),
                s.usage);
  }
  std::filesystem::remove(probe, ec);
  // Locked before DIR/keys is read or made, so two emulators never share it.
  auto lock = kavrel::emulator::DataDirLock::Acquire(options.data_dir);
  if (!lock) {
    std::cerr << "kavrel-emulator: " << lock.error().Message() << "\n";
    return 2;
  }
  // Kept in the options so that the lock outlives this function and goes to the emulator along
  // with them.
  options.data_dir_lock = std::move(*lock);
  // Keys given by flag take precedence: the directory's own key is neither read nor generated
  // then.
  if (s.demo) {
    auto key = DataDirKey(options.data_dir);
    if (!key) return Fail(key.error().Message(), s.usage);
    options.keys.push_back(std::move(*key));
    s.demo = false;
    s.shown_key = true;
  }
  return std::nullopt;
}

// The buckets, synthetic buckets, file systems and tasks asked for.
kavrel::platform::Status Seed(kavrel::emulator::Emulator& emulator, const Settings& s) {
  // Runs after main has moved the options away, so it reads only the lists held beside them. The
  // first failure ends the seeding and leaves what was already made; main then stops the emulator
  // and exits.
  for (const auto& [id, states] : s.tasks) emulator.SetTaskStates(id, states);
  for (const auto& bucket : s.buckets) {
    KAVREL_RETURN_IF_ERROR(emulator.CreateBucket(bucket.name, bucket.pns, bucket.region));
  }
  for (const auto& [name, keys] : s.synthetic) {
    KAVREL_RETURN_IF_ERROR(emulator.CreateSyntheticBucket(name, keys));
  }
  for (const auto& id : s.filesystems) KAVREL_RETURN_IF_ERROR(emulator.CreateFileSystem(id));
  return kavrel::platform::Status::Ok();
}

// Addresses, key and domain come from the emulator because the options in the settings have been
// moved from by now. The final endl flushes, so a script reading through a pipe sees these lines
// before the process blocks waiting for a signal.
void PrintConfiguration(const kavrel::emulator::Emulator& emulator, const Settings& s) {
  std::cout << "listening on " << emulator.endpoint() << "\n"
            << "zub listening on 127.0.0.1:" << emulator.zub_port() << "\n";
  // front() requires at least one key in the emulator.
  const auto key = emulator.keys().front();
  std::cout << "\n# kavrel-cli configuration file (e.g. ~/.kavrel.yaml, mode 0600):\n"
            << "kavrel:\n    base:\n"
            << "        secretid: " << YamlQuote(key.secret_id) << "\n"
            << "        secretkey: "
            << (s.shown_key || s.demo ? YamlQuote(key.secret_key)
                                      : std::string("\"<your secret key>\""))
            << "\n"
            << "        sessiontoken: " << YamlQuote(key.token) << "\n"
            << "        scheme: http\n"
            << "        endpoint: " << emulator.endpoint() << "\n"
            << "# environment:\n"
            << "export KAVREL_ZUB_DOMAIN=" << emulator.zub_domain() << "\n"
            << "export KAVREL_ZUB_SCHEME=http" << std::endl;
}

}  // namespace

// Exits with 0 after --help or a stop signal, and with 2 when the arguments, the data directory,
// the start or the seeding fail.
int main(int argc, char** argv) {
  Settings settings;
  // Set before parsing so that --task-pause can override it.
  settings.options.task_pause = std::chrono::milliseconds(500);
  if (auto status = ParseArguments(std::vector<std::string>(argv + 1, argv + argc), settings)) {
    return *status;
  }
  settings.shown_key = !settings.demo;
  if (!settings.options.data_dir.empty()) {
    if (auto status = PrepareDataDir(settings)) return *status;
  }

  // Block the stop signals before any thread starts, so every thread inherits
  // the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Created after the signal mask is set, so threads started from here on inherit it. The move
  // empties only the options; the seeding lists, usage text and flags in the settings remain
  // usable.
  kavrel::emulator::Emulator emulator(std::move(settings.options));
  if (auto status = emulator.Start(); !status) {
    std::cerr << "kavrel-emulator: " << status.error().Message() << "\n";
    return 2;
  }
  if (auto status = Seed(emulator, settings); !status) {
    emulator.Stop();
    return Fail(status.error().Message(), settings.usage);
  }
  // Still true only if no key flag was given and no data directory supplied a key.
  if (settings.demo) {
    std::cerr << "kavrel-emulator: no keys given, accepting the demo key "
              << kavrel::emulator::kDemoSecretId << "\n";
  }
  PrintConfiguration(emulator, settings);

  int signal_number = 0;
  // A stop signal that arrived during start-up stayed pending while blocked, so sigwait returns at
  // once and the emulator still stops in order.
  sigwait(&stop_signals, &signal_number);
  emulator.Stop();
  return 0;
}
