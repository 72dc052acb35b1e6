/*
 * Clears the proxy variables and sets two KAVREL variables before GoogleTest parses its flags and
 * runs the tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // Tests only ever talk to servers on 127.0.0.1.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                            "all_proxy", "no_proxy", "NO_PROXY"}) {
    unsetenv(proxy);
  }
  // Overwrite 0 keeps a value already present in the environment.
  setenv("KAVREL_CLI", KAVREL_CLI_PATH, /*overwrite=*/0);
  setenv("KAVREL_SOURCE_DIR", KAVREL_SOURCE_PATH, /*overwrite=*/0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
