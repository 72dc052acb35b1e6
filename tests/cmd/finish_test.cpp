// cmd::Finish: where each kind of failure is shown and the exit status.
#include "cmd/finish.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kavrel::cmd {
namespace {

// One row: an outcome, the exit status and the exact text wanted on both streams. Since an empty
// string is compared too, a message that lands on the wrong stream fails the row.
struct FinishCase {
  const char* name;
  platform::Status outcome;
  int exit;
  std::string out;
  std::string err;
};

TEST(Finish, ShowsEachFailureWhereItSaysAndEndsWithOne) {
  const FinishCase cases[] = {
      {.name = "success", .outcome = platform::Status::Ok(), .exit = 0, .out = "", .err = ""},
      {.name = "plain failure: standard output, scrubbed and escaped",
       .outcome = platform::Error("denied for s3cret-key\x1b[2J"),
       .exit = 1,
       .out = "denied for ***\\x1b[2J\n",
       .err = ""},
      {.name = "on output, as given",
       .outcome = config::ShownOn(config::ShowOn::kOutput, "Config File \"x\" Not Found"),
       .exit = 1,
       .out = "Config File \"x\" Not Found\n",
       .err = ""},
      {.name = "on error",
       .outcome = config::ShownOn(config::ShowOn::kError, "missing ) in expression"),
       .exit = 1,
       .out = "",
       .err = "missing ) in expression\n"},
      {.name = "on error after the prefix",
       .outcome = config::ShownOn(config::ShowOn::kErrorWithPrefix, "cannot use the file list"),
       .exit = 1,
       .out = "",
       .err = "Error: cannot use the file list\n"},
      {.name = "already shown", .outcome = AlreadyShown(), .exit = 1, .out = "", .err = ""},
  };
  for (const FinishCase& c : cases) {
    // New streams for each row keep the text of one outcome from counting towards the next.
    std::ostringstream out, err;
    config::Console console;
    console.out = &out;
    console.err = &err;
    // The secret has to be registered before Finish runs. In the plain failure row s3cret-key then
    // turns into ***, and the escape byte is printed as the four characters \x1b, so it cannot
    // drive the terminal.
    console.secrets->AddSecret("s3cret-key");
    EXPECT_EQ(Finish(console, c.outcome), c.exit) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
}

TEST(Finish, FatalFailureIsShownThenEndsTheProcessWithOne) {
  // The statement runs in a child process, so the exit does not end the test program. The pattern
  // is matched against the child's standard error, which is why console.err points at std::cerr;
  // text written to the local out stream would go unseen here.
  EXPECT_EXIT(
      {
        config::Console console;
        std::ostringstream out;
        console.out = &out;
        console.err = &std::cerr;
        Finish(console, FatalAfterShown(config::ShownOn(config::ShowOn::kError, "page failed"),
                                        "list objects error", platform::Error("cause")));
      },
      ::testing::ExitedWithCode(1), "page failed\n");
}

}  // namespace
}  // namespace kavrel::cmd
