/*
 * Tests the console dialogue without a person at the keyboard. Text input and output go through
 * string streams bundled into one Console, and the clock can be replaced, so results are exact.
 * Hiding typed secrets needs a real terminal device, so that test opens a pseudo-terminal and
 * inspects its settings before, during and after.
 */
#include "config/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>

namespace kavrel::config {
namespace {

// The Console points at the streams inside the same object, so a copy or a moved object would
// point at the wrong ones. The descriptor -1 stands for input that is no terminal.
struct ScriptedConsole {
  explicit ScriptedConsole(std::string input) : in(std::move(input)) {
    io.in = &in;
    io.out = &out;
    io.err = &err;
    io.in_fd = -1;
  }
  std::istringstream in;
  std::ostringstream out, err;
  Console io;
};

TEST(ReadAnswer, FirstWordOfEachLine) {
  // The rest of a line is dropped, so after "first" comes "x" and not "second". An empty line and
  // the end of input both give an empty text.
  ScriptedConsole c("  AKID  \n\nfirst second third\n\tx\r\nlast");
  const char* want[] = {"AKID", "", "first", "x", "last", "", ""};
  for (const char* w : want) EXPECT_EQ(ReadAnswer(c.io), w);
}

TEST(ReadSecretAnswer, PipedInputBehavesLikeReadAnswer) {
  ScriptedConsole c("s3cr3t rest\nnext\n");
  EXPECT_EQ(ReadSecretAnswer(c.io), "s3cr3t");
  EXPECT_EQ(ReadSecretAnswer(c.io), "next");
  EXPECT_EQ(c.out.str(), "");
}

TEST(LogPlain, PrefixesTheLocalDateAndTime) {
  const char* old_tz = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  ScriptedConsole c("");
  // 2024-03-05 07:08:09 UTC
  c.io.now = [] { return std::chrono::system_clock::from_time_t(1709622489); };
  // Only the first line of a message gets the prefix, and a closing newline is added only where it
  // is missing.
  LogPlain(c.io, "Welcome!\nSecond line.");
  LogPlain(c.io, "ends with newline\n");
  EXPECT_EQ(c.err.str(),
            "2024/03/05 07:08:09 Welcome!\nSecond line.\n"
            "2024/03/05 07:08:09 ends with newline\n");
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(EchoOff, SilencesATerminalAndRestoresIt) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  {
    EchoOff guard(slave);
    EXPECT_TRUE(guard.active());
    termios during{};
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & ECHO, 0u);
    // With ECHONL the Enter key still moves to a new line while the typed text stays hidden.
    EXPECT_NE(during.c_lflag & ECHONL, 0u);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);

  // Interrupted while silent: the terminal gets its echo back and the signal
  // still ends the process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    EchoOff guard(slave);
    raise(SIGINT);
    // Reached only if the signal did not end the process; either exit code then fails the parent's
    // check, and 3 tells that the guard was never active.
    _exit(guard.active() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  // The settings belong to the terminal, not to the process, so the parent sees what the child
  // left behind.
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  close(slave);
  close(master);

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  EXPECT_FALSE(EchoOff(pipefd[0]).active());
  EXPECT_FALSE(EchoOff(-1).active());
  close(pipefd[0]);
  close(pipefd[1]);
}

}  // namespace
}  // namespace kavrel::config
