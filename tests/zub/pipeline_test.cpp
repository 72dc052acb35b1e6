// The request pipeline with a fake transport: request building, reply
// judging, the CRC-64 check and the retry loop.
#include "zub/internal/pipeline.h"

#include <gtest/gtest.h>

#include "platform/crc64.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "support/fake_transport.h"
#include "support/recording_sleeper.h"
#include "zub/client.h"
#include "zub/settings.h"

namespace kavrel::zub::internal {
namespace {

using testing::FakeTransport;

// Runs requests through a Client's Pipeline whose transport gives scripted answers, then checks
// the request built, the error or result handed back and the number of exchanges made. The small
// sources at the top feed query, header, XML and stream data into SendOptions, and the fixture
// wires up a fresh client, pipeline and transport for each test. NewRequest stops at the built
// request, Send goes on to the exchange and DoRetry adds the retry loop, so a test can pick the
// entry point that isolates its subject. Replies must be queued, or a handler set, before the
// call, and queued ones are used in order.
struct TestQuery final : QuerySource {
  std::vector<std::pair<std::string, std::string>> params;
  platform::Status EncodeQuery(QueryEncoder& q) const override {
    for (const auto& [k, v] : params) q.AddOmit(k, v);
    return platform::Status::Ok();
  }
};

// Passes the pairs on in their listed order, repeats included, so a test can give the same name
// twice in different case. A pair with an empty value is dropped by AddOmit.
struct TestHeaders final : HeaderSource {
  std::vector<std::pair<std::string, std::string>> headers;
  platform::Status EncodeHeaders(HeaderEncoder& h) const override {
    for (const auto& [k, v] : headers) h.AddOmit(k, v);
    return platform::Status::Ok();
  }
};

// Always marshals the same two-element document, so the serialized body can be compared as a whole
// string. The quote marks in the ETag text have to come out unescaped.
struct TestXml final : XmlMarshaler {
  platform::Status MarshalXML(pugi::xml_document& doc) const override {
    auto root = doc.append_child("Doc");
    XmlAdd(root, "ETag", "\"abc\"");
    XmlAdd(root, "N", "1");
    return platform::Status::Ok();
  }
};

// XMLName is the root name a reply must have. UnmarshalXML itself cannot fail, so a decoding error
// in these tests comes from the pipeline's parsing or its root check.
struct TestResult final : XmlUnmarshaler {
  std::string value;
  std::string_view XMLName() const override { return "Result"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override {
    value = XmlText(root, "Value");
    return platform::Status::Ok();
  }
};

// A one-shot body: nothing rewinds pos_ or resets crc_. A second send of the same object would
// find no bytes left and keep the old checksum, so each Send with a body gets a new one.
class StreamBody final : public CrcBody {
 public:
  explicit StreamBody(std::string data) : data_(std::move(data)) {}
  std::optional<std::uint64_t> Length() const override { return data_.size(); }
  platform::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Limits the read to what is left, so n becomes 0 at the end and the returned 0 tells the
    // reader to stop. With 10 bytes and a 4-byte buffer the calls return 4, 4, 2 and 0. pos_
    // cannot pass data_.size(), which keeps the unsigned subtraction from wrapping.
    n = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf);
    // Uses the limited count, so the checksum covers just the bytes handed out so far. It is the
    // CRC of the whole body only after the stream has been drained.
    crc_.Update(buf, n);
    pos_ += n;
    return n;
  }
  // Asks for the reply's checksum to be compared with Crc64(). The client's enable_crc setting has
  // to be on as well.
  bool VerifyCrc() const override { return true; }
  std::uint64_t Crc64() const override { return crc_.Value(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  platform::Crc64Hash crc_;
};

using testing_support::RecordingSleeper;

struct PipelineTest : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  // The bucket label needs lower-case letters and a numeric suffix to pass the bucket check;
  // InvalidBucketIsNotSentNorRetried uses names that break this.
  std::string host = "mybucket-1250000000.zub.ap-test." + CurrentDomains().primary;
  std::unique_ptr<Client> client;
  // Not owned: it points into client and must not be used after client is replaced or destroyed.
  Pipeline* pipeline = nullptr;

  void SetUp() override {
    // The transport is shared with the client, so a test can queue replies and read back requests
    // through its own pointer.
    client = NewClient(ParseURL("https://" + host).value(), transport);
    pipeline = &PipelineOf(*client);
  }

  // Starts from the client's bucket URL. The uri is expected already percent-encoded, and may
  // carry its own query string.
  SendOptions Get(std::string uri = "/") {
    SendOptions opt;
    opt.base_url = pipeline->bucket_url();
    opt.uri = std::move(uri);
    opt.method = "GET";
    return opt;
  }
};

// The zero interval matters to the other tests too: retries run without pauses unless a test sets
// one.
TEST_F(PipelineTest, NewClientDefaults) {
  EXPECT_TRUE(pipeline->config().enable_crc);
  EXPECT_EQ(pipeline->config().retry.count, 3);
  EXPECT_EQ(pipeline->config().retry.interval.count(), 0);
  EXPECT_FALSE(pipeline->config().retry.auto_switch_host);
  EXPECT_EQ(pipeline->user_agent(), DefaultUserAgent());
  // Compares the last 7 characters, the length of "/0.7.50", so the product name in front is left
  // open.
  EXPECT_EQ(pipeline->user_agent().substr(pipeline->user_agent().size() - 7), "/0.7.50");
}

// Parameters come out sorted by name, with "/" as %2F and a space as "+", and those with empty
// values are dropped. The escapes already in the path stay as they are.
TEST_F(PipelineTest, QueryIsAppendedToTheUrisOwn) {
  TestQuery q;
  q.params = {{"b", "x y"}, {"a", "1/2"}, {"empty", ""}};
  SendOptions opt = Get("/obj%2Fkey?uploads");
  opt.query = &q;
  auto req = pipeline->NewRequest(opt);
  ASSERT_TRUE(req.ok());
  // The uri already has a "?", so the encoded parameters are joined with "&"; b was listed first
  // but follows a.
  EXPECT_EQ(req->http.url, "https://" + host + "/obj%2Fkey?uploads&a=1%2F2&b=x+y");

  TestQuery none;
  opt = Get("/k?partNumber=1");
  opt.query = &none;
  // A source that yields nothing must not leave a dangling "&" behind.
  EXPECT_EQ(pipeline->NewRequest(opt)->http.url, "https://" + host + "/k?partNumber=1");
  opt = Get("/");
  opt.query = &q;
  EXPECT_EQ(pipeline->NewRequest(opt)->http.url, "https://" + host + "/?a=1%2F2&b=x+y");
}

TEST_F(PipelineTest, XmlBodyCarriesMd5TypeAndLength) {
  TestXml body;
  SendOptions opt = Get("/k?uploadId=1");
  opt.method = "POST";
  opt.xml_body = &body;
  auto req = pipeline->NewRequest(opt);
  ASSERT_TRUE(req.ok());
  // The body has no XML declaration, indentation or line breaks. Extra bytes here would also
  // change the digest and the length of 37 checked below.
  EXPECT_EQ(req->http.body, "<Doc><ETag>\"abc\"</ETag><N>1</N></Doc>");
  EXPECT_EQ(req->content_length, static_cast<std::int64_t>(req->http.body.size()));
  EXPECT_EQ(req->http.headers.Value("Content-Md5"),
            platform::Base64Encode(platform::Md5(req->http.body)));
  EXPECT_EQ(req->http.headers.Value("Content-Type"), "application/xml");
  // An XML body is held as a string in the request, so no stream source is set.
  EXPECT_FALSE(req->http.body_source);
}

// The two spellings of the meta header end up as one canonical name with two fields, neither
// replacing the other. The caller's User-Agent does not displace the client's, and the empty
// header is left out.
TEST_F(PipelineTest, HeadersAreCanonicalAndAppended) {
  TestHeaders h;
  h.headers = {{"x-zub-meta-a", "1"},    {"X-ZUB-META-A", "2"},   {"content-type", "text/x"},
               {"Content-Length", "42"}, {"User-Agent", "other"}, {"empty", ""}};
  SendOptions opt = Get("/k");
  opt.method = "PUT";
  opt.body = std::make_shared<StreamBody>("data");
  opt.headers = &h;
  auto req = pipeline->NewRequest(opt);
  ASSERT_TRUE(req.ok());
  std::vector<std::pair<std::string, std::string>> meta;
  for (const auto& f : req->http.headers.fields()) {
    // Matches the canonical spelling exactly, so a field kept under its original spelling would
    // not be counted.
    if (f.first == "X-Zub-Meta-A") meta.push_back(f);
  }
  EXPECT_EQ(meta.size(), 2u);
  EXPECT_EQ(req->http.headers.Value("Content-Type"), "text/x");
  EXPECT_EQ(req->http.headers.Value("User-Agent"), pipeline->user_agent());
  EXPECT_FALSE(req->http.headers.Has("empty"));
  // The declared length wins over the body's own: StreamBody holds 4 bytes here, yet both
  // content_length and the wrapped source report 42.
  EXPECT_EQ(req->content_length, 42);
  ASSERT_TRUE(req->http.body_source);
  EXPECT_EQ(req->http.body_source->Length(), std::optional<std::uint64_t>(42));
  EXPECT_FALSE(req->http.allow_chunked);

  // No declared length: the stream goes out chunked.
  opt.headers = nullptr;
  req = pipeline->NewRequest(opt);
  ASSERT_TRUE(req.ok());
  // StreamBody could still answer 4, but the request's source reports only a length declared
  // through the headers.
  EXPECT_FALSE(req->http.body_source->Length().has_value());
  EXPECT_TRUE(req->http.allow_chunked);
}

// A CR LF inside a value would end the field and turn the rest into a header of its own. The value
// is therefore checked before the transport is called.
TEST_F(PipelineTest, HeaderValueWithLineBreakIsRefusedAndNothingSent) {
  TestHeaders h;
  h.headers = {{"x-zub-meta-a", "ok\r\nInjected: 1"}};
  SendOptions opt = Get("/k");
  opt.headers = &h;
  auto res = pipeline->Send(Context::Background(), opt);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.err->Message().find("invalid header field value"), std::string::npos);
  EXPECT_TRUE(transport->Requests().empty());
}

TEST_F(PipelineTest, XmlErrorBodyMakesErrorResponse) {
  transport->AddReply(FakeTransport::Reply(
      403,
      "<Error><Code>AccessDenied</Code><Message>no access</Message><Resource>/r</Resource>"
      "<RequestId>rid-1</RequestId><TraceId>tid-1</TraceId></Error>",
      {{"Content-Type", "application/xml"}}));
  auto res = pipeline->DoRetry(Context::Background(), Get("/dir%2Fa%20b.txt"));
  ASSERT_FALSE(res.ok());
  const auto* er = res.err->As<ErrorResponse>();
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->StatusCode(), 403);
  EXPECT_EQ(er->resource, "/r");
  // The message shows the path decoded: %2F becomes "/" and %20 a space, although the request was
  // given the encoded form.
  EXPECT_EQ(res.err->Message(), "GET https://" + host +
                                    "/dir/a b.txt: 403 AccessDenied(Message: no access, "
                                    "RequestId: rid-1, TraceId: tid-1)");
  EXPECT_EQ(transport->RequestCount(), 1u);
  // The response is handed back next to the error, so a caller can still look at status and
  // headers.
  ASSERT_TRUE(res.resp);
}

