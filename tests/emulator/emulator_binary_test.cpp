// The kavrel-emulator executable: start, serve one signed request, stop on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/test_http.h"
#include "emulator/zub_signature.h"

namespace kavrel::emulator {
namespace {

// In a forked child: runs the emulator binary with `args`; never returns.
[[noreturn]] void ExecEmulator(const std::vector<std::string>& args) {
  // argv only borrows pointers into bin and copy, so both strings and vector must stay put until
  // execv has run. copy is filled before the loop takes addresses; growing it afterwards could
  // move the strings and leave argv pointing at freed memory.
  std::vector<char*> argv;
  std::string bin = KAVREL_EMULATOR_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  // execv gets no argument count; it finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// One spawned emulator. The defaults stand for a failed spawn, which is why tests check pid > 0
// before they use the rest. The test that spawns it must reap the process with Wait and close
// `out`, unless it hands `out` to ReadAll, which closes it.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// `out` reads the child's standard output, and its standard error too with
// `with_stderr`.
Child Spawn(const std::vector<std::string>& args, bool with_stderr = false) {
  // fds[0] is the read end, kept by the parent; fds[1] is the write end, which becomes the child's
  // standard output.
  int fds[2];
  // Without a pipe no process is forked, and the default Child with pid -1 fails the caller's
  // ASSERT_GT.
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    // Both streams then go into one pipe, so a test can look for an error message and for the
    // listening lines in the same text.
    if (with_stderr) ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // Replaces the child's program, so control does not come back here; a failed exec leaves with
    // 127, a status no test takes for success.
    ExecEmulator(args);
  }
  ::close(fds[1]);
  // The parent's own write end has to be closed by now: while it stayed open, reading to the end
  // of the pipe would not finish even after the child had exited.
  return Child{pid, ::fdopen(fds[0], "r")};
}

// Blocks until the child ends and reaps it. A child killed by a signal yields -1, so a test that
// sends SIGTERM and expects 0 also proves that the signal was handled and turned into a normal
// exit.
int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The storage listener's port, read from the second line the emulator
// prints at start-up ("zub listening on 127.0.0.1:<port>"); 0 if it is not
// there.
int ZubPortOf(const Child& child) {
  // Consumes the first two lines of the child's output, so it must be the first reader of `out`
  // and can be called once per child. fgets blocks until the emulator has printed them, which
  // doubles as the wait for start-up.
  char line[128] = {};
  if (std::fgets(line, sizeof line, child.out) == nullptr) return 0;
  if (std::fgets(line, sizeof line, child.out) == nullptr) return 0;
  const std::string text = line;
  EXPECT_EQ(text.rfind("zub listening on 127.0.0.1:", 0), 0u) << text;
  // The expectation above only records the failure; this return keeps std::stoi from throwing on a
  // line of another shape.
  if (text.rfind("zub listening on 127.0.0.1:", 0) != 0) return 0;
  return std::stoi(text.substr(text.rfind(':') + 1));
}

// Port 0 lets the system pick a free port, so the test must read the real one from the first line
// printed. One request is signed with a key of the file, the other with the demo key, which must
// be unknown once a key file is given.
TEST(EmulatorBinary, ServesTheKeysOfItsKeyFileUntilSigterm) {
  const std::string key_file = ::testing::TempDir() + "/emulator_keys.txt";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the child opens it. It covers a comment line, a key without a token and a key
  // with one.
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
  // All three parts must match the file's last line; an error about the task rather than about
  // authentication then shows that the key was accepted.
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
  // Status 0 means the emulator caught SIGTERM and shut down by itself; dying of the signal would
  // give -1.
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
    // A prefix match, so "export KAVREL_ZUB_SCHEME" finds "export KAVREL_ZUB_SCHEME=http\n".
    // Stopping here matters because the emulator goes on running: one more fgets would block with
    // nothing left to read.
    if (lines.back().rfind(last, 0) == 0) break;
  }
  return lines;
}

// Starts the emulator twice on one data directory. The first run generates a key and prints it,
// and the second must print the same one, so the directory may be removed only after both runs.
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
    // The trailing newline is kept on purpose: the search for the domain line below then matches
    // the port up to the end of the line, so 4012 cannot pass for 40123.
    const std::string zub_port = lines[1].substr(lines[1].rfind(':') + 1);
    api_port = lines[0].substr(lines[0].rfind(':') + 1);
    // Here the newline goes, because the endpoint check adds its own: "40123\n" becomes "40123".
    api_port.pop_back();
    EXPECT_NE(text.find("export KAVREL_ZUB_DOMAIN=localhost:" + zub_port), std::string::npos) << text;
    EXPECT_NE(text.find("        endpoint: 127.0.0.1:" + api_port + "\n"), std::string::npos) << text;
    const auto at = text.find("secretkey: ");
    ASSERT_NE(at, std::string::npos) << text;
    // Takes the text from the label to the end of its line, so the label is part of the compared
    // string in both runs.
    const std::string key = text.substr(at, text.find('\n', at) - at);
    // In run 0 the comparison below is of the key with itself; only run 1 tests that it was kept.
    if (run == 0) first_key = key;
    EXPECT_EQ(key, first_key);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/kfs-1"));

