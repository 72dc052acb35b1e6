// What keeps the emulator's two listeners usable under abuse: slow clients,
// too many connections, oversized bodies, endless request streams, and a
// data directory claimed twice. Raw sockets, so that a client can be exactly
// as slow or as greedy as the case needs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/test_http.h"
#include "emulator/zub_signature.h"

namespace kavrel::emulator {
namespace {

using namespace std::chrono_literals;
using testing::ApiRequest;
using testing::ParsedReply;

constexpr const char* kBucket = "data-1250000000";

// Connected loopback sockets, closed when the test ends.
class Sockets {
 public:
  ~Sockets() {
    for (int fd : fds_) ::close(fd);
  }
  int Open(std::uint16_t port) {
    const int fd = testing::ConnectLoopback(port);
    if (fd < 0) return -1;
    fds_.push_back(fd);
    return fd;
  }
  void Close(int fd) {
    ::close(fd);
    std::erase(fds_, fd);
  }

 private:
  std::vector<int> fds_;
};

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one reply (head and Content-Length body) within `wait`; nullopt when
// none came whole.
std::optional<ParsedReply> ReadReply(int fd, std::chrono::milliseconds wait = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string bytes;
  char buf[4096];
  for (;;) {
    if (auto reply = testing::ParseReply(bytes)) {
      const auto length = reply->Header("Content-Length");
      const std::size_t head = bytes.find("\r\n\r\n") + 4;
      if (!length || bytes.size() - head >= std::stoul(*length)) return reply;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// Waits up to `wait` for the server to end the connection; what it sent
// before, or nullopt when the connection is still open.
// Reads what the peer sends, appending it to `bytes`, until it closes (true)
// or `wait` passes (false); a caller that waits in steps keeps its bytes.
bool ReadUntilClosed(int fd, std::chrono::milliseconds wait, std::string& bytes) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> WaitClosed(int fd, std::chrono::milliseconds wait) {
  std::string bytes;
  if (!ReadUntilClosed(fd, wait, bytes)) return std::nullopt;
  return bytes;
}

// A signed cloud API status query.
std::string ApiQuery(const Emulator& emu, bool close) {
  ApiRequest r;
  r.host = emu.endpoint();
  r.body = R"({"TaskId":"t-1"})";
  r.close = close;
  return r.Build();
}

// A signed object storage request for `target` of kBucket.
std::string ZubRequest(const Emulator& emu, const std::string& method, const std::string& target,
                       const std::string& extra_headers = "", bool close = true) {
  const std::string host = emu.ZubHost(kBucket);
  ZubSignInput in;
  in.method = method;
  in.target = target;
  in.headers = {{"Host", host}};
  in.secret_id = std::string(kDemoSecretId);
  in.secret_key = std::string(kDemoSecretKey);
  in.start = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return method + " " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nAuthorization: " + ZubAuthorizationValue(in).value() + "\r\n" + extra_headers +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// One of the two listeners, as a test drives it.
struct Listener {
  const char* name;
  std::function<std::uint16_t(const Emulator&)> port;
  // A request that the listener answers with 200 and that keeps the connection.
  std::function<std::string(const Emulator&)> keep_alive_request;
  const char* busy_code;  // error code of the 503 beyond the connection limit
  // Scripts the next request's reply to stall after its first body byte.
  std::function<void(Emulator&, std::chrono::milliseconds)> stall_next;
  // Waits until `count` requests are on record.
  std::function<bool(const Emulator&, std::size_t)> wait_recorded;
};

const Listener kListeners[] = {
    {.name = "cloud API",
     .port = [](const Emulator& emu) { return emu.port(); },
     .keep_alive_request = [](const Emulator& emu) { return ApiQuery(emu, false); },
     .busy_code = "RequestLimitExceeded",
     .stall_next =
         [](Emulator& emu, std::chrono::milliseconds hold) {
           emu.Script(Reply::Success().WithFault(Fault::Stall(1, hold)));
         },
     .wait_recorded = [](const Emulator& emu,
                         std::size_t count) { return emu.WaitForRequests(count, 5s); }},
    {.name = "object storage",
     .port = [](const Emulator& emu) { return emu.zub_port(); },
     .keep_alive_request =
         [](const Emulator& emu) { return ZubRequest(emu, "HEAD", "/", "", false); },
     .busy_code = "SlowDown",
     .stall_next = [](Emulator& emu,
                      std::chrono::milliseconds hold) { emu.ScriptZub(Fault::Stall(1, hold)); },
     .wait_recorded = [](const Emulator& emu,
                         std::size_t count) { return emu.WaitForZubRequests(count, 5s); }},
};

// ---------------------------------------------------------------- latency

// Every reply starts the latency after its request arrived, the second one
// on a kept-alive connection too, and each connection waits on its own: a
// reply stalled on one connection holds up no other.
TEST(EmulatorLimits, LatencyDelaysEachReplyOnItsOwnConnection) {
  Options options;
  options.latency = 300ms;
  Emulator emu(options);
  ASSERT_TRUE(emu.Start());
  ASSERT_TRUE(emu.CreateBucket(kBucket));
  for (const auto& listener : kListeners) {
    SCOPED_TRACE(listener.name);
    Sockets sockets;
    const int stalled = sockets.Open(listener.port(emu));
    const int kept = sockets.Open(listener.port(emu));
    ASSERT_GE(stalled, 0);
    ASSERT_GE(kept, 0);
    listener.stall_next(emu, 60s);
    ASSERT_TRUE(SendAll(stalled, listener.keep_alive_request(emu)));
    ASSERT_TRUE(listener.wait_recorded(emu, 1));
    for (std::size_t i = 0; i < 2; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(SendAll(kept, listener.keep_alive_request(emu)));
      const auto reply = ReadReply(kept, 10s);
      ASSERT_TRUE(reply) << "request " << i << " was held up by the stalled one";
      EXPECT_EQ(reply->status, 200);
      EXPECT_GE(std::chrono::steady_clock::now() - sent, options.latency) << "request " << i;
    }
    emu.ClearRequests();
    emu.ClearZubRequests();
  }
}

// The storage listener counts the requests it handles at once: never two on
// one kept-alive connection, two when two connections wait for their replies
// (control requests are not counted); a reset peak starts again from those
// still in flight.
TEST(EmulatorLimits, CountsStorageRequestsInFlight) {
  Options options;
  options.latency = 20ms;
  options.zub_admin = true;
  Emulator emu(options);
  ASSERT_TRUE(emu.Start());
  ASSERT_TRUE(emu.CreateBucket(kBucket));
  const auto admin = [&emu](const std::string& method) {
    const auto reply = testing::ParseReply(
        testing::Exchange(emu.zub_port(), method + " /_emulator/in-flight HTTP/1.1\r\nHost: " +
                                              emu.zub_domain() + "\r\nConnection: close\r\n\r\n")
            .bytes);
    return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
  };
  Sockets sockets;
  const int first = sockets.Open(emu.zub_port());
  const int second = sockets.Open(emu.zub_port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SendAll(first, ZubRequest(emu, "HEAD", "/", "", false)));
    ASSERT_TRUE(ReadReply(first));
  }
  EXPECT_EQ(emu.PeakZubRequestsInFlight(), 1u);

  emu.ScriptZub(ZubFault(Fault::Stall(1, 60s)).Times(2));
  ASSERT_TRUE(SendAll(first, ZubRequest(emu, "GET", "/", "", false)));
  ASSERT_TRUE(SendAll(second, ZubRequest(emu, "GET", "/", "", false)));
  ASSERT_TRUE(emu.WaitForZubRequests(5, 5s));
  EXPECT_EQ(emu.ZubRequestsInFlight(), 2u);
  EXPECT_EQ(emu.PeakZubRequestsInFlight(), 2u);
  EXPECT_EQ(admin("GET"), nlohmann::json({{"current", 2}, {"peak", 2}}));
  emu.ResetPeakZubRequestsInFlight();
  EXPECT_EQ(emu.PeakZubRequestsInFlight(), 2u) << "both are still in flight";

  emu.Stop();  // cuts the stalls short
  EXPECT_EQ(emu.ZubRequestsInFlight(), 0u);
  EXPECT_EQ(emu.PeakZubRequestsInFlight(), 2u);
  emu.ResetPeakZubRequestsInFlight();
  EXPECT_EQ(emu.PeakZubRequestsInFlight(), 0u);
}

// ---------------------------------------------------------------- slow clients

TEST(EmulatorLimits, SlowClientsDoNotHoldUpTheCloudApi) {
  Emulator emu;
  ASSERT_TRUE(emu.Start());
  Sockets sockets;
  // Silent connections and connections stuck halfway through their head,
  // more than there used to be workers.
  for (int i = 0; i < 12; ++i) {
    const int fd = sockets.Open(emu.port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      ASSERT_TRUE(SendAll(fd, "POST / HTTP/1.1\r\nHost: " + emu.endpoint() + "\r\n"));
    }
  }
  const auto started = std::chrono::steady_clock::now();
  const auto reply =
      testing::ParseReply(testing::Exchange(emu.port(), ApiQuery(emu, true), 3s).bytes);
  ASSERT_TRUE(reply) << "no reply while slow clients were connected";
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("ResourceNotFound.TaskNotFound"), std::string::npos) << reply->body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// A connection that sends nothing ends after the idle time; one that
// trickles its head gets 408 once the head deadline passes, however steadily
// its bytes come.
TEST(EmulatorLimits, SlowHeadsAreCutOffAtTheirDeadline) {
  Options options;
  options.keep_alive_timeout = 1s;
  options.head_timeout = 600ms;
  Emulator emu(options);
  ASSERT_TRUE(emu.Start());
  for (const auto& listener : kListeners) {
    SCOPED_TRACE(listener.name);
    Sockets sockets;
    const int silent = sockets.Open(listener.port(emu));
    const int trickler = sockets.Open(listener.port(emu));
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickler, 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendAll(trickler, "GET / HTTP/1.1\r\n"));
    // One byte every 100 ms, well within the 10 s between bytes, until the
    // reply starts (a byte sent after it could reset the connection and lose it).
    std::string trickler_end;
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
      if (trickler_end.empty()) SendAll(trickler, "X");
      closed = ReadUntilClosed(trickler, 100ms, trickler_end);
    }
    ASSERT_TRUE(closed) << "a trickling head kept its connection for 4 s";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    const auto timeout = testing::ParseReply(trickler_end);
    ASSERT_TRUE(timeout) << trickler_end;
    EXPECT_EQ(timeout->status, 408);

    const auto silent_end = WaitClosed(silent, 3s);
    ASSERT_TRUE(silent_end) << "a silent connection outlived the idle time";
    EXPECT_EQ(*silent_end, "");
  }
}

// ---------------------------------------------------------------- connection limit

// Up to the limit every connection is served; beyond it a connection gets a
// 503 that names the cause instead of silence, and once a connection ends
// there is room again.
TEST(EmulatorLimits, ConnectionsBeyondTheLimitGetA503) {
  Options options;
  options.keep_alive_timeout = 30s;  // the held connections stay for the whole test
  Emulator emu(options);
  ASSERT_TRUE(emu.Start());
  ASSERT_TRUE(emu.CreateBucket(kBucket));
  ASSERT_EQ(options.max_connections, 128u);
  for (const auto& listener : kListeners) {
    SCOPED_TRACE(listener.name);
    const std::uint16_t port = listener.port(emu);
    const std::string request = listener.keep_alive_request(emu);
    Sockets sockets;
    std::vector<int> held;
    for (std::size_t i = 0; i < options.max_connections; ++i) {
      const int fd = sockets.Open(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, request));
      const auto reply = ReadReply(fd);
      ASSERT_TRUE(reply) << "connection " << i;
      ASSERT_EQ(reply->status, 200) << "connection " << i;
      held.push_back(fd);
    }
    for (int i = 0; i < 3; ++i) {
      const int fd = sockets.Open(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, request));
      const auto reply = ReadReply(fd);
      ASSERT_TRUE(reply) << "a connection beyond the limit got no reply";
      EXPECT_EQ(reply->status, 503);
      EXPECT_EQ(reply->Header("Connection"), "close");
      EXPECT_NE(reply->body.find(listener.busy_code), std::string::npos) << reply->body;
      EXPECT_TRUE(WaitClosed(fd, 2s));
    }
    sockets.Close(held.back());
    // The server sees the hang-up within moments; a client retrying gets in.
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         status != 200 && std::chrono::steady_clock::now() < until;) {
      const int fd = sockets.Open(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, request));
      const auto reply = ReadReply(fd, 2s);
      sockets.Close(fd);
      status = reply ? reply->status : 0;
      if (status != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200);
  }
}

