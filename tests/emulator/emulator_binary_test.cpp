// The kavrel-emulator executable: start, serve one signed request, stop on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/test_http.h"

namespace kavrel::emulator {
namespace {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    std::string bin = KAVREL_EMULATOR_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return Child{pid, ::fdopen(fds[0], "r")};
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmulatorBinary, ServesTheKeysOfItsKeyFileUntilSigterm) {
  const std::string key_file = ::testing::TempDir() + "/emulator_keys.txt";
  std::ofstream(key_file) << "# test keys\nAKIDfile:file-secret\nAKIDtok:tok-secret:tok-1\n";

  Child child = Spawn({"--port", "0", "--keys", key_file});
  ASSERT_GT(child.pid, 0);
  ASSERT_NE(child.out, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, child.out), nullptr);
  const std::string text = line;
  ASSERT_EQ(text.rfind("listening on 127.0.0.1:", 0), 0u) << text;
  const int port = std::stoi(text.substr(text.rfind(':') + 1));

  testing::ApiRequest r;
  r.host = "127.0.0.1:" + std::to_string(port);
  r.body = R"({"TaskId":"t-1"})";
  r.key = Key{"AKIDtok", "tok-secret", "tok-1"};
  auto reply = testing::ParseReply(testing::Exchange(static_cast<std::uint16_t>(port), r.Build()).bytes);
  ASSERT_TRUE(reply);
  // Verified (the signature and token pass), then the unknown task is refused.
  EXPECT_NE(reply->body.find("ResourceNotFound.TaskNotFound"), std::string::npos) << reply->body;

  r.key = Key{std::string(kDemoSecretId), std::string(kDemoSecretKey), ""};
  reply = testing::ParseReply(testing::Exchange(static_cast<std::uint16_t>(port), r.Build()).bytes);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("AuthFailure.SecretIdNotFound"), std::string::npos) << reply->body;

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(Wait(child.pid), 0);
  std::fclose(child.out);
}

TEST(EmulatorBinary, RefusesBadArguments) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port", "x"}, {"--key", "nocolon"}, {"--bogus"}, {"--keys"}}) {
    Child child = Spawn(args);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(Wait(child.pid), 2) << args[0];
    std::fclose(child.out);
  }
}

}  // namespace
}  // namespace kavrel::emulator
