// The libcurl transport against a small local server that counts its
// connections and digests request bodies without holding them: streamed
// bodies, connection reuse, dialing, reply limits and refused headers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/body_source.h"
#include "platform/crc64.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/http.h"
#include "platform/test_server.h"

namespace kavrel::platform {
namespace {

using testing::CannedReply;
using testing::MakeReply;
using testing::SeenRequest;
using testing::TestServer;

// Bytes made up as they are read: byte i is (i * 7 + i / 4096) % 251.
class GeneratedSource final : public BodySource {
 public:
  // With announce false, Length gives nullopt while Read still stops after length_ bytes, so the
  // sender learns the size only by reaching the end.
  explicit GeneratedSource(std::uint64_t length, bool announce = true)
      : length_(length), announce_(announce) {}
  std::optional<std::uint64_t> Length() const override {
    return announce_ ? std::optional<std::uint64_t>(length_) : std::nullopt;
  }
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    // The minimum is taken in 64 bits, before the cast, so a large remainder is not cut down
    // first. Once pos_ reaches length_ it is 0, which readers take as the end of the body.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - pos_));
    for (std::size_t i = 0; i < n; ++i, ++pos_) buffer[i] = Byte(pos_);
    return n;
  }
  // The i / 4096 term shifts the pattern by one every 4096 bytes, so it does not simply repeat
  // every 251. Byte 4096 is (28672 + 1) % 251 = 59, where the first term alone would give 58.
  static char Byte(std::uint64_t i) { return static_cast<char>((i * 7 + i / 4096) % 251); }
  // CRC-64 of the first `n` bytes, computed in pieces.
  static std::uint64_t Crc(std::uint64_t n) {
    // A source of its own leaves the position of the one being sent alone, and the 64 KiB buffer
    // spares the expected value from needing the whole body in memory.
    GeneratedSource g(n);
    std::string buf(1 << 16, '\0');
    std::uint64_t crc = 0;
    for (;;) {
      // Dereferenced unchecked because Read of this class has no error path.
      std::size_t k = *g.Read(buf.data(), buf.size());
      if (k == 0) return crc;
      crc = Crc64(crc, buf.data(), k);
    }
  }

 private:
  std::uint64_t length_;
  bool announce_;
  std::uint64_t pos_ = 0;
};

// Fails after `good` bytes, or ends early when `fail` is false.
class BrokenSource final : public BodySource {
 public:
  // length is what Length announces and good is what Read delivers; the tests pass a smaller good
  // so that the two disagree.
  BrokenSource(std::uint64_t length, std::uint64_t good, bool fail)
      : length_(length), good_(good), fail_(fail) {}
  std::optional<std::uint64_t> Length() const override { return length_; }
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    // Tested before copying, so the first good_ bytes arrive in full and the trouble starts on the
    // call after them. Returning 0 looks like a normal end, which leaves it to the reader to
    // notice the shortfall against Length.
    if (pos_ >= good_) {
      if (fail_) return Error("disk on fire");
      return std::size_t{0};
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, good_ - pos_));
    std::memset(buffer, 'b', n);
    pos_ += n;
    return n;
  }

 private:
  std::uint64_t length_, good_;
  bool fail_;
  std::uint64_t pos_ = 0;
};

// Reads the peak resident size that Linux reports in kB. For "VmHWM:  5120 kB", substr(6) drops
// the label, stoull skips the blanks and stops at the unit, and 5120 * 1024 gives 5242880. Without
// such a line the result is 0.
std::uint64_t PeakRssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Writing 5 sets the kernel's peak back to the current resident size; otherwise a higher peak from
// an earlier test would hide growth in this one. The temporary stream is flushed and closed at the
// end of the statement, so the reset is done on return.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The request shares the source and does not restart it, so a source that is sent a second time
// has to be rewound by the caller first.
HttpRequest Put(const TestServer& server, std::shared_ptr<BodySource> source) {
  HttpRequest r;
  r.method = "PUT";
  r.url = server.url("/obj");
  r.body_source = std::move(source);
  return r;
}

CallOptions Within(std::chrono::milliseconds ms) {
  CallOptions o;
  o.timeout = ms;
  return o;
}

