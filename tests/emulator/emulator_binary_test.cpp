// The kavrel-emulator executable: start, serve one signed request, stop on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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

// Lines of the child's standard output up to and including the one starting
// with `last`.
std::vector<std::string> ReadUntil(FILE* out, const std::string& last) {
  std::vector<std::string> lines;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    lines.emplace_back(line);
    if (lines.back().rfind(last, 0) == 0) break;
  }
  return lines;
}

TEST(EmulatorBinary, PrintsTheCliSettingsAndKeepsItsGeneratedKeyAcrossRestarts) {
  const std::string dir = ::testing::TempDir() + "/emulator_data_" + std::to_string(::getpid());
  std::string first_key;
  std::string api_port;
  for (int run = 0; run < 2; ++run) {
    Child child = Spawn({"--data-dir", dir, "--filesystem", "kfs-1", "--bucket", "b-1"});
    ASSERT_GT(child.pid, 0);
    const auto lines = ReadUntil(child.out, "export KAVREL_ZUB_SCHEME");
    std::string text;
    for (const auto& l : lines) text += l;
    ASSERT_EQ(lines.back(), "export KAVREL_ZUB_SCHEME=http\n") << text;
    const std::string zub_port = lines[1].substr(lines[1].rfind(':') + 1);
    api_port = lines[0].substr(lines[0].rfind(':') + 1);
    api_port.pop_back();
    EXPECT_NE(text.find("export KAVREL_ZUB_DOMAIN=localhost:" + zub_port), std::string::npos) << text;
    EXPECT_NE(text.find("        endpoint: 127.0.0.1:" + api_port + "\n"), std::string::npos) << text;
    const auto at = text.find("secretkey: ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string key = text.substr(at, text.find('\n', at) - at);
    if (run == 0) first_key = key;
    EXPECT_EQ(key, first_key);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/kfs-1"));

    if (run == 1) {
      // The port is taken by the running instance.
      Child busy = Spawn({"--api-port", api_port, "--data-dir", dir + "-2"});
      EXPECT_EQ(Wait(busy.pid), 2);
      std::fclose(busy.out);
    }
    ::kill(child.pid, SIGINT);
    EXPECT_EQ(Wait(child.pid), 0);
    std::fclose(child.out);
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(dir + "-2");
}

TEST(EmulatorBinary, RefusesBadArguments) {
  const std::string file = ::testing::TempDir() + "/emulator_not_a_dir";
  std::ofstream(file) << "x";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port", "x"}, {"--key", "nocolon"}, {"--bogus"}, {"--keys"},
        {"--filesystem", "kfs-1"}, {"--data-dir", file + "/sub"}, {"--task-pause", "-1"},
        {"--data-dir", ::testing::TempDir() + "/emulator_bad_fs", "--filesystem", "../up"}}) {
    Child child = Spawn(args);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(Wait(child.pid), 2) << args[0];
    std::fclose(child.out);
  }
}

}  // namespace
}  // namespace kavrel::emulator