// ---------------------------------------------------------------- bodies

TEST(EmulatorLimits, OversizedBodiesGet413) {
  Options options;
  options.zub_max_body = 1024 * 1024;
  Emulator emu(options);
  ASSERT_TRUE(emu.Start());
  ASSERT_TRUE(emu.CreateBucket(kBucket));
  ASSERT_EQ(options.max_body, 4u * 1024 * 1024);
  const std::string api_head = "POST / HTTP/1.1\r\nHost: " + emu.endpoint() +
                               "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  struct Case {
    const char* name;
    bool zub;
    std::string request;
    int status;
    const char* code;  // in the reply body
  } cases[] = {
      {.name = "API, Content-Length one past the cap",
       .zub = false,
       .request = api_head + "Content-Length: 4194305\r\n\r\n",
       .status = 413,
       .code = "RequestSizeLimitExceeded"},
      {.name = "API, a body one past the cap, sent without waiting (the reply still arrives)",
       .zub = false,
       .request =
           api_head + "Content-Length: 4194305\r\n\r\n" + std::string(4 * 1024 * 1024 + 1, ' '),
       .status = 413,
       .code = "RequestSizeLimitExceeded"},
      {.name = "API, a chunk past the cap",
       .zub = false,
       .request = api_head + "Transfer-Encoding: chunked\r\n\r\n400001\r\n",
       .status = 413,
       .code = "RequestSizeLimitExceeded"},
      {.name = "API, a body of exactly the cap (read, then checked)",
       .zub = false,
       .request = api_head + "Content-Length: 4194304\r\n\r\n" + std::string(4 * 1024 * 1024, ' '),
       .status = 200,
       .code = "MissingParameter"},
      {.name = "storage, Content-Length one past the cap",
       .zub = true,
       .request = ZubRequest(emu, "PUT", "/big", "Content-Length: 1048577\r\n"),
       .status = 413,
       .code = "EntityTooLarge"},
      {.name = "storage, chunks past the cap",
       .zub = true,
       .request = ZubRequest(emu, "PUT", "/big", "Transfer-Encoding: chunked\r\n") + "100000\r\n" +
                  std::string(1024 * 1024, 'x') + "\r\n1\r\n",
       .status = 413,
       .code = "EntityTooLarge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = testing::Exchange(c.zub ? emu.zub_port() : emu.port(), c.request, 5s);
    const auto reply = testing::ParseReply(raw.bytes);
    ASSERT_TRUE(reply) << raw.bytes.substr(0, 200);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_NE(reply->body.find(c.code), std::string::npos) << reply->body;
    EXPECT_TRUE(raw.closed);
  }
  const auto records = emu.Requests();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].refusal_code, "RequestSizeLimitExceeded");
  EXPECT_EQ(records[0].body, "");
  EXPECT_EQ(records[3].body.size(), 4u * 1024 * 1024);
  EXPECT_FALSE(emu.HeadObject(kBucket, "big"));
}

