// The libcurl transport against the local emulator's listener: what goes on
// the wire, what comes back, and how failures are classified.
#include <gtest/gtest.h>

#include <thread>

#include "emulator/emulator.h"
#include "platform/http.h"

namespace kavrel::platform {
namespace {

using emulator::Fault;
using emulator::Reply;

// Every test gets its own running emulator and its own curl transport. The fatal assertion in
// SetUp makes gtest skip the test body when the listener can't start. transport_ is declared after
// emu_, so it is destroyed first, while the emulator object still exists.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(emu_.Start().ok()); }
  HttpRequest Post(std::string body = "{}") {
    HttpRequest r;
    r.method = "POST";
    r.url = "http://" + emu_.endpoint() + "/";
    r.headers.Set("X-Mixed-Case", "v");
    // libcurl takes "Name:" with nothing after it as an order to leave the header out, and sends
    // an empty value only for the form "Name;". The empty value is here to exercise that special
    // case.
    r.headers.Set("Empty", "");
    r.body = std::move(body);
    return r;
  }
  // Sets the timeout and leaves the rest of CallOptions at its defaults, so no cancellable context
  // is involved.
  CallOptions Limit(std::chrono::milliseconds ms) {
    CallOptions o;
    o.timeout = ms;
    return o;
  }
  emulator::Emulator emu_;
  std::shared_ptr<HttpTransport> transport_ = NewCurlTransport();
};

TEST_F(TransportTest, SendsOnlyWhatItIsGivenAndKeepsTheReplyRaw) {
  // The scripted reply answers the next request. Status 418 and its own reason text show that both
  // are taken from the wire and not from a table of usual codes.
  emu_.Script(Reply::Json(418, R"({"a":1})").WithReason("I Am A Teapot").WithEncoding("gzip"));
  // The body is 2 * 1024 * 1024 = 2097152 bytes because libcurl may add "Expect: 100-continue" to
  // a large POST by itself. With a tiny body the check for an absent Expect below would prove
  // little.
  auto r = transport_->RoundTrip(Post(std::string(2 * 1024 * 1024, 'x')),
                                 Limit(std::chrono::seconds(10)));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status_code, 418);
  EXPECT_EQ(r->status, "418 I Am A Teapot");
  EXPECT_EQ(r->proto, "HTTP/1.1");
  EXPECT_EQ(r->headers.Value("content-encoding"), "gzip");
  // 0x1f is the first byte of the gzip magic number, while the JSON text would start with '{'. The
  // cast matters because plain char may be signed.
  EXPECT_EQ(static_cast<unsigned char>(r->body[0]), 0x1f);  // not decoded
  EXPECT_FALSE(r->body_error.has_value());

  auto rec = emu_.Requests().back();
  EXPECT_EQ(rec.HeaderValue("X-Mixed-Case"), "v");
  // The names are compared as recorded, and std::find is case-sensitive, so a transport that
  // lowercased header names would fail here.
  std::vector<std::string> names;
  for (const auto& h : rec.headers) names.push_back(h.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Mixed-Case"), names.end());
  EXPECT_EQ(rec.HeaderValue("Empty"), "");
  // Accept, Content-Type and Expect are headers libcurl can add to a POST without being asked, so
  // the transport has to suppress them actively. Callers that need one must set it themselves.
  for (const char* absent : {"Accept", "Expect", "Content-Type", "Accept-Encoding", "User-Agent"}) {
    EXPECT_EQ(rec.HeaderCount(absent), 0u) << absent;
  }
  EXPECT_EQ(rec.body.size(), 2u * 1024 * 1024);
}

// Five failures run in turn on one emulator and one transport. Each Script call prepares the
// single RoundTrip after it, and the refused connection has to come last because it stops the
// emulator for good.
TEST_F(TransportTest, FailureKinds) {
  emu_.Script(Fault::Drop());
  auto dropped = transport_->RoundTrip(Post(), Limit(std::chrono::seconds(10)));
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().As<TransportError>()->kind(), TransportErrorKind::kConnectionClosed);
  // A connection closed without a reply is not Temporary, whereas the timeout and the refused
  // connection below are.
  EXPECT_FALSE(dropped.error().As<TransportError>()->Temporary());