    ::kill(child.pid, SIGINT);
    EXPECT_EQ(Wait(child.pid), 0);
    std::fclose(child.out);
  }
  std::filesystem::remove_all(dir);
}

// A second emulator on a data directory in use stops at once, naming it,
// and leaves the first one's keys and tasks alone; once the first is gone the
// directory is free again.
TEST(EmulatorBinary, RefusesADataDirectoryInUse) {
  const std::string dir = ::testing::TempDir() + "/emulator_shared_" + std::to_string(::getpid());
  Child first = Spawn({"--data-dir", dir});
  ASSERT_GT(first.pid, 0);
  // Waiting for the last start-up line makes sure the first emulator already holds the directory
  // when the second one starts.
  ASSERT_EQ(ReadUntil(first.out, "export KAVREL_ZUB_SCHEME").back(),
            "export KAVREL_ZUB_SCHEME=http\n");

  Child second = Spawn({"--data-dir", dir}, /*with_stderr=*/true);
  ASSERT_GT(second.pid, 0);
  // What it says until it exits (end of the pipe), within a bound.
  std::string said;
  // The loop reads the bare descriptor, not the FILE: poll sees only what is in the pipe and would
  // miss bytes already taken into the stream's buffer.
  const int fd = ::fileno(second.out);
  // The deadline is fixed once, so the five seconds cover all the reads together and do not start
  // again with each chunk.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
    // Rounded up, so 0.4 ms left becomes a wait of 1 ms; cutting it down to 0 would end the loop
    // before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(second.pid, SIGKILL);
      // The kill just before lets the Wait below return. It then yields -1, so the status check
      // fails as well.
      ADD_FAILURE() << "the second emulator is still running: " << said;
      break;
    }
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 is the end of the pipe: the child has exited and its write end is closed.
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(Wait(second.pid), 2) << said;
  std::fclose(second.out);
  EXPECT_NE(said.find("data directory " + dir + " is in use"), std::string::npos) << said;
  // The refusal must come before either listener is announced.
  EXPECT_EQ(said.find("listening"), std::string::npos) << said;

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(Wait(first.pid), 0);
  std::fclose(first.out);
  // Started only after the first process has been reaped, so nothing of it can still hold the
  // directory.
  Child third = Spawn({"--data-dir", dir});
  ASSERT_GT(third.pid, 0);
  EXPECT_EQ(ReadUntil(third.out, "export KAVREL_ZUB_SCHEME").back(),
            "export KAVREL_ZUB_SCHEME=http\n");
  ::kill(third.pid, SIGTERM);
  EXPECT_EQ(Wait(third.pid), 0);
  std::fclose(third.out);
  std::filesystem::remove_all(dir);
}