// The largest bodies the CLI sends, a part of 16 MiB and a single put of the
// same size, pass the storage listener's default cap.
TEST(EmulatorLimits, StorageTakesTheCliLargestBodies) {
  Emulator emu;
  ASSERT_TRUE(emu.Start());
  ASSERT_TRUE(emu.CreateBucket(kBucket));
  const std::string data(16 * 1024 * 1024, 'p');
  const std::string length = "Content-Length: " + std::to_string(data.size()) + "\r\n";
  auto put = testing::ParseReply(
      testing::Exchange(emu.zub_port(), ZubRequest(emu, "PUT", "/single", length) + data, 20s)
          .bytes);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;

  auto start = testing::ParseReply(
      testing::Exchange(emu.zub_port(),
                        ZubRequest(emu, "POST", "/multi?uploads", "Content-Length: 0\r\n"))
          .bytes);
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  const std::size_t at = start->body.find("<UploadId>") + 10;
  const std::string upload_id = start->body.substr(at, start->body.find("</UploadId>") - at);
  auto part = testing::ParseReply(
      testing::Exchange(
          emu.zub_port(),
          ZubRequest(emu, "PUT", "/multi?partNumber=1&uploadId=" + upload_id, length) + data, 20s)
          .bytes);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 200) << part->body;
  EXPECT_EQ(emu.HeadObject(kBucket, "single")->size, data.size());
}