TEST(StreamedBody, LargeBodyIsSentWithoutBeingHeld) {
  TestServer server;
  auto transport = NewCurlTransport();
  // Four times the 16 MiB of growth allowed below, so a body held whole anywhere in this process
  // would show.
  constexpr std::uint64_t kSize = 64ull << 20;
  ResetPeakRss();
  const std::uint64_t before = PeakRssBytes();
  auto reply = transport->RoundTrip(Put(server, std::make_shared<GeneratedSource>(kSize)),
                                    Within(std::chrono::seconds(60)));
  // Taken before the checks, whose own allocations, such as the buffer in GeneratedSource::Crc,
  // would otherwise count towards the peak.
  const std::uint64_t after = PeakRssBytes();
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->status_code, 200);
  EXPECT_LT(after - before, 16ull << 20) << "peak RSS grew by " << (after - before);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(kSize));
  EXPECT_FALSE(seen[0].chunked);
  // libcurl adds Accept by default and Expect: 100-continue to large uploads. Put sets no headers,
  // so one of these on the wire would have come from the transport.
  for (const char* absent : {"Expect", "Transfer-Encoding", "Content-Type", "Accept"})
    EXPECT_FALSE(seen[0].HasHeader(absent)) << absent;
  EXPECT_EQ(seen[0].body_size, kSize);
  EXPECT_EQ(seen[0].body_crc64, GeneratedSource::Crc(kSize));
}

TEST(StreamedBody, UnknownLengthGoesChunkedOnlyWhenAllowed) {
  TestServer server;
  auto transport = NewCurlTransport();
  auto refused = transport->RoundTrip(
      Put(server, std::make_shared<GeneratedSource>(300000, /*announce=*/false)),
      Within(std::chrono::seconds(10)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().As<TransportError>()->kind(), TransportErrorKind::kInvalidRequest);
  EXPECT_NE(refused.error().Message().find("chunked"), std::string::npos);
  // The refusal comes before sending: the server has recorded no request, which also lets the
  // second half expect exactly one.
  EXPECT_EQ(server.requests().size(), 0u);

  HttpRequest chunked = Put(server, std::make_shared<GeneratedSource>(300000, false));
  chunked.allow_chunked = true;
  auto reply = transport->RoundTrip(chunked, Within(std::chrono::seconds(10)));
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].chunked);
  EXPECT_FALSE(seen[0].HasHeader("Content-Length"));
  EXPECT_EQ(seen[0].body_size, 300000u);
  EXPECT_EQ(seen[0].body_crc64, GeneratedSource::Crc(300000));
}

TEST(StreamedBody, SourceFailureAbortsTheExchange) {
  TestServer server;
  auto transport = NewCurlTransport();
  // Both cases stop at the same byte. One source reports an error, the other just ends, and the
  // transport has to turn the early end into an error too.
  struct {
    const char* name;
    bool fail;
    const char* message;
  } cases[] = {
      {.name = "read error", .fail = true, .message = "reading request body: disk on fire"},
      {.name = "short source",
       .fail = false,
       .message = "reading request body: body ended after 1048576 of 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 4 << 20 is the announced length, 4194304, and 1 << 20 the part delivered, 1048576: the two
    // numbers in the second message.
    auto reply =
        transport->RoundTrip(Put(server, std::make_shared<BrokenSource>(4 << 20, 1 << 20, c.fail)),
                             Within(std::chrono::seconds(10)));
    ASSERT_FALSE(reply.ok());
    const auto* err = reply.error().As<TransportError>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->kind(), TransportErrorKind::kOther);
    EXPECT_EQ(err->Message(), "PUT \"" + server.url("/obj") + "\": " + c.message);
  }
  // The server never saw a complete request.
  EXPECT_EQ(server.requests().size(), 0u);
  // The transport is still good for the next call.
  auto ok = transport->RoundTrip(Put(server, std::make_shared<StringSource>("fine")),
                                 Within(std::chrono::seconds(10)));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(server.requests().back().body, "fine");
}