// A signed HEAD of a bucket (or a plain request to the control host) over a
// raw socket; the status code of the reply, 0 when there is none.
int ZubStatus(int port, const std::string& method, const std::string& host, const std::string& target,
              const Key& key, const std::string& body = "") {
  // The request is written by hand so that method, host and target go out exactly as signed. A Key
  // with an empty id sends no Authorization header, which is how the tests call the control
  // endpoints.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!key.secret_id.empty()) {
    ZubSignInput in;
    in.method = method;
    in.target = target;
    // The signed host is the same string as in the Host line above; if the two differed, the
    // signature would not match the request.
    in.headers = {{"Host", host}};
    in.secret_id = key.secret_id;
    in.secret_key = key.secret_key;
    in.start = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    request += "Authorization: " + ZubAuthorizationValue(in).value() + "\r\n";
  }
  // Content-Length is sent even for an empty body, as 0, and "Connection: close" has the server
  // end the connection after its one reply.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  auto reply = testing::ParseReply(testing::Exchange(static_cast<std::uint16_t>(port), request).bytes);
  return reply ? reply->status : 0;
}

// The Host header alone selects what is addressed: "tree-1.zub.ap-guangzhou.localhost:<port>" is a
// bucket, while the bare domain is the control host. Exchange is given just the port, so none of
// these names has to resolve.
TEST(EmulatorBinary, ServesBucketsOnItsStoragePort) {
  const std::string key_file = ::testing::TempDir() + "/emulator_zub_keys.txt";
  std::ofstream(key_file) << "AKIDzub:zub-secret\n";
  Child child = Spawn({"--keys", key_file, "--zub-port", "0", "--bucket", "tree-1:pns", "--bucket",
                       "flat-1", "--zub-admin"});
  ASSERT_GT(child.pid, 0);
  const int port = ZubPortOf(child);
  ASSERT_GT(port, 0);
  const std::string domain = "localhost:" + std::to_string(port);
  const Key key{"AKIDzub", "zub-secret", ""};

  EXPECT_EQ(ZubStatus(port, "HEAD", "tree-1.zub.ap-guangzhou." + domain, "/", key), 200);
  EXPECT_EQ(ZubStatus(port, "HEAD", "flat-1.zub.ap-guangzhou." + domain, "/", key), 200);
  EXPECT_EQ(ZubStatus(port, "HEAD", "none-1.zub.ap-guangzhou." + domain, "/", key), 404);
  EXPECT_EQ(ZubStatus(port, "HEAD", "tree-1.zub.ap-guangzhou." + domain, "/",
                      Key{std::string(kDemoSecretId), std::string(kDemoSecretKey), ""}),
            403);

  // The control endpoints script a fault for the next request.
  EXPECT_EQ(ZubStatus(port, "POST", domain, "/_emulator/faults", Key{},
                      R"({"kind":"status","status":503,"method":"HEAD"})"),
            200);
  // A refused script must not be queued: the next HEAD still gets the 503 scripted before it, and
  // the one after that gets 200.
  EXPECT_EQ(ZubStatus(port, "POST", domain, "/_emulator/faults", Key{}, R"({"kind":"bogus"})"), 400);
  EXPECT_EQ(ZubStatus(port, "HEAD", "tree-1.zub.ap-guangzhou." + domain, "/", key), 503);
  // The fault was used up by the request before, so the same HEAD succeeds again.
  EXPECT_EQ(ZubStatus(port, "HEAD", "tree-1.zub.ap-guangzhou." + domain, "/", key), 200);
  EXPECT_EQ(ZubStatus(port, "POST", domain, "/_emulator/buckets", Key{}, R"({"name":"new-1"})"), 200);
  EXPECT_EQ(ZubStatus(port, "HEAD", "new-1.zub.ap-guangzhou." + domain, "/", key), 200);
  EXPECT_EQ(ZubStatus(port, "GET", domain, "/_emulator/connections", Key{}), 200);

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(Wait(child.pid), 0);
  std::fclose(child.out);
}