// The JSON form is recognized despite leading spaces and a charset parameter in Content-Type. The
// numeric code 40301 is stored as text, since code is a string for both body formats.
TEST_F(PipelineTest, JsonErrorBodyAndHeaderIds) {
  transport->AddReply(
      FakeTransport::Reply(403, R"({"code":40301,"message":"denied","request_id":"j-1"})",
                           {{"Content-Type", "  application/json; charset=utf-8"}}));
  auto res = pipeline->DoRetry(Context::Background(), Get());
  ASSERT_FALSE(res.ok());
  const auto* er = res.err->As<ErrorResponse>();
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->code, "40301");
  EXPECT_EQ(er->msg, "denied");
  EXPECT_EQ(er->request_id, "j-1");

  // A HEAD reply has no body: code and message stay empty, ids from headers.
  transport->AddReply(
      FakeTransport::Reply(404, "", {{"X-Zub-Request-Id", "h-1"}, {"X-Zub-Trace-Id", "t-1"}}));
  SendOptions head = Get();
  head.method = "HEAD";
  res = pipeline->DoRetry(Context::Background(), head);
  ASSERT_FALSE(res.ok());
  // With an empty code nothing stands between "404 " and the opening bracket.
  EXPECT_EQ(res.err->Message(),
            "HEAD https://" + host + "/: 404 (Message: , RequestId: h-1, TraceId: t-1)");
}