// Holds a uniquely named file for the life of the object; the constructor creates and fills it,
// the destructor removes it by name.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // An array and not a pointer to a literal, because mkstemp overwrites the X characters in
    // place with the name it chose.
    char name[] = "/tmp/kavrel-body-XXXXXX";
    int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
    // The temporary stream closes at the end of the statement, so the content has left its buffer
    // before a test opens the path.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BodySources, FileRangeAndDigestsSeeExactlyTheSentBytes) {
  std::string content(3 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = GeneratedSource::Byte(i);
  TempFile file(content);
  // Neither number falls on a block or buffer boundary, so an offset that is rounded or a last
  // piece that is padded changes the checksum. The range ends at 1000 + 2097169 = 2098169, well
  // inside the 3145728 bytes of the file.
  const std::uint64_t offset = 1000, length = (2 << 20) + 17;
  const std::string range = content.substr(offset, length);

  auto source = FileRangeSource::Open(file.path(), offset, length);
  ASSERT_TRUE(source.ok()) << source.error().Message();
  Crc64Hash crc;
  Hasher md5(HashAlgorithm::kMd5);
  // Passes pieces through to the first callback as they are read and runs the second on a rewind.
  // Both capture crc and md5 by reference, so those are declared first and outlive it.
  auto observed = std::make_shared<ObservedSource>(
      *source,
      [&](std::string_view piece) {
        crc.Update(piece);
        md5.Update(piece);
      },
      [&] {
        crc.Reset();
        // Called for its side effect: the digest is dropped and the hasher has to start afresh, or
        // the MD5 compared at the end would cover both copies.
        md5.Finish();
      });

  TestServer server;
  auto transport = NewCurlTransport();
  // Sent twice, rewinding in between: the digests cover one copy.
  for (int round = 0; round < 2; ++round) {
    // The first round starts at the beginning anyway; after it the source stands at its end and
    // would have nothing more to send.
    if (round == 1) {
      ASSERT_TRUE(observed->Rewind().ok());
    }
    auto reply = transport->RoundTrip(Put(server, observed), Within(std::chrono::seconds(10)));
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(server.requests().back().body_size, length);
    EXPECT_EQ(server.requests().back().body_crc64, Crc64(0, range));
  }
  // One copy, 2097169 bytes, and not the 4194338 of both rounds: the count starts again on Rewind,
  // as the digests do.
  EXPECT_EQ(observed->bytes(), length);
  EXPECT_EQ(crc.Value(), Crc64(0, range));
  EXPECT_EQ(HexEncode(md5.Finish()), HexEncode(Md5(range)));

  // To the end of the file by default; ranges beyond the end are refused.
  auto tail = FileRangeSource::Open(file.path(), content.size() - 5);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ((*tail)->Length(), 5u);
  EXPECT_FALSE(FileRangeSource::Open(file.path(), content.size() + 1).ok());
  // Offset and length each fit the file, but their sum passes its end by 10 bytes, so the check
  // has to cover the end of the range.
  EXPECT_FALSE(FileRangeSource::Open(file.path(), 10, content.size()).ok());
  auto missing = FileRangeSource::Open(file.path() + ".none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find(".none"), std::string::npos);

  // A file that shrinks under the source fails the read instead of sending less.
  auto shrinking = FileRangeSource::Open(file.path(), 0, 100);
  ASSERT_TRUE(shrinking.ok());
  // Cut only after Open has accepted 100 bytes, so the length the source promised no longer
  // matches the file.
  ASSERT_EQ(::truncate(file.path().c_str(), 50), 0);
  char buf[200];
  auto first = (*shrinking)->Read(buf, sizeof(buf));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 50u);
  // The first read got the 50 bytes that are left. This one finds the end of the file with 50
  // still owed, and returning 0 here would pass for a complete body.
  EXPECT_FALSE((*shrinking)->Read(buf, sizeof(buf)).ok());
}