// A synthetic bucket is given as NAME:COUNT:PATTERN, where the run of # holds the object's number
// padded with zeros. Numbers start at 0, so 3000 objects end at d/2999.x.
TEST(EmulatorBinary, ServesSyntheticBucketsAndDiscardsData) {
  const std::string key_file = ::testing::TempDir() + "/emulator_zub_keys2.txt";
  std::ofstream(key_file) << "AKIDzub:zub-secret\n";
  Child child = Spawn({"--keys", key_file, "--discard-data", "--bucket", "flat-1", "--synthetic-bucket",
                       "syn-1:3000:d/####.x", "--synthetic-bucket", "syn-2:12"});
  ASSERT_GT(child.pid, 0);
  const int port = ZubPortOf(child);
  ASSERT_GT(port, 0);
  const std::string domain = ".zub.ap-guangzhou.localhost:" + std::to_string(port);
  const Key key{"AKIDzub", "zub-secret", ""};

  EXPECT_EQ(ZubStatus(port, "HEAD", "syn-1" + domain, "/d/2999.x", key), 200);
  // The first number past the end: 3000 fits the four digits of the pattern but not the count.
  EXPECT_EQ(ZubStatus(port, "HEAD", "syn-1" + domain, "/d/3000.x", key), 404);
  // Twelve objects are numbered 0 to 11, so two digits are enough and the last key is k11.
  EXPECT_EQ(ZubStatus(port, "HEAD", "syn-2" + domain, "/k11", key), 200);  // "k##" by default
  EXPECT_EQ(ZubStatus(port, "HEAD", "syn-2" + domain, "/k12", key), 404);
  EXPECT_EQ(ZubStatus(port, "PUT", "flat-1" + domain, "/o", key, "abc"), 200);
  EXPECT_EQ(ZubStatus(port, "HEAD", "flat-1" + domain, "/o", key), 200);
  // With --discard-data the object is known, as the HEAD shows, but its bytes were not kept, so
  // reading them is answered with 501.
  EXPECT_EQ(ZubStatus(port, "GET", "flat-1" + domain, "/o", key), 501);

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(Wait(child.pid), 0);
  std::fclose(child.out);
}

TEST(EmulatorBinary, RefusesBadArguments) {
  const std::string file = ::testing::TempDir() + "/emulator_not_a_dir";
  std::ofstream(file) << "x";
  // The first entry spells out its type because the others are bare braces, from which the
  // compiler could not deduce one. Among the near misses: 70000 is above the highest port 65535,
  // "a#b#" has two separate runs of #, and "k##" has names for 100 objects, not 1000.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port", "x"},
        {"--key", "nocolon"},
        {"--bogus"},
        {"--keys"},
        {"--zub-port", "70000"},
        {"--bucket", "Upper-Case"},
        {"--bucket", "b-1@"},
        {"--bucket", "b-1@Bad_Region"},
        {"--filesystem", "kfs-1"},
        {"--data-dir", file + "/sub"},
        {"--task-pause", "-1"},
        {"--latency", "20"},
        {"--latency", "11m"},
        {"--data-dir", ::testing::TempDir() + "/emulator_bad_fs", "--filesystem", "../up"},
        {"--synthetic-bucket", "s-1"},
        {"--synthetic-bucket", "s-1:x"},
        {"--synthetic-bucket", "s-1:10:nohash"},
        {"--synthetic-bucket", "s-1:10:a#b#"},
        {"--synthetic-bucket", "s-1:1000:k##"},
        {"--discard-data", "--data-dir", ::testing::TempDir() + "/emulator_discard"}}) {
    Child child = Spawn(args);
    ASSERT_GT(child.pid, 0);
    // Status 2 tells a refusal from 127, a binary that could not be run, and from -1, death by a
    // signal.
    EXPECT_EQ(Wait(child.pid), 2) << args[0];
    std::fclose(child.out);
  }
}

// Everything the child writes until it exits.
std::string ReadAll(FILE* in) {
  std::string text;
  char buf[4096];
  // fread returns 0 at the end of the pipe, which comes when the child has exited. The stream is
  // closed below, so callers must not close it again.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
  std::fclose(in);
  return text;
}