TEST_F(PipelineTest, ResultDecodingAndWriter) {
  TestResult result;
  SendOptions opt = Get();
  opt.result = &result;
  transport->AddReply(FakeTransport::Reply(200, "<Result><Value>v</Value></Result>"));
  ASSERT_TRUE(pipeline->DoRetry(Context::Background(), opt).ok());
  EXPECT_EQ(result.value, "v");

  // An empty 200 body is not parsed as XML; parsing it would give a syntax error where success is
  // expected.
  transport->AddReply(FakeTransport::Reply(200, ""));
  TestResult empty;
  opt.result = &empty;
  EXPECT_TRUE(pipeline->DoRetry(Context::Background(), opt).ok());
  EXPECT_EQ(empty.value, "");

  // Well-formed XML with another root is still an error. opt.result keeps pointing at empty for
  // this case and the next.
  transport->AddReply(FakeTransport::Reply(200, "<Other/>"));
  auto wrong = pipeline->DoRetry(Context::Background(), opt);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.err->Message(), "expected element type <Result> but have <Other>");
  EXPECT_TRUE(wrong.resp);

  transport->AddReply(FakeTransport::Reply(200, "<Result><Value>"));
  auto bad = pipeline->DoRetry(Context::Background(), opt);
  ASSERT_FALSE(bad.ok());
  // doRetry hands errors without reply status in a RetryError of one.
  ASSERT_TRUE(bad.err->Is<RetryError>());
  // Uses at(), which throws on an empty list instead of reading past its end.
  EXPECT_TRUE(bad.err->As<RetryError>()->errs.at(0).Is<XmlSyntaxError>());

  std::string copied;
  SendOptions w = Get();
  // The writer gets the body as it came, with no XML decoding. It copies the view into a string so
  // that the check after DoRetry does not depend on how long the view stays valid.
  w.result_writer = [&](std::string_view body) {
    copied = std::string(body);
    return platform::Status::Ok();
  };
  transport->AddReply(FakeTransport::Reply(200, "raw bytes"));
  ASSERT_TRUE(pipeline->DoRetry(Context::Background(), w).ok());
  EXPECT_EQ(copied, "raw bytes");
}

