/*
 * Runs the built binary with --version in a fresh sandbox and expects exit status 0.
 */
#include <gtest/gtest.h>

#include "e2e/run_cli.h"

namespace kavrel::e2e {
namespace {

TEST(Smoke, BinaryRunsInSandbox) {
  Sandbox box;
  CliResult r = box.Run({"--version"});
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
}  // namespace kavrel::e2e
