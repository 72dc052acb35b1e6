#include "config/console.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <iterator>

#include "platform/quote.h"

namespace kavrel::config {

namespace {

// Ctrl-C while echo is off would leave the user's terminal silent; the
// handler restores it and lets the signal do what it did before.
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t g_echo_fd = -1;
termios g_echo_saved{};
struct sigaction g_previous[std::size(kRestoreSignals)];

void RestoreEchoAndReraise(int sig) {
  if (g_echo_fd >= 0) tcsetattr(g_echo_fd, TCSANOW, &g_echo_saved);
  for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    if (kRestoreSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  }
  raise(sig);
}

}  // namespace

platform::Error ShownOn(ShowOn where, std::string text) {
  return platform::Error::Make<ConsoleFailure>(where, std::move(text));
}

std::string ReadAnswer(Console& io) { return ReadAnswerUnlessEnded(io).value_or(""); }

std::optional<std::string> ReadAnswerUnlessEnded(Console& io) {
  io.out->flush();
  std::string line;
  // getline fails only when it took nothing at all: a last line without its
  // line break is still an answer.
  if (!std::getline(*io.in, line)) return std::nullopt;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t begin = 0;
  while (begin < line.size() && blank(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !blank(line[end])) ++end;
  return line.substr(begin, end - begin);
}

std::string ReadSecretAnswer(Console& io) {
  io.out->flush();
  EchoOff guard(io.in_fd);
  return ReadAnswer(io);
}

std::string ConsoleSafe(const Console& io, std::string_view text) {
  return platform::EscapeControls(io.secrets->Scrub(text));
}

void LogPlain(Console& io, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(io.now());
  std::tm local{};
  localtime_r(&t, &local);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  *io.err << line << std::flush;
}

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (fd_ < 0 || isatty(fd_) == 0 || tcgetattr(fd_, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The Enter key still moves the cursor on, so the next prompt starts a line.
  quiet.c_lflag |= ECHONL;
  g_echo_saved = saved_;
  g_echo_fd = fd_;
  struct sigaction restore {};
  restore.sa_handler = RestoreEchoAndReraise;
  sigemptyset(&restore.sa_mask);
  for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    sigaction(kRestoreSignals[i], &restore, &g_previous[i]);
  }
  active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
  if (!active_) Disarm();
}

void EchoOff::Disarm() {
  for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    sigaction(kRestoreSignals[i], &g_previous[i], nullptr);
  }
  g_echo_fd = -1;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  tcsetattr(fd_, TCSANOW, &saved_);
  Disarm();
}

}  // namespace kavrel::config