// Six bytes through a four-byte buffer come as 4, 2 and then 0 for the end. By then buf holds
// "efcd", so reading "abcd" after Rewind proves the bytes were delivered anew.
TEST(BodySources, StringSourceRewinds) {
  StringSource s("abcdef");
  char buf[4];
  EXPECT_EQ(*s.Read(buf, 4), 4u);
  EXPECT_EQ(*s.Read(buf, 4), 2u);
  EXPECT_EQ(*s.Read(buf, 4), 0u);
  ASSERT_TRUE(s.Rewind().ok());
  EXPECT_EQ(*s.Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

HttpRequest Get(const TestServer& server, const std::string& path = "/") {
  HttpRequest r;
  r.method = "GET";
  r.url = server.url(path);
  return r;
}

TEST(ConnectionReuse, SequentialCallsShareOneConnection) {
  TestServer server;
  auto transport = NewCurlTransport();
  for (int i = 0; i < 100; ++i) {
    // Uploads and plain GETs alternate, so anything left over from a PUT would disturb the GET
    // that follows it on the same connection.
    HttpRequest r = i % 2 == 0 ? Get(server) : Put(server, std::make_shared<StringSource>("x"));
    auto reply = transport->RoundTrip(r, Within(std::chrono::seconds(10)));
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().Message();
    ASSERT_EQ(reply->body, "ok");
  }
  EXPECT_EQ(server.requests().size(), 100u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(ConnectionReuse, ConcurrentCallsUseAConnectionEach) {
  TestServer server;
  auto transport = NewCurlTransport();
  constexpr int kThreads = 4, kCalls = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and stays alive, since the threads are joined before it goes out of
    // scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        HttpRequest r = Put(server, std::make_shared<StringSource>(std::to_string(t * 1000 + i)));
        auto reply = transport->RoundTrip(r, Within(std::chrono::seconds(10)));
        // Failures are counted and not asserted here: an ASSERT macro would return only from this
        // lambda, and the main thread checks the count after joining.
        if (!reply.ok() || reply->body != "ok") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.requests().size(), std::size_t{kThreads * kCalls});
  // The calls may overlap or happen to run one after another, so the count is only bounded: at
  // least one connection, and no more than one per thread.
  EXPECT_GE(server.connections(), 1u);
  EXPECT_LE(server.connections(), std::size_t{kThreads});
}

TEST(ConnectionReuse, ClosedConnectionIsReplacedAndBodyResent) {
  // The server closes after every other reply; the next call opens a fresh
  // connection and still delivers its whole body.
  std::atomic<int> n{0};
  TestServer server([&](const SeenRequest&) {
    CannedReply r = MakeReply(200, "ok");
    // The increment comes first, so replies 2, 4 and 6 close their connection.
    r.close = ++n % 2 == 0;
    return r;
  });
  auto transport = NewCurlTransport();
  for (int i = 0; i < 6; ++i) {
    auto reply = transport->RoundTrip(Put(server, std::make_shared<StringSource>("body")),
                                      Within(std::chrono::seconds(10)));
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(server.requests().back().body, "body");
  }
  // Six calls share connections in pairs, 1-2, 3-4 and 5-6, which makes 3.
  EXPECT_EQ(server.connections(), 3u);
}

TEST(Dial, HookOrdersAddressesAndBoundsEachAttempt) {
  TestServer server;  // listens on 127.0.0.1 only
  std::mutex mu;
  std::vector<std::string> seen_resolved;
  std::string seen_host;
  std::uint16_t seen_port = 0;
  // Far longer than the 300 ms the plan allows each attempt, so an address that never answers uses
  // up only its own share and the third is still reached.
  CallOptions options = Within(std::chrono::seconds(20));
  options.dial = [&](const std::string& host, std::uint16_t port,
                     const std::vector<std::string>& resolved) {
    std::lock_guard lock(mu);
    seen_host = host;
    seen_port = port;
    seen_resolved = resolved;
    // Refused (nothing listens on 127.0.0.2), then a documentation address
    // that never answers (or is unreachable), then the server.
    return DialPlan{{"127.0.0.2", "192.0.2.1", "127.0.0.1"}, std::chrono::milliseconds(300)};
  };
  auto transport = NewCurlTransport();
  HttpRequest request = Get(server);
  // A name instead of the server's numeric address, so that there is something to resolve and the
  // hook's host differs from the addresses it returns.
  request.url = "http://localhost:" + std::to_string(server.port()) + "/";
  auto reply = transport->RoundTrip(request, options);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->body, "ok");
  EXPECT_EQ(seen_host, "localhost");
  EXPECT_EQ(seen_port, server.port());
  // Searched and not compared whole, because localhost may also resolve to ::1 and the order
  // depends on the machine.
  EXPECT_NE(std::find(seen_resolved.begin(), seen_resolved.end(), "127.0.0.1"),
            seen_resolved.end());
  // The Host field keeps the name from the URL even though the address dialed came from the plan.
  EXPECT_EQ(server.requests().back().Header("Host"), "localhost:" + std::to_string(server.port()));

  // A reused connection needs no dialing.
  seen_host.clear();
  ASSERT_TRUE(transport->RoundTrip(request, options).ok());
  // Another run of the hook would have set this to "localhost" again.
  EXPECT_EQ(seen_host, "");
  EXPECT_EQ(server.connections(), 1u);
}

TEST(Dial, FailedPlanNamesEveryAttempt) {
  TestServer server;
  auto transport_options = CurlTransportOptions{};
  // Set on the transport, this hook serves calls that bring none of their own. The two later calls
  // set one in their CallOptions, and that one is used instead.
  transport_options.dial = [](const std::string&, std::uint16_t, const std::vector<std::string>&) {
    return DialPlan{{"127.0.0.2", "127.0.0.3"}, {}};
  };
  auto transport = NewCurlTransport(transport_options);
  auto reply = transport->RoundTrip(Get(server), Within(std::chrono::seconds(10)));
  ASSERT_FALSE(reply.ok());
  const auto* err = reply.error().As<TransportError>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->kind(), TransportErrorKind::kConnectionRefused);
  const std::string port = std::to_string(server.port());
  // The attempts appear in plan order, each with its own address and reason, joined by semicolons.
  EXPECT_EQ(err->Message(), "GET \"" + server.url() + "\": dial tcp 127.0.0.2:" + port +
                                ": Connection refused; dial tcp 127.0.0.3:" + port +
                                ": Connection refused");
  EXPECT_EQ(server.connections(), 0u);

  // A plan with a word for an address is the caller's mistake.
  CallOptions bad = Within(std::chrono::seconds(10));
  bad.dial = [](const std::string&, std::uint16_t, const std::vector<std::string>&) {
    return DialPlan{{"not-an-ip"}, {}};
  };
  auto invalid = transport->RoundTrip(Get(server), bad);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().As<TransportError>()->kind(), TransportErrorKind::kInvalidRequest);

  // An empty plan dials the resolved addresses.
  CallOptions resolved = Within(std::chrono::seconds(10));
  resolved.dial = [](const std::string&, std::uint16_t, const std::vector<std::string>&) {
    return DialPlan{};
  };
  // Success also shows that the hook of the call replaced the transport's, whose plan would have
  // been refused.
  ASSERT_TRUE(transport->RoundTrip(Get(server), resolved).ok());
}