  // The reply is held back for 5 s against a limit of 200 ms, so the timeout comes first even on a
  // slow machine.
  emu_.Script(Reply::Empty().WithDelay(std::chrono::seconds(5)));
  auto slow = transport_->RoundTrip(Post(), Limit(std::chrono::milliseconds(200)));
  ASSERT_FALSE(slow.ok());
  const auto* timeout = slow.error().As<TransportError>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_TRUE(timeout->Timeout());
  EXPECT_TRUE(timeout->Temporary());

  // The full body is 1002 bytes and is cut after 100. The status line and headers did arrive, so
  // RoundTrip itself succeeds, keeps the 100 bytes and reports the loss in body_error. A caller
  // has to look at both.
  emu_.Script(Reply::Json(200, std::string(1000, ' ') + "{}").WithFault(Fault::CutOff(100)));
  auto cut = transport_->RoundTrip(Post(), Limit(std::chrono::seconds(10)));
  ASSERT_TRUE(cut.ok());
  ASSERT_TRUE(cut->body_error.has_value());
  EXPECT_EQ(cut->body_error->Message(), "unexpected EOF");
  EXPECT_EQ(cut->body.size(), 100u);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  emu_.Script(Reply::Empty().WithDelay(std::chrono::seconds(5)));
  // Cancels from another thread after about 100 ms, while RoundTrip is still waiting for the reply
  // delayed by 5 s. The init-capture gives the thread its own copy of the cancel function.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  // No timeout is set, so that the cancelled context is what ends the call.
  CallOptions o;
  o.context = ctx;
  auto cancelled = transport_->RoundTrip(Post(), o);
  // The join has to come before the assertion: a failing ASSERT returns from the test, and
  // destroying a joinable std::thread terminates the process.
  t.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().As<TransportError>()->kind(), TransportErrorKind::kCancelled);

  const std::string url = "http://" + emu_.endpoint() + "/";
  emu_.Stop();
  // Post() asks for the endpoint again after Stop, and the message is compared with the URL built
  // before it, so endpoint() must still give the same address.
  HttpRequest refused_req = Post();
  auto refused = transport_->RoundTrip(refused_req, Limit(std::chrono::seconds(10)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().As<TransportError>()->kind(), TransportErrorKind::kConnectionRefused);
  EXPECT_TRUE(refused.error().As<TransportError>()->Temporary());
  // rfind with start position 0 can match only at the very beginning, which makes it a prefix
  // test. The text after the quoted URL is left open.
  EXPECT_EQ(refused.error().Message().rfind("POST \"" + url + "\": ", 0), 0u);
}

// A peer that goes silent fails a call that has no deadline of its own once
// nothing has moved for the stall time.
TEST_F(TransportTest, SilentPeerEndsACallWithoutDeadline) {
  CurlTransportOptions options;
  // The three times must stay well apart: a stall limit of 1 s, an upper bound of 20 s for the
  // call and a reply after 30 s. A call that waited for the reply would break the bound.
  options.stall_timeout = std::chrono::seconds(1);
  auto transport = NewCurlTransport(options);
  emu_.Script(Reply::Empty().WithDelay(std::chrono::seconds(30)));
  const auto start = std::chrono::steady_clock::now();
  auto r = transport->RoundTrip(Post(), CallOptions{});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<TransportError>(), nullptr);
  EXPECT_TRUE(r.error().As<TransportError>()->Timeout()) << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(20));
}