// ---------------------------------------------------------------- records

// The records keep only the most recent requests, while the counts and the
// waits on them go on past what the records hold.
TEST(EmulatorLimits, RecordsStayBoundedWhileCountsGoOn) {
  Options options;
  options.max_recorded_requests = 16;
  options.zub_admin = true;
  Emulator emu(options);
  ASSERT_TRUE(emu.Start());
  ASSERT_TRUE(emu.CreateBucket(kBucket));
  ASSERT_TRUE(emu.CreateBucket(kBucket));

  std::string last_id;
  for (int i = 0; i < 50; ++i) {
    const auto reply =
        testing::ParseReply(testing::Exchange(emu.port(), ApiQuery(emu, true)).bytes);
    ASSERT_TRUE(reply);
    last_id = reply->Header("X-QX-RequestId").value_or("");
  }
  EXPECT_EQ(emu.RequestCount(), 50u);
  EXPECT_TRUE(emu.WaitForRequests(50, 0ms));
  EXPECT_FALSE(emu.WaitForRequests(51, 50ms));
  const auto records = emu.Requests();
  ASSERT_EQ(records.size(), 16u);
  EXPECT_EQ(records.back().request_id, last_id);  // the newest are kept

  // A wait for more requests than the records hold, met from another thread.
  std::thread client([&] {
    for (int i = 0; i < 40; ++i) testing::Exchange(emu.zub_port(), ZubRequest(emu, "HEAD", "/"));
  });
  EXPECT_TRUE(emu.WaitForZubRequests(40, 20s));
  client.join();
  EXPECT_EQ(emu.ZubRequestCount(), 40u);
  EXPECT_EQ(emu.ZubRequests().size(), 16u);
  const auto admin = testing::ParseReply(
      testing::Exchange(emu.zub_port(), "GET /_emulator/requests HTTP/1.1\r\nHost: " +
                                            emu.zub_domain() + "\r\nConnection: close\r\n\r\n")
          .bytes);
  ASSERT_TRUE(admin);
  const auto listed = nlohmann::json::parse(admin->body);
  EXPECT_EQ(listed["total"], 40);
  EXPECT_EQ(listed["requests"].size(), 16u);

  emu.ClearRequests();
  emu.ClearZubRequests();
  EXPECT_EQ(emu.RequestCount(), 0u);
  EXPECT_EQ(emu.ZubRequestCount(), 0u);
  EXPECT_TRUE(emu.Requests().empty());
}

// Large bodies count against a byte budget as well as the record count.
TEST(EmulatorLimits, RecordsStayWithinTheirByteBudget) {
  Options options;
  options.max_recorded_bytes = 256 * 1024;
  Emulator emu(options);
  ASSERT_TRUE(emu.Start());
  ApiRequest r;
  r.host = emu.endpoint();
  r.body = std::string(100 * 1024, ' ') + "{}";
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(testing::ParseReply(testing::Exchange(emu.port(), r.Build()).bytes));
  EXPECT_EQ(emu.RequestCount(), 8u);
  const auto records = emu.Requests();
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().body, r.body);
}

// ---------------------------------------------------------------- data directory

TEST(EmulatorLimits, ADataDirectoryServesOneEmulatorAtATime) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("kavrel-lock-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  Options options;
  options.data_dir = dir.string();
  Emulator first(options);
  ASSERT_TRUE(first.Start());
  Emulator second(options);
  const auto refused = second.Start();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(dir.string()), std::string::npos)
      << refused.error().Message();
  EXPECT_FALSE(second.running());
  first.Stop();
  EXPECT_TRUE(second.Start());
  second.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavrel::emulator