TEST_F(PipelineTest, CrcVerification) {
  SendOptions opt = Get("/k");
  opt.method = "PUT";
  // Matching checksum.
  transport->SetHandler([](const testing::SeenRequest& rec, const platform::CallOptions&) {
    // The reply's checksum comes from the bytes the transport received, while the expected one
    // comes from StreamBody hashing its reads. The two agree only if the whole body was sent
    // unchanged.
    return FakeTransport::CrcReply(rec);
  });
  opt.body = std::make_shared<StreamBody>("0123456789");
  EXPECT_TRUE(pipeline->Send(Context::Background(), opt).ok());

  // Missing header on a non-empty body.
  transport->SetHandler([](const testing::SeenRequest&, const platform::CallOptions&) {
    // Without the checksum header the returned value counts as 0, which differs from the CRC of
    // "0123456789".
    return FakeTransport::Reply(200, "", {{"X-Zub-Request-Id", "r"}});
  });
  opt.body = std::make_shared<StreamBody>("0123456789");
  auto res = pipeline->Send(Context::Background(), opt);
  ASSERT_FALSE(res.ok());
  const std::uint64_t crc = platform::Crc64(0, "0123456789");
  // The text is compared to the last character, so any change to the wording, the field order or
  // the header dump fails here.
  EXPECT_EQ(res.err->Message(),
            "verification failed, want:" + std::to_string(crc) +
                ", return:0, x-zub-hash-crc64ecma:, err:strconv.ParseUint: parsing \"\": invalid "
                "syntax, header:map[X-Zub-Request-Id:[r]]");
  EXPECT_TRUE(res.resp);

  // An empty body has CRC 0, which a missing header also reads as.
  opt.body = std::make_shared<StreamBody>("");
  EXPECT_TRUE(pipeline->Send(Context::Background(), opt).ok());

  // Turned off for the client: no check.
  pipeline->mutable_config().enable_crc = false;
  opt.body = std::make_shared<StreamBody>("0123456789");
  // The handler still sends no checksum, so success here means the check was skipped, not that the
  // values matched.
  EXPECT_TRUE(pipeline->Send(Context::Background(), opt).ok());
}