// A kept connection that the server closes (or resets) after reading the
// request: libcurl would send the request again on a fresh connection. A POST
// may already have been carried out, so it is not resent unless it carries an
// idempotency key; an idempotent method still is.
TEST_F(TransportTest, RequestsSentAgainOnlyWhenIdempotent) {
  struct Case {
    const char* name;
    std::string method;
    const char* header;
    Reply fault;
    std::size_t requests;     // the emulator's count, the good first call excluded
    bool large_body = false;  // 3 MiB instead of "{}"
  } cases[] = {
      {.name = "POST, closed",
       .method = "POST",
       .header = nullptr,
       .fault = Fault::Drop(),
       .requests = 1},
      {.name = "POST, reset",
       .method = "POST",
       .header = nullptr,
       .fault = Fault::Drop().WithReset(),
       .requests = 1},
      {.name = "POST with a large body, closed",
       .method = "POST",
       .header = nullptr,
       .fault = Fault::Drop(),
       .requests = 1,
       .large_body = true},
      {.name = "POST with an idempotency key",
       .method = "POST",
       .header = "X-Idempotency-Key",
       .fault = Fault::Drop(),
       .requests = 2},
      {.name = "PUT",
       .method = "PUT",
       .header = nullptr,
       .fault = Fault::Drop(),
       .requests = 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport per case, so that the only kept connection is the one its own first call
    // leaves behind.
    auto transport = NewCurlTransport();
    HttpRequest request = Post(c.large_body ? std::string(3 * 1024 * 1024, 'x') : "{}");
    request.method = c.method;
    if (c.header != nullptr) request.headers.Set(c.header, "x");
    // A normal reply keeps the connection open for the next call.
    ASSERT_TRUE(transport->RoundTrip(request, Limit(std::chrono::seconds(10))).ok());
    // Clearing comes after the good call, so the count starts at zero: 1 means the request was not
    // repeated, 2 means it was. The fault is scripted only now because it would otherwise hit the
    // first call. It applies to one request, so a repeated one gets a normal reply.
    emu_.ClearRequests();
    emu_.Script(c.fault);
    auto r = transport->RoundTrip(request, Limit(std::chrono::seconds(10)));
    EXPECT_EQ(emu_.RequestCount(), c.requests);
    if (c.requests == 1) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().As<TransportError>()->kind(), TransportErrorKind::kConnectionClosed);
      EXPECT_NE(r.error().Message().find("not sent again"), std::string::npos)
          << r.error().Message();
    } else {
      // Sent again, and answered by the normal handling.
      EXPECT_TRUE(r.ok()) << r.error().Message();
    }
    // Each recorded attempt must carry the whole body, the repeated one included, so the transport
    // has to send it from the start again.
    for (const auto& rec : emu_.Requests()) EXPECT_EQ(rec.body, request.body);
  }
}

TEST(Transport, RequestValidationAndHostSwap) {
  HttpRequest bad;
  bad.method = "POST";
  bad.url = "http://bad host/";
  EXPECT_FALSE(ValidateHttpRequest(bad).ok());
  bad.url = "http:///";
  EXPECT_FALSE(ValidateHttpRequest(bad).ok());
  bad.url = "https://ok.example:8443/";
  EXPECT_TRUE(ValidateHttpRequest(bad).ok());
  // Host and port are replaced together while scheme, path and query stay. In the next line the
  // new host has no port and the URL no path, and neither is added.
  EXPECT_EQ(*ReplaceUrlHost("https://a.example:1/p?q=1", "gw:2"), "https://gw:2/p?q=1");
  EXPECT_EQ(*ReplaceUrlHost("http://a.example", "gw"), "http://gw");
  EXPECT_TRUE(ValidateProxyUrl("http://proxy.example:3128").ok());
  EXPECT_FALSE(ValidateProxyUrl("http://[bad").ok());
}

// After the two Set calls for A the fields are A=3, B=2, with A still in front, and Add appends
// b=4 without touching B. Value gives the first match, 2, and Del removes both B and b, which
// leaves one field.
TEST(HttpHeaders, SetKeepsPlaceAndLookupIgnoresCase) {
  HttpHeaders h;
  h.Set("A", "1");
  h.Set("B", "2");
  h.Set("A", "3");
  h.Add("b", "4");
  EXPECT_EQ(h.fields().front(), (HttpHeaders::Field{"A", "3"}));
  EXPECT_EQ(h.Value("a"), "3");
  EXPECT_EQ(h.Value("B"), "2");
  h.Del("B");
  EXPECT_EQ(h.fields().size(), 1u);
}

}  // namespace
}  // namespace kavrel::platform