// The flags go through the program's parser: --help lists every flag, and a
// bad flag or value is named on standard error before the usage, status 2.
TEST(EmulatorBinary, HelpListsEveryFlagAndBadFlagsAreNamed) {
  Child help = Spawn({"--help"});
  ASSERT_GT(help.pid, 0);
  const std::string text = ReadAll(help.out);
  EXPECT_EQ(Wait(help.pid), 0);
  for (const char* flag : {"--api-port", "--port", "--keys", "--key", "--task", "--zub-port",
                           "--zub-domain", "--data-dir", "--bucket", "--synthetic-bucket",
                           "--discard-data", "--zub-admin", "--filesystem", "--task-pause",
                           "--latency"}) {
    // The space after the flag keeps one from passing for another: without it "--keys" would
    // satisfy the search for "--key".
    EXPECT_NE(text.find(std::string(flag) + " "), std::string::npos) << flag << "\n" << text;
  }
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  for (const Case& c : {
           Case{.args = {"--bogus"}, .says = "kavrel-emulator: unknown flag: --bogus\n"},
           Case{.args = {"--keys"}, .says = "kavrel-emulator: flag needs an argument: --keys\n"},
           Case{.args = {"--port=x"}, .says = "kavrel-emulator: invalid port: x\n"},
           Case{.args = {"--latency", "fast"},
                .says = "kavrel-emulator: invalid latency \"fast\": write it like 20ms, 2s or 0"},
           Case{.args = {"stray"}, .says = "kavrel-emulator: unknown command \"stray\""},
       }) {
    Child child = Spawn(c.args, /*with_stderr=*/true);
    ASSERT_GT(child.pid, 0);
    // Reads to the end before Wait: a child whose output filled the pipe would block while writing
    // and never exit.
    const std::string said = ReadAll(child.out);
    EXPECT_EQ(Wait(child.pid), 2) << c.args[0];
    // The message must be the very first thing written, before the usage text checked next.
    EXPECT_EQ(said.rfind(c.says, 0), 0u) << said;
    EXPECT_NE(said.find("Usage:"), std::string::npos) << said;
  }
}

// Runs the emulator with `args` to its end, standard output discarded and
// standard error kept; status -1 when it still ran after `timeout` (it is
// then killed).
struct Ended {
  // Stays -1 unless the process exited by itself, so a timeout, a failed fork and death by a
  // signal all look the same to a test.
  int status = -1;
  std::string err;
};
Ended RunToEnd(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  // The name is built before the fork, so parent and child agree on it although their process ids
  // differ. With a file instead of a pipe the child cannot block on output that nobody is reading
  // yet.
  const std::string err_file = ::testing::TempDir() + "/emulator_err_" + std::to_string(::getpid());
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* out = std::freopen("/dev/null", "w", stdout);
    std::FILE* err = std::freopen(err_file.c_str(), "w", stderr);
    if (out == nullptr || err == nullptr) ::_exit(127);
    ExecEmulator(args);
  }
  Ended ended;
  if (pid < 0) return ended;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t done = 0;
  // A bounded wait for a process that may hang: checked every 20 ms.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // waitpid with WNOHANG returns 0 while the child runs, so 0 here means the deadline passed. The
  // child is then killed and reaped, and the status is left at -1.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    ended.status = WEXITSTATUS(status);
  }
  std::ifstream in(err_file);
  ended.err.assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(err_file);
  return ended;
}

// Key files and saved tasks are read only when they are regular files of a
// bounded size: a FIFO, a device, a directory or a huge file ends the start
// with a message naming it and status 2, without hanging or reading for ever.
TEST(EmulatorBinary, RefusesKeyAndTaskFilesThatAreNotSmallRegularFiles) {
  namespace fs = std::filesystem;
  const fs::path root = ::testing::TempDir() + "/emulator_files_" + std::to_string(::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "dir");
  // Nobody writes to this FIFO, so a plain open for reading would block for ever; the time limit
  // of RunToEnd turns such a hang into a failure.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  std::ofstream(root / "big") << "";
  // 2u << 20 is 2097152 bytes, twice the limit of 1048576 named in the message. The file has to
  // exist before it can be resized.
  fs::resize_file(root / "big", 2u << 20);
  for (const char* data : {"keys-fifo", "tasks-fifo", "tasks-zero"})
    fs::create_directories(root / data);
  ASSERT_EQ(::mkfifo((root / "keys-fifo/keys").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "tasks-fifo/.tasks.json").c_str(), 0600), 0);
  // Reading through this link would never reach an end. The message must name the link inside the
  // data directory.
  fs::create_symlink("/dev/zero", root / "tasks-zero/.tasks.json");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {.args = {"--keys", (root / "fifo").string()},
       .message = (root / "fifo").string() + " is not a regular file"},
      {.args = {"--keys", "/dev/zero"}, .message = "/dev/zero is not a regular file"},
      {.args = {"--keys", (root / "dir").string()},
       .message = (root / "dir").string() + " is not a regular file"},
      {.args = {"--keys", (root / "big").string()},
       .message = (root / "big").string() + " is larger than 1048576 bytes"},
      {.args = {"--data-dir", (root / "keys-fifo").string()},
       .message = (root / "keys-fifo/keys").string() + " is not a regular file"},
      {.args = {"--data-dir", (root / "tasks-fifo").string()},
       .message = (root / "tasks-fifo/.tasks.json").string() + " is not a regular file"},
      {.args = {"--data-dir", (root / "tasks-zero").string()},
       .message = (root / "tasks-zero/.tasks.json").string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    // Adds the last argument, the path under test, to each failure message of this round.
    SCOPED_TRACE(c.args.back());
    const Ended ended = RunToEnd(c.args, std::chrono::seconds(20));
    EXPECT_EQ(ended.status, 2) << ended.err;
    EXPECT_NE(ended.err.find(c.message), std::string::npos) << ended.err;
  }
  fs::remove_all(root);
}