TEST(ReplyLimit, LargerBodiesFailTheCall) {
  const std::size_t limit = 1 << 20;
  TestServer server([&](const SeenRequest& r) {
    // A body of exactly the limit passes; one byte more, in the next branch, does not.
    if (r.target == "/exact") return MakeReply(200, std::string(limit, 'e'));
    if (r.target == "/over") return MakeReply(200, std::string(limit + 1, 'o'));
    if (r.target == "/over-default") return MakeReply(200, std::string((64u << 20) + 1, 'd'));
    // Chunked, of no announced length.
    std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size is hexadecimal: 0x10000 is 65536 bytes, and 40 of them make 2621440. Sixteen
    // chunks fill the limit of 1048576 exactly, so the seventeenth passes it.
    for (int i = 0; i < 40; ++i) bytes += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    bytes += "0\r\n\r\n";
    return CannedReply{bytes, false};
  });
  CurlTransportOptions options;
  options.max_reply_bytes = limit;
  auto transport = NewCurlTransport(options);

  auto exact = transport->RoundTrip(Get(server, "/exact"), Within(std::chrono::seconds(10)));
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->body.size(), limit);
  // The first reply announces its size in advance, while the chunked one has to be counted as it
  // arrives; both must end in the same error.
  for (const char* path : {"/over", "/chunked"}) {
    SCOPED_TRACE(path);
    auto r = transport->RoundTrip(Get(server, path), Within(std::chrono::seconds(10)));
    ASSERT_FALSE(r.ok());
    const auto* err = r.error().As<TransportError>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->kind(), TransportErrorKind::kReplyTooLarge);
    EXPECT_FALSE(err->Temporary());
    EXPECT_EQ(err->Message(),
              "GET \"" + server.url(path) + "\": reply body exceeds the limit of 1048576 bytes");
  }
  // The default limit is 64 MiB.
  auto over_default = NewCurlTransport()->RoundTrip(Get(server, "/over-default"),
                                                    Within(std::chrono::seconds(10)));
  ASSERT_FALSE(over_default.ok());
  EXPECT_EQ(over_default.error().Message(), "GET \"" + server.url("/over-default") +
                                                "\": reply body exceeds the limit of 67108864 bytes");
}