// With the default count of 3, a 503 uses up all attempts. The caller then gets the last reply's
// ErrorResponse itself, not a RetryError around the three.
TEST_F(PipelineTest, ServerErrorsAreRetriedThreeTimes) {
  for (int i = 0; i < 3; ++i) {
    transport->AddReply(
        FakeTransport::Reply(503, "", {{"X-Zub-Request-Id", "r" + std::to_string(i)}}));
  }
  auto res = pipeline->DoRetry(Context::Background(), Get());
  EXPECT_EQ(transport->RequestCount(), 3u);
  ASSERT_FALSE(res.ok());
  ASSERT_TRUE(res.err->Is<ErrorResponse>());
  // Ids run from r0 to r2, so finding r2 proves the error belongs to the final attempt.
  EXPECT_NE(res.err->Message().find("RequestId: r2"), std::string::npos);

  // Resets the request count, so the 2 below counts this call alone: one 500, then the 200 that
  // ends the loop early.
  transport->ClearRequests();
  transport->AddReply(FakeTransport::Reply(500, ""));
  transport->AddReply(FakeTransport::Reply(200, ""));
  EXPECT_TRUE(pipeline->DoRetry(Context::Background(), Get()).ok());
  EXPECT_EQ(transport->RequestCount(), 2u);
}

// A status below 500 ends the loop at the first reply.
TEST_F(PipelineTest, ClientErrorsAreFinal) {
  transport->AddReply(FakeTransport::Reply(404, ""));
  auto res = pipeline->DoRetry(Context::Background(), Get());
  EXPECT_EQ(transport->RequestCount(), 1u);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err->As<ErrorResponse>()->StatusCode(), 404);
}

// When no attempt gets a reply, the failures are collected in order and their messages joined with
// "; ". There is no response to hand back.
TEST_F(PipelineTest, NetworkFailuresBecomeARetryError) {
  for (int i = 0; i < 3; ++i) {
    transport->AddReply(FakeTransport::Refused("refused " + std::to_string(i)));
  }
  auto res = pipeline->DoRetry(Context::Background(), Get());
  EXPECT_EQ(transport->RequestCount(), 3u);
  ASSERT_FALSE(res.ok());
  const auto* re = res.err->As<RetryError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->errs.size(), 3u);
  EXPECT_EQ(res.err->Message(), "refused 0; refused 1; refused 2");
  EXPECT_FALSE(res.resp);
}