// "--bucket NAME@REGION" puts the bucket in that region, where tasks find it.
TEST(EmulatorBinary, CreatesBucketsInTheirRegion) {
  const std::string dir = ::testing::TempDir() + "/emulator_region_" + std::to_string(::getpid());
  // Placed beside the data directory, not in it, and therefore removed separately at the end.
  const std::string key_file = dir + "-keys";
  std::ofstream(key_file) << "AKIDregion:region-secret\n";
  Child child = Spawn({"--keys", key_file, "--data-dir", dir, "--filesystem", "kfs-1", "--bucket",
                       "b-1@ap-east", "--bucket", "t-1@ap-east:pns", "--bucket", "plain-1"});
  ASSERT_GT(child.pid, 0);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, child.out), nullptr);
  const std::string text = line;
  ASSERT_EQ(text.rfind("listening on 127.0.0.1:", 0), 0u) << text;
  const auto port = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  // Sends one signed create request for the given region and returns the reply's body, or an empty
  // string without a reply, in which none of the searches below finds its text.
  auto create = [&](const std::string& bucket, const std::string& region) {
    testing::ApiRequest r;
    r.host = "127.0.0.1:" + std::to_string(port);
    r.action = "CreateDataRepositoryTask";
    r.body = R"({"TaskType":"ZUB_TO_FS","Bucket":")" + bucket + R"(","FileSystemId":"kfs-1"})";
    r.key = Key{"AKIDregion", "region-secret", ""};
    r.extra_headers.push_back({"X-QX-Region", region});
    auto reply = testing::ParseReply(testing::Exchange(port, r.Build()).bytes);
    return reply ? reply->body : std::string();
  };
  EXPECT_NE(create("b-1", "ap-east").find("TaskId"), std::string::npos);
  EXPECT_NE(create("t-1", "ap-east").find("TaskId"), std::string::npos);
  // The name exists, but in ap-east; asking in another region must not find it. plain-1, given
  // without a region, is found in ap-guangzhou.
  EXPECT_NE(create("b-1", "ap-guangzhou").find("BucketNotFound"), std::string::npos);
  EXPECT_NE(create("plain-1", "ap-guangzhou").find("TaskId"), std::string::npos);
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(Wait(child.pid), 0);
  std::fclose(child.out);
  std::filesystem::remove_all(dir);
  std::filesystem::remove(key_file);
}

// A port another process listens on is refused for either listener.
TEST(EmulatorBinary, RefusesABusyPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The same address the emulator listens on, so the two really collide. The port is left at 0 and
  // the system picks a free one.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // Reads back the port that bind chose; it comes in network byte order, hence the ntohs.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string busy = std::to_string(ntohs(addr.sin_port));
  for (const char* flag : {"--port", "--zub-port"}) {
    Child child = Spawn({flag, busy});
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(Wait(child.pid), 2) << flag;
    std::fclose(child.out);
  }
  ::close(fd);
}

}  // namespace
}  // namespace kavrel::emulator