TEST(RequestValidation, HeadersThatCouldSmuggleFieldsAreRefusedBeforeSending) {
  TestServer server;
  auto transport = NewCurlTransport();
  struct {
    // std::string and not const char*, because one value has a NUL inside: std::string("r\0x", 3)
    // keeps all three bytes where a pointer would end after the first.
    std::string name, value, message;
  } cases[] = {
      {.name = "X-Region",
       .value = "r\r\nX-Injected: 1",
       .message = "invalid header field value for \"X-Region\""},
      {.name = "X-Region",
       .value = "r\nX-Injected: 1",
       .message = "invalid header field value for \"X-Region\""},
      {.name = "X-Region",
       .value = "r\rX",
       .message = "invalid header field value for \"X-Region\""},
      {.name = "X-Region",
       .value = std::string("r\0x", 3),
       .message = "invalid header field value for \"X-Region\""},
      {.name = "X Region", .value = "r", .message = "invalid header field name \"X Region\""},
      {.name = "X-Region:", .value = "r", .message = "invalid header field name \"X-Region:\""},
      {.name = "X\r\nInjected",
       .value = "1",
       .message = "invalid header field name \"X\\r\\nInjected\""},
      {.name = "", .value = "r", .message = "invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    HttpRequest r = Put(server, std::make_shared<StringSource>("x"));
    // A valid field goes in first, so validation has to look beyond it to find the bad one.
    r.headers.Set("X-Fine", "1");
    r.headers.Add(c.name, c.value);
    // The validator called directly and the transport give the same text, so a caller can check a
    // request up front and see the error that sending would return.
    EXPECT_EQ(ValidateHttpRequest(r).error().Message(), "net/http: " + c.message);
    auto reply = transport->RoundTrip(r, Within(std::chrono::seconds(10)));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().As<TransportError>()->kind(), TransportErrorKind::kInvalidRequest);
    EXPECT_EQ(reply.error().Message(), "net/http: " + c.message);
  }
  HttpRequest bad_method = Get(server);
  // Written out as it stands, this would end the request line early and turn the rest into a
  // header field.
  bad_method.method = "GET /x HTTP/1.1\r\nX:";
  EXPECT_FALSE(transport->RoundTrip(bad_method, Within(std::chrono::seconds(10))).ok());
  // The server is shared by all the cases above, so this covers each of them: they were refused
  // before a connection was opened.
  EXPECT_EQ(server.connections(), 0u);

  // Tabs, UTF-8 and empty values are fine.
  HttpRequest fine = Get(server);
  fine.headers.Set("X-Tab", "a\tb");
  fine.headers.Set("X-Utf8", "caf\xc3\xa9");
  fine.headers.Set("X-Empty", "");
  EXPECT_TRUE(ValidateHttpRequest(fine).ok());
}

TEST(RequestValidation, UrlHostPort) {
  using HP = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(*UrlHostPort("https://a.example/p"), (HP{"a.example", 443}));
  EXPECT_EQ(*UrlHostPort("http://a.example/p"), (HP{"a.example", 80}));
  EXPECT_EQ(*UrlHostPort("http://127.0.0.1:8080"), (HP{"127.0.0.1", 8080}));
  // Brackets are URL syntax for an IPv6 address and not part of it, so the host comes back without
  // them, ready for use as an address.
  EXPECT_EQ(*UrlHostPort("http://[::1]:9/x?y"), (HP{"::1", 9}));
  EXPECT_FALSE(UrlHostPort("http:///").ok());
  EXPECT_FALSE(UrlHostPort("not a url").ok());
}

}  // namespace
}  // namespace kavrel::platform