// The first name has capitals and the second lacks the numeric suffix. Both fail before sending,
// and the single entry in errs shows that the loop did not try again.
TEST_F(PipelineTest, InvalidBucketIsNotSentNorRetried) {
  for (std::string bad : {"https://MyBucket-1.zub.ap-test." + CurrentDomains().primary,
                          "https://mybucket.zub.ap-test." + CurrentDomains().primary}) {
    SendOptions opt = Get();
    opt.base_url = ParseURL(bad).value();
    auto res = pipeline->DoRetry(Context::Background(), opt);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.err->Message(), "invalid bucket format, please check your zub.BaseURL");
    ASSERT_TRUE(res.err->Is<RetryError>());
    EXPECT_EQ(res.err->As<RetryError>()->errs.size(), 1u);
  }
  SendOptions none = Get();
  none.base_url.reset();
  EXPECT_FALSE(pipeline->DoRetry(Context::Background(), none).ok());
  // Covers all three cases, including the one with no base URL at all.
  EXPECT_TRUE(transport->Requests().empty());
}

// A stream that has been read cannot be replayed, so the configured count of 3 does not apply.
// With one failure collected, the message carries no separator.
TEST_F(PipelineTest, StreamBodyGetsExactlyOneAttempt) {
  transport->AddReply(FakeTransport::Refused("refused"));
  SendOptions opt = Get("/k");
  opt.method = "PUT";
  opt.body = std::make_shared<StreamBody>("x");
  auto res = pipeline->DoRetry(Context::Background(), opt);
  EXPECT_EQ(transport->RequestCount(), 1u);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err->Message(), "refused");
}

TEST_F(PipelineTest, IntervalPausesBetweenAttemptsOnly) {
  auto sleeper = std::make_shared<RecordingSleeper>();
  client->WithSleeper(sleeper);
  pipeline->mutable_config().retry.interval = std::chrono::milliseconds(250);
  for (int i = 0; i < 3; ++i) transport->AddReply(FakeTransport::Reply(502, ""));
  (void)pipeline->DoRetry(Context::Background(), Get());
  // Three attempts have two gaps between them, so two waits of 250 ms are expected and none after
  // the last failure.
  EXPECT_EQ(sleeper->waits,
            (std::vector<std::chrono::nanoseconds>(2, std::chrono::milliseconds(250))));
}

// Requests are numbered from 0: with three attempts, number 1 still goes to the primary domain and
// number 2 to the alternative, keeping bucket, region label and path.
TEST_F(PipelineTest, AutoSwitchHostMovesTheLastAttempt) {
  pipeline->mutable_config().retry.auto_switch_host = true;
  for (int i = 0; i < 3; ++i) transport->AddReply(FakeTransport::Refused("down"));
  (void)pipeline->DoRetry(Context::Background(), Get());
  ASSERT_EQ(transport->RequestCount(), 3u);
  EXPECT_NE(transport->Request(1).request.url.find(CurrentDomains().primary), std::string::npos);
  EXPECT_EQ(transport->Request(2).request.url,
            "https://mybucket-1250000000.zub.ap-test." + CurrentDomains().alternative + "/");

  // A reply carrying a request id is from the service itself: no switch.
  transport->ClearRequests();
  for (int i = 0; i < 3; ++i) {
    transport->AddReply(FakeTransport::Reply(503, "", {{"X-Zub-Request-Id", "r"}}));
  }
  (void)pipeline->DoRetry(Context::Background(), Get());
  EXPECT_NE(transport->Request(2).request.url.find(CurrentDomains().primary), std::string::npos);
}

