/*
 * Carries a record from the Logger call to the sink. Logger::Log fills an Entry, asks the core's
 * Check whether to keep it, adds a stack trace if wanted and calls Write; a failed write is
 * reported to the error output. The sampler is itself a core around another one and does its
 * counting in Check, so Check has to run once per record, before Write. Options are functions run
 * on a LoggerBuild before the Logger is made.
 */
#include "log/core.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "log/buffer.h"
#include "log/format.h"

namespace kavrel::log {

// The lock is held across the whole loop, so a line that write(2) takes in pieces, say 60 of 100
// bytes and then 40, is not split by another thread's. On an error, the pieces already written
// stay written.
platform::Status LockedFdSyncer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Error(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

platform::Status LockedFdSyncer::Sync() {
  std::lock_guard lock(mu_);
  // Pipes and terminals do not support fsync, so syncing standard output can return an error.
  if (::fsync(fd_) != 0) return platform::Error(std::string("sync: ") + std::strerror(errno));
  return {};
}

namespace {

class SamplerCore final : public Core {
 public:
  // reset_at is the end of the current tick in nanoseconds since the epoch, and count the records
  // seen in it. Starting at 0 lets the first record open a tick.
  struct Counter {
    std::atomic<int64_t> reset_at{0};
    std::atomic<uint64_t> count{0};
  };
  // Rows are indexed by level value plus one, so values -1 to 5 have a row; others pass unsampled.
  static constexpr size_t kLevels = 7;
  // Messages whose hashes fall on the same slot share one count, which keeps the table's size
  // fixed.
  static constexpr size_t kPerLevel = 4096;
  using Counters = std::array<std::array<Counter, kPerLevel>, kLevels>;

  SamplerCore(std::shared_ptr<Core> inner, std::chrono::nanoseconds tick, int initial,
              int thereafter, std::shared_ptr<Counters> counters)
      : inner_(std::move(inner)),
        tick_(tick.count()),
        initial_(static_cast<uint64_t>(initial < 0 ? 0 : initial)),
        thereafter_(static_cast<uint64_t>(thereafter < 0 ? 0 : thereafter)),
        counters_(std::move(counters)) {}

  bool Enabled(Level level) const override { return inner_->Enabled(level); }

  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    // Passing on the same table makes loggers derived through With share one budget per message.
    return std::make_shared<SamplerCore>(inner_->With(fields), std::chrono::nanoseconds(tick_),
                                         static_cast<int>(initial_), static_cast<int>(thereafter_),
                                         counters_);
  }

  bool Check(const Entry& entry) const override {
    // Asked first, so that records the inner core refuses do not use up the count.
    if (!inner_->Check(entry)) return false;
    const int li = static_cast<int>(entry.level) + 1;
    if (li < 0 || li >= static_cast<int>(kLevels)) return true;
    Counter& c = (*counters_)[static_cast<size_t>(li)][Hash(entry.message) % kPerLevel];
    const uint64_t n = Increment(c, entry.time.utc.time_since_epoch().count());
    // With initial 2 and thereafter 3, records 1, 2, 5 and 8 of a tick pass. A thereafter of 0
    // drops all after the first two, and is tested before the remainder to avoid dividing by zero.
    if (n <= initial_) return true;
    return thereafter_ > 0 && (n - initial_) % thereafter_ == 0;
  }

  platform::Status Write(const Entry& entry, std::span<const Field> fields) override {
    return inner_->Write(entry, fields);
  }
  platform::Status Sync() override { return inner_->Sync(); }

 private:
  static uint64_t Hash(std::string_view s) {  // FNV-1a
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    return h;
  }

  // A tick starts with a record, not on a clock boundary. With a tick of one second, a record at
  // 5.2 s sets the end to 6.2 s; one at 6.1 s still counts in it, and one at 6.2 s opens the next.
  uint64_t Increment(Counter& c, int64_t now) const {
    int64_t reset_at = c.reset_at.load();
    if (reset_at > now) return c.count.fetch_add(1) + 1;
    // A new tick: the thread that moves reset_at restarts the count.
    if (c.reset_at.compare_exchange_strong(reset_at, now + tick_)) {
      c.count.store(1);
      return 1;
    }
    return c.count.fetch_add(1) + 1;
  }

  std::shared_ptr<Core> inner_;
  int64_t tick_;
  uint64_t initial_;
  uint64_t thereafter_;
  std::shared_ptr<Counters> counters_;
};

// Names that are not mangled, such as main, come back unchanged. The demangler allocates its
// result with malloc, hence the free.
std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// Records that end the process: flush what the program printed, then stop
// without running anything else (no static destructors, no deferred flush).
[[noreturn]] void ExitAfterFatal() {
  // cout goes first because, when synchronised with stdio, it passes its bytes to stdout, which
  // fflush then empties.
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

std::shared_ptr<Core> NewSampler(std::shared_ptr<Core> inner, std::chrono::nanoseconds tick,
                                 int initial, int thereafter) {
  return std::make_shared<SamplerCore>(std::move(inner), tick, initial, thereafter,
                                       std::make_shared<SamplerCore::Counters>());
}

std::string TakeStacktrace() {
  std::array<void*, 64> frames{};
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  struct Frame {
    std::string function = "??";
    const char* module = "??";
    uintptr_t offset = 0;
  };
  std::vector<Frame> named;
  named.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    void* pc = frames[static_cast<size_t>(i)];
    Frame f;
    f.offset = reinterpret_cast<uintptr_t>(pc);
    Dl_info info{};
    if (::dladdr(pc, &info) != 0) {
      if (info.dli_sname != nullptr) f.function = Demangle(info.dli_sname);
      if (info.dli_fname != nullptr) f.module = info.dli_fname;
      f.offset -= reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    named.push_back(std::move(f));
  }
  // The stack starts at the logger's caller: drop everything up to the end of
  // the first run of the logger's own frames (sanitizers may add a frame for
  // backtrace itself before it).
  auto own = [&](size_t i) { return named[i].function.starts_with("kavrel::log::"); };
  size_t start = 0;
  while (start < named.size() && !own(start)) ++start;
  // No logger frame could be named, so the whole stack is kept.
  if (start == named.size()) start = 0;
  while (start < named.size() && own(start)) ++start;

  std::string out;
  for (size_t i = start; i < named.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += named[i].function;
    out += "\n\t";
    out += named[i].module;
    char hex[24];
    std::snprintf(hex, sizeof hex, "+0x%zx", static_cast<size_t>(named[i].offset));
    out += hex;
  }
  return out;
}

Option ErrorOutput(std::shared_ptr<WriteSyncer> ws) {
  return [ws = std::move(ws)](LoggerBuild& b) { b.options.error_output = ws; };
}
Option Development() {
  return [](LoggerBuild& b) { b.options.development = true; };
}
Option AddCaller() {
  return [](LoggerBuild& b) { b.options.add_caller = true; };
}
Option AddStacktrace(Level level) {
  return [level](LoggerBuild& b) {
    b.options.add_stack = true;
    b.options.stack_level = level;
  };
}
Option WrapCore(std::function<std::shared_ptr<Core>(std::shared_ptr<Core>)> wrap) {
  return [wrap = std::move(wrap)](LoggerBuild& b) {
    // Each wrapper encloses those applied before it; a build without a core is left alone.
    if (b.core) b.core = wrap(std::move(b.core));
  };
}
Option WithClock(std::shared_ptr<const Clock> clock) {
  return [clock = std::move(clock)](LoggerBuild& b) { b.options.clock = clock; };
}

Logger::Logger(std::shared_ptr<Core> core, LoggerOptions options)
    : core_(std::move(core)), options_(std::move(options)) {
  // Log uses the clock without a check. A default-constructed Logger has no clock, but it has no
  // core either, so it stops before that use.
  if (!options_.clock) options_.clock = SystemClock();
}

void Logger::Log(Level level, std::string_view msg, std::span<const Field> fields,
                 platform::SourceLocation loc) const {
  // Terminal levels skip the quick Enabled test, though Check still decides whether they are
  // written.
  const bool terminal = level == Level::kPanic || level == Level::kFatal ||
                        (level == Level::kDPanic && options_.development);
  if (core_ && (terminal || core_->Enabled(level))) {
    Entry entry;
    entry.level = level;
    // Stamped before Check, since the sampler places the record in a tick by this time.
    entry.time = options_.clock->Now();
    entry.message = msg;
    if (options_.add_caller) {
      entry.caller.defined = true;
      entry.caller.file = loc.file_name();
      entry.caller.line = loc.line();
      entry.caller.function = loc.function_name();
    }
    if (core_->Check(entry)) {
      // The stack is walked only for records that passed Check, as that is slow. The string is
      // declared out here so its text lives until Write has returned.
      std::string stack;
      if (options_.add_stack && level >= options_.stack_level) {
        stack = TakeStacktrace();
        entry.stack = stack;
      }
      platform::Status st = core_->Write(entry, fields);
      // The results of reporting the failure are dropped, as there is nowhere left to send them.
      if (!st.ok() && options_.error_output) {
        BufferPtr b = Get();
        AppendTimeText(*b, entry.time);
        b->Append(" write error: ");
        b->Append(st.error().Message());
        b->AppendByte('\n');
        (void)options_.error_output->Write(b->view());
        (void)options_.error_output->Sync();
      }
    }
  }
  // Reached without a core too, so even a logger that discards everything ends the process on a
  // fatal record.
  if (!terminal) return;
  if (level == Level::kFatal) ExitAfterFatal();
  std::abort();  // panic, and dpanic in development mode
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  // With nothing to add, the copy shares this logger's core; otherwise the fields go into a new
  // core and this logger keeps its own.
  if (!core_ || fields.size() == 0) return *this;
  return Logger(core_->With(fields), options_);
}

platform::Status Logger::Sync() const {
  if (!core_) return {};
  return core_->Sync();
}

}  // namespace kavrel::log