TEST_F(PipelineTest, ExpiredContextGivesItsOwnError) {
  // Answers with a transport error whose text must not reach the caller once the context has
  // ended; the context's own error takes its place.
  transport->SetHandler([](const testing::SeenRequest&, const platform::CallOptions& o) {
    return platform::Result<platform::HttpResponse>(platform::Error::Make<platform::TransportError>(
        o.context.Done() ? platform::TransportErrorKind::kTimeout
                         : platform::TransportErrorKind::kOther,
        "GET \"u\": transport text"));
  });
  // A zero timeout has already run out when DoRetry starts. The loop still collects three entries,
  // as the joined message shows.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(0));
  auto res = pipeline->DoRetry(ctx, Get());
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err->Message(),
            "context deadline exceeded; context deadline exceeded; context deadline exceeded");

  auto [cctx, ccancel] = Context::WithCancel(Context::Background());
  ccancel();
  // Send is used here, so the message appears once and is not joined.
  res = pipeline->Send(cctx, Get());
  EXPECT_EQ(res.err->Message(), "context canceled");
}

// The second member of the returned pair says whether to try again. The boundary lies between 499
// and 500. A missing response is retryable in general, but not when the error is an invalid
// bucket, since another attempt would fail the same way.
TEST_F(PipelineTest, CheckRetryableTable) {
  auto resp = [](int code) {
    auto r = std::make_shared<Response>();
    r->http.status_code = code;
    return r;
  };
  auto url = pipeline->bucket_url();
  platform::Error err("e");
  EXPECT_TRUE(pipeline->CheckRetryable(url, CallResult{nullptr, err}, false).second);
  EXPECT_TRUE(pipeline->CheckRetryable(url, CallResult{resp(500), err}, false).second);
  EXPECT_FALSE(pipeline->CheckRetryable(url, CallResult{resp(499), err}, false).second);
  EXPECT_FALSE(pipeline->CheckRetryable(url, CallResult{resp(200), std::nullopt}, false).second);
  EXPECT_FALSE(
      pipeline->CheckRetryable(url, CallResult{nullptr, InvalidBucketError()}, false).second);
}

}  // namespace
}  // namespace kavrel::zub::internal

namespace kavrel::zub::internal {
namespace {

// 404, 403 and 429 have kinds of their own, the tested 5xx codes count as unavailable, and 400
// falls to rejected. So does 304: a status outside the 4xx and 5xx ranges can be an error too.
TEST(ReplyErrorKind, ByStatus) {
  struct Row {
    int status;
    platform::ErrorKind kind;
  };
  for (const Row& row : {Row{.status = 404, .kind = platform::ErrorKind::kNotFound},
                         Row{.status = 403, .kind = platform::ErrorKind::kPermissionDenied},
                         Row{.status = 429, .kind = platform::ErrorKind::kRateLimited},
                         Row{.status = 500, .kind = platform::ErrorKind::kUnavailable},
                         Row{.status = 503, .kind = platform::ErrorKind::kUnavailable},
                         Row{.status = 400, .kind = platform::ErrorKind::kRejected},
                         Row{.status = 304, .kind = platform::ErrorKind::kRejected}}) {
    auto resp = std::make_shared<Response>();
    resp->http.status_code = row.status;
    std::optional<platform::Error> err = CheckResponse(*resp);
    ASSERT_TRUE(err.has_value()) << row.status;
    EXPECT_EQ(err->kind(), row.kind) << row.status;
    // A run of failed attempts has the kind of its last failure.
    RetryError tries;
    // The plain error comes first and the reply error last, so a kind taken from the first entry
    // would not match the row.
    tries.errs = {platform::Error("first"), *err};
    EXPECT_EQ(tries.Kind(), row.kind) << row.status;
  }
  EXPECT_EQ(InvalidBucketError().kind(), platform::ErrorKind::kInvalidArgument);
}

}  // namespace
}  // namespace kavrel::zub::internal
