/*
 * Exercises the API client from request record to wire format and back, without a network. A fake
 * transport serves prepared replies and records each request with its options, while a fixed
 * clock, a recording sleeper and a recording logger make timestamps, retry pauses and log lines
 * comparable. Most tests adjust the fixture's profile and credential, call Build, send a record
 * and then look at the captured request, the error or the log. The setup has to come before Build,
 * which hands the profile and credential to the client. A few tests at the end check backoff
 * values, profile defaults and generic requests.
 */
#include "common/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "common/errors/errors.h"
#include "common/sign.h"
#include "common/test_records.h"
#include "kavrel/build_settings.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "support/fake_transport.h"
#include "support/recording_sleeper.h"
#include "support/zlib_compress.h"

namespace kavrel::common {
namespace {

using errors::NorvaleCloudSDKError;
using testing::FakeTransport;
using testing::TestRequest;
using testing::TestResponse;
using testing::TokenRequest;

// Stops time at a given Unix second, so the timestamp header and the signature made from it can be
// predicted.
class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(std::int64_t seconds) : seconds_(seconds) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_));
  }

 private:
  std::int64_t seconds_;
};

using testing_support::RecordingSleeper;

// A service reply that carries nothing but its request id.
platform::HttpResponse ServiceOk() {
  return FakeTransport::Reply(200, R"({"Response":{"RequestId":"r"}})");
}

// Keeps a copy of each line, because the view passed in need not outlive the call. The source
// location is ignored.
class RecordingLogger final : public Logger {
 public:
  void Printf(std::string_view line, platform::SourceLocation) override {
    lines.emplace_back(line);
  }
  std::vector<std::string> lines;
};

// The window bits choose the framing, so this also makes data that is not gzip: 16 + MAX_WBITS
// adds a gzip header and trailer, while a negative value gives raw deflate.
std::string Gzip(std::string_view data, int window_bits) {
  return testing_support::ZlibCompress(data, window_bits);
}

// Holds the client together with its fakes. The constructor prepares working defaults that a test
// may change or replace before Build.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    transport = std::make_shared<FakeTransport>(ServiceOk());
    sleeper = std::make_shared<RecordingSleeper>();
    logger = std::make_shared<RecordingLogger>();
    profile = profile::NewClientProfile();
    // The explicit port lets the tests see that it is kept in the URL, in the Host header and in
    // the signed host.
    profile->http_profile->endpoint = "api.test:8080";
    credential = NewTokenCredential("AKIDtest", "secret", "");
  }
  // Builds the client the way the program does, then swaps in the fakes.
  void Build(std::string region = "ap-test") {
    client.Init(region).WithCredential(credential).WithProfile(profile);
    // The time chosen here, 1700000000, falls on 2023-11-14 in UTC, the date expected in the
    // credential scope of the gateway test.
    client.WithHttpTransport(transport).WithSleeper(sleeper).WithLogger(logger).WithClock(
        std::make_shared<FixedClock>(1700000000));
  }
  // All sends of a test decode into the same response object, so a test that compares values from
  // two replies resets it in between.
  platform::Status Send(http::Request& r) { return client.Send(r, response); }

  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<RecordingSleeper> sleeper;
  std::shared_ptr<RecordingLogger> logger;
  std::shared_ptr<profile::ClientProfile> profile;
  std::shared_ptr<CredentialIface> credential;
  Client client;
  TestResponse response;
};

// Pins the complete default request: method, URL, body, header order, signature and call options.
TEST_F(ClientTest, OnePostWithBuiltInHeadersInOrder) {
  Build();
  TestRequest r;
  r.Name = "n";
  ASSERT_TRUE(Send(r).ok());
  ASSERT_EQ(transport->RequestCount(), 1u);
  const auto sent = transport->Request(0).request;
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://api.test:8080/");
  // The unset Count member is left out of the body instead of being sent as null or zero.
  EXPECT_EQ(sent.body, R"({"Name":"n"})");
  // The names are compared as a list, so a change of order fails as well as a missing or extra
  // header.
  std::vector<std::string> names;
  for (const auto& f : sent.headers.fields()) names.push_back(f.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "X-QX-Action", "X-QX-Version", "X-QX-Timestamp",
                                      "X-QX-RequestClient", "X-QX-Language", "X-QX-Region",
                                      "Content-Type", "Authorization"}));
  EXPECT_EQ(sent.headers.Value("Host"), "api.test:8080");
  EXPECT_EQ(sent.headers.Value("X-QX-Action"), "TestAction");
  EXPECT_EQ(sent.headers.Value("X-QX-Version"), "2022-05-19");
  EXPECT_EQ(sent.headers.Value("X-QX-Timestamp"), "1700000000");
  EXPECT_EQ(sent.headers.Value("X-QX-RequestClient"), "SDK_CPP_1.0.965");
  EXPECT_EQ(sent.headers.Value("X-QX-Language"), "zh-CN");
  EXPECT_EQ(sent.headers.Value("X-QX-Region"), "ap-test");
  EXPECT_EQ(sent.headers.Value("Content-Type"), "application/json");

  // The signature is computed again from the inputs the client should have used, with the payload
  // taken from the body actually sent. This checks that the client signs what it sends; the
  // algorithm itself is the same function on both sides.
  SignInput in;
  in.method = "POST";
  in.content_type = "application/json";
  in.host = "api.test:8080";
  in.payload = sent.body;
  in.timestamp = "1700000000";
  in.service = "kavra";
  in.secret_id = "AKIDtest";
  in.secret_key = "secret";
  EXPECT_EQ(sent.headers.Value("Authorization"), SignQX3(in).authorization);
  EXPECT_EQ(transport->Request(0).options.timeout, std::chrono::seconds(60));
  EXPECT_EQ(transport->Request(0).options.proxy, "");
  EXPECT_EQ(response.RequestId, "r");
  // The request keeps what the pipeline completed.
  EXPECT_EQ(r.GetDomain(), "api.test:8080");
  EXPECT_EQ(r.GetScheme(), "https");
  EXPECT_EQ(r.GetParams().at("Timestamp"), "1700000000");
}

// Without a configured endpoint the host is built from the service name and the default root
// domain. The scheme is accepted in mixed case and comes out in lower case in the URL.
TEST_F(ClientTest, ServiceHostTokenAndEmptyRegion) {
  profile->http_profile->endpoint = "";
  profile->http_profile->scheme = "Http";
  credential = NewTokenCredential("AKIDtest", "secret", "tok");
  Build("");
  TestRequest r;
  ASSERT_TRUE(Send(r).ok());
  const auto sent = transport->Request(0).request;
  EXPECT_EQ(sent.url, std::string("http://kavra.") + build::kDefaultRootDomain + "/");
  EXPECT_EQ(sent.body, "{}");
  // An empty region removes the header altogether; it is not sent with an empty value.
  EXPECT_FALSE(sent.headers.Has("X-QX-Region"));
  EXPECT_EQ(sent.headers.Value("X-QX-Token"), "tok");

  // A domain set on the request takes the place of the host derived from the service name.
  TestRequest own;
  own.SetDomain("own.example");
  ASSERT_TRUE(Send(own).ok());
  EXPECT_EQ(transport->Request(1).request.url, "http://own.example/");
}

TEST_F(ClientTest, CallerHeaders) {
  Build();
  TestRequest r;
  // Covers the three outcomes for a caller's header: a built-in name is refused with a log line,
  // an unknown name is passed on, and Content-Type replaces the default.
  r.SetHeader(
      http::StringMap{{"X-QX-Action", "Evil"}, {"X-Custom", "1"}, {"Content-Type", "text/x"}});
  ASSERT_TRUE(Send(r).ok());
  const auto sent = transport->Request(0).request;
  EXPECT_EQ(sent.headers.Value("X-QX-Action"), "TestAction");
  EXPECT_EQ(sent.headers.Value("X-Custom"), "1");
  EXPECT_EQ(sent.headers.Value("Content-Type"), "text/x");
  EXPECT_NE(std::find(logger->lines.begin(), logger->lines.end(),
                      "Skip header \"X-QX-Action\": can not specify built-in header"),
            logger->lines.end());
}

// Sends one record five times and walks through the replies in order: gzip, raw deflate, two
// unsupported codings and a body that is not what its header says.
TEST_F(ClientTest, ContentEncodings) {
  Build();
  const std::string ok = R"({"Response":{"Value":"v","RequestId":"r"}})";
  platform::HttpHeaders gz, df, br, upper, bad;
  // The header name is in lower case here and still has to be recognised. The coding value, in
  // contrast, is matched exactly, which is why GZIP is rejected below.
  gz.Add("content-encoding", "gzip");
  df.Add("Content-Encoding", "deflate");
  br.Add("Content-Encoding", "br");
  upper.Add("Content-Encoding", "GZIP");
  // This reply claims gzip but carries plain JSON, so decoding has to fail at the gzip header.
  bad.Add("Content-Encoding", "gzip");
  transport->SetReplies({FakeTransport::Reply(200, Gzip(ok, 16 + MAX_WBITS), gz),
                         FakeTransport::Reply(200, Gzip(ok, -MAX_WBITS), df),
                         FakeTransport::Reply(200, ok, br), FakeTransport::Reply(200, ok, upper),
                         FakeTransport::Reply(200, ok, bad)});
  TestRequest r;
  ASSERT_TRUE(Send(r).ok());
  EXPECT_EQ(response.Value, "v");
  // Reset so that the value checked after the next call can only come from the deflate reply.
  response = TestResponse();
  ASSERT_TRUE(Send(r).ok());
  EXPECT_EQ(response.Value, "v");
  auto s = Send(r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "Content-Encoding not support: br");
  // A coding that is not supported comes back as a plain error, not as the SDK error type that
  // callers inspect for a code.
  EXPECT_FALSE(s.error().Is<NorvaleCloudSDKError>());
  EXPECT_EQ(Send(r).error().Message(), "Content-Encoding not support: GZIP");
  auto header = Send(r);
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().Message(), "gzip: invalid header");
}

TEST_F(ClientTest, RepliesAreCappedInSizeAndDepth) {
  Build();
  // 1000 nested arrays take just 2000 characters, so the reply is small and what fails it is the
  // depth limit of 64.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  transport->SetReplies({FakeTransport::Reply(
      200, R"({"Response":{"RequestId":"r","Value":"v","X":)" + deep + "}}")});
  TestRequest r;
  auto s = Send(r);
  ASSERT_EQ(transport->RequestCount(), 1u);
  // The size cap is handed to the transport as a call option, so an oversized reply can be refused
  // while it is being read.
  EXPECT_EQ(transport->Request(0).options.max_reply_bytes, kMaxReplyBytes);
  ASSERT_FALSE(s.ok());
  const auto* e = s.error().As<NorvaleCloudSDKError>();
  ASSERT_NE(e, nullptr) << s.error().Message();
  EXPECT_EQ(e->GetCode(), "ClientError.ParseJsonError");
  EXPECT_NE(e->GetMessage().find("because: JSON nested deeper than 64 levels at offset "),
            std::string::npos)
      << e->GetMessage().substr(0, 200);
}

TEST_F(ClientTest, DecodedBodyIsBounded) {
  Build();
  // About 65 KiB of gzip that would decode to 64 MiB, far more than an API
  // reply may hold.
  const std::string spaces((64 << 20) + 1, ' ');
  platform::HttpHeaders gz, df;
  gz.Add("Content-Encoding", "gzip");
  df.Add("Content-Encoding", "deflate");
  // The fastest compression level keeps the test short; 64 MiB of spaces shrink to very little at
  // any level.
  auto fast = [&](int window_bits) {
    return testing_support::ZlibCompress(spaces, window_bits, Z_BEST_SPEED);
  };
  transport->SetReplies({FakeTransport::Reply(200, fast(16 + MAX_WBITS), gz),
                         FakeTransport::Reply(200, fast(-MAX_WBITS), df)});
  // The order must match that of the prepared replies. The second name is flate because that is
  // how the error text calls the decoder for the deflate coding.
  for (const char* codec : {"gzip", "flate"}) {
    TestRequest r;
    auto s = Send(r);
    ASSERT_FALSE(s.ok());
    const auto* e = s.error().As<NorvaleCloudSDKError>();
    ASSERT_NE(e, nullptr) << s.error().Message();
    EXPECT_EQ(e->GetCode(), "ClientError.ParseJsonError");
    // The limit applies to the decoded size, 1048576 bytes. The test input decodes to about 64
    // times that, though its compressed form is far below the limit.
    EXPECT_EQ(e->GetMessage(), std::string("Fail to read http body, because: ") + codec +
                                   ": decoded body exceeds the limit of 1048576 bytes");
  }
}

TEST_F(ClientTest, TransportFailureIsNetworkErrorWithoutRetry) {
  profile->network_failure_max_retries = 3;  // no effect: the record has no client token
  Build();
  // A refused connection, with the message the transport would give; the client has to wrap it in
  // its own network error and keep that text.
  transport->SetReplies({platform::Error::Make<platform::TransportError>(
      platform::TransportErrorKind::kConnectionRefused, "POST \"x\": refused")});
  TestRequest r;
  auto s = Send(r);
  ASSERT_FALSE(s.ok());
  const auto* sdk = s.error().As<NorvaleCloudSDKError>();
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->GetCode(), "ClientError.NetworkError");
  EXPECT_EQ(sdk->GetMessage(), "Fail to get response because POST \"x\": refused");
  EXPECT_EQ(sdk->GetRequestId(), "");
  EXPECT_EQ(transport->RequestCount(), 1u);
}

TEST_F(ClientTest, NetworkRetriesForTokenRecords) {
  // Two retries allow three attempts in all. Both failures used here, a timeout and a connection
  // reset, count as temporary, so the pauses double from 1 to 2 seconds and the third attempt
  // succeeds.
  profile->network_failure_max_retries = 2;
  profile->debug = true;
  Build();
  auto temporary = [](platform::TransportErrorKind k) {
    return platform::Error::Make<platform::TransportError>(k, "flaky");
  };
  transport->SetReplies({temporary(platform::TransportErrorKind::kTimeout),
                         temporary(platform::TransportErrorKind::kConnectionReset),
                         FakeTransport::Reply(200, R"({"Response":{"Value":"v"}})")});
  TokenRequest r;
  ASSERT_TRUE(Send(r).ok());
  ASSERT_EQ(transport->RequestCount(), 3u);
  EXPECT_EQ(sleeper->waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1),
                                                                   std::chrono::seconds(2)}));
  // The same bytes every time: the token was injected once, before signing.
  ASSERT_TRUE(r.ClientToken.has_value());
  // Comparing the first and third bodies shows that retries reuse one token. With a new token per
  // attempt, the service could not recognise the repeats as the same call.
  EXPECT_EQ(transport->Request(0).body, transport->Request(2).body);
  EXPECT_NE(transport->Request(0).body.find(*r.ClientToken), std::string::npos);
  EXPECT_NE(
      std::find_if(logger->lines.begin(), logger->lines.end(),
                   [](const std::string& l) {
                     // The retry number in the log starts at zero, so the first of two retries
                     // reads (0/2).
                     return l.starts_with(
                         "[WARN] temporary network failure, retrying (0/2) in 1.000000 seconds: ");
                   }),
      logger->lines.end());

  // A failure that is not temporary ends at once.
  transport->SetReplies({temporary(platform::TransportErrorKind::kConnectionClosed)});
  TokenRequest closed;
  // The count of requests runs on from the three attempts above, so a total of 4 means this record
  // was sent once and not repeated, although two retries are allowed.
  EXPECT_FALSE(Send(closed).ok());
  EXPECT_EQ(transport->RequestCount(), 4u);
}

// The request's context bounds the retry pauses too: once it is done, no
// further attempt is made.
TEST_F(ClientTest, RetryPausesEndWithTheRequestsContext) {
  profile->network_failure_max_retries = 2;
  profile->rate_limit_exceeded_max_retries = 2;
  Build();
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Cancelled before anything is sent. The fake transport is still called once for each record
  // below, so it is the pause before a retry that notices the cancelled context.
  cancel();

  transport->SetReplies({platform::Error::Make<platform::TransportError>(
      platform::TransportErrorKind::kTimeout, "slow")});
  TokenRequest flaky;
  flaky.SetContext(ctx);
  auto s = Send(flaky);
  ASSERT_FALSE(s.ok());
  ASSERT_NE(s.error().As<NorvaleCloudSDKError>(), nullptr);
  EXPECT_EQ(s.error().As<NorvaleCloudSDKError>()->GetCode(), "ClientError.NetworkError");
  // The error names the cancelled context and no longer the transport's own text, slow.
  EXPECT_EQ(s.error().As<NorvaleCloudSDKError>()->GetMessage(),
            "Fail to get response because context canceled");
  EXPECT_EQ(transport->RequestCount(), 1u);

  transport->SetReplies({FakeTransport::Reply(
      200,
      R"({"Response":{"Error":{"Code":"RequestLimitExceeded","Message":"m"},"RequestId":"q"}})")});
  TestRequest limited;
  limited.SetContext(ctx);
  s = Send(limited);
  ASSERT_FALSE(s.ok());
  // Here the service's error code survives: a cancelled pause after a rate limit returns the
  // reply's own error, unlike the network case above.
  EXPECT_EQ(s.error().As<NorvaleCloudSDKError>()->GetCode(), "RequestLimitExceeded");
  EXPECT_EQ(transport->RequestCount(), 2u);
  // One pause per record was begun and recorded, though neither led to a second attempt.
  EXPECT_EQ(sleeper->waits.size(), 2u);
}

TEST_F(ClientTest, ClientTokenKeptWhenSetAndFormatted) {
  profile->rate_limit_exceeded_max_retries = 1;
  Build();
  TokenRequest given;
  // A token set by the caller must not be replaced, since the caller may be repeating an earlier
  // call on purpose.
  given.ClientToken = "mine";
  ASSERT_TRUE(Send(given).ok());
  EXPECT_EQ(given.ClientToken, "mine");
  auto token = RandomClientToken();
  ASSERT_TRUE(token.ok());
  // The length is 32 hexadecimal digits plus 4 dashes, in groups of 8, 4, 4, 4 and 12. That puts
  // the dashes at 8, 13, 18 and 23; letters must be in upper case.
  ASSERT_EQ(token->size(), 36u);
  EXPECT_EQ((*token)[8], '-');
  EXPECT_EQ((*token)[13], '-');
  EXPECT_EQ((*token)[18], '-');
  EXPECT_EQ((*token)[23], '-');
  EXPECT_EQ(token->find_first_not_of("0123456789ABCDEF-"), std::string::npos);
}

TEST_F(ClientTest, RateLimitRetries) {
  // Two retries make three attempts with pauses of 1 and 2 seconds. When the last attempt is
  // limited too, its error is returned to the caller. This record has no client token, which this
  // kind of retry does not need.
  profile->rate_limit_exceeded_max_retries = 2;
  Build();
  const std::string limited =
      R"({"Response":{"Error":{"Code":"RequestLimitExceeded","Message":"slow down"},"RequestId":"q"}})";
  transport->SetReplies({FakeTransport::Reply(200, limited), FakeTransport::Reply(200, limited),
                         FakeTransport::Reply(200, limited)});
  TestRequest r;
  auto s = Send(r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().As<NorvaleCloudSDKError>()->GetCode(), "RequestLimitExceeded");
  EXPECT_EQ(transport->RequestCount(), 3u);
  EXPECT_EQ(sleeper->waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1),
                                                                   std::chrono::seconds(2)}));
  // Another service error ends the loop at once.
  transport->SetReplies({FakeTransport::Reply(
      200, R"({"Response":{"Error":{"Code":"InternalError","Message":"m"},"RequestId":"q"}})")});
  // An ordinary service error adds a single request to the count, 3 + 1 = 4, so it is not retried.
  EXPECT_FALSE(Send(r).ok());
  EXPECT_EQ(transport->RequestCount(), 4u);
}

// With the default of zero retries, a rate-limit reply ends the call after one request and no
// pause.
TEST_F(ClientTest, RateLimitReplyIsPlainErrorWithoutRetries) {
  Build();
  transport->SetReplies({FakeTransport::Reply(
      200,
      R"({"Response":{"Error":{"Code":"RequestLimitExceeded","Message":"m"},"RequestId":"q"}})")});
  TestRequest r;
  EXPECT_FALSE(Send(r).ok());
  EXPECT_EQ(transport->RequestCount(), 1u);
  EXPECT_TRUE(sleeper->waits.empty());
}

TEST_F(ClientTest, ApigwEndpointReplacesHostAfterSigning) {
  // The gateway address ends up in both the URL and the Host header, while the signature's scope
  // still names the kavra service.
  profile->http_profile->apigw_endpoint = "gw.test:9";
  Build();
  TestRequest r;
  ASSERT_TRUE(Send(r).ok());
  const auto sent = transport->Request(0).request;
  EXPECT_EQ(sent.url, "https://gw.test:9/");
  EXPECT_EQ(sent.headers.Value("Host"), "gw.test:9");
  EXPECT_NE(sent.headers.Value("Authorization").find("Credential=AKIDtest/2023-11-14/kavra/"),
            std::string::npos);
}

// Two records with different bodies get the same Authorization value. That holds because the body
// is left out of the signature and the clock is fixed; otherwise the timestamps could differ.
TEST_F(ClientTest, UnsignedPayloadAndSkipSign) {
  profile->unsigned_payload = true;
  Build();
  TestRequest a;
  a.Name = "one";
  TestRequest b;
  b.Name = "two";
  ASSERT_TRUE(Send(a).ok());
  ASSERT_TRUE(Send(b).ok());
  EXPECT_EQ(transport->Request(0).request.headers.Value("X-QX-Content-SHA256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(transport->Request(0).request.headers.Value("Authorization"),
            transport->Request(1).request.headers.Value("Authorization"));

  TestRequest skip;
  // Skipping the signature also changes the headers: Authorization comes first with the value
  // SKIP, and the caller's Content-Type gives way to application/json, whereas a signed request
  // keeps it.
  skip.SetSkipSign(true);
  skip.SetHeader(http::StringMap{{"Content-Type", "text/x"}});
  ASSERT_TRUE(Send(skip).ok());
  const auto sent = transport->Request(2).request;
  EXPECT_EQ(sent.headers.fields().front(), (platform::HttpHeaders::Field{"Authorization", "SKIP"}));
  EXPECT_EQ(sent.headers.Value("Content-Type"), "application/json");
  EXPECT_EQ(sent.headers.Value("X-QX-Content-SHA256"), "UNSIGNED-PAYLOAD");
}

// The method is given in lower case and sent in upper case. Members travel in the query, sorted by
// name with Count before Name and a space written as a plus sign, and the body stays empty.
TEST_F(ClientTest, GetRequestCarriesActionParamsInQuery) {
  profile->http_profile->req_method = "get";
  Build();
  TestRequest r;
  r.Name = "a b";
  r.Count = 2;
  ASSERT_TRUE(Send(r).ok());
  const auto sent = transport->Request(0).request;
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url, "https://api.test:8080/?Count=2&Name=a+b");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.headers.Value("Content-Type"), "application/x-www-form-urlencoded");
}

// In this mode the raw bytes are the whole body, and the string member moves into a prefixed
// header. The numeric member gets no header.
TEST_F(ClientTest, OctetStreamBodyMode) {
  Build();
  TestRequest r;
  r.WithContentType("application/octet-stream");
  r.Name = "n";
  r.Count = 1;
  // The explicit length matters: the first byte is zero, and a string built from the bare literal
  // would end there and be empty.
  r.SetBody(std::string("\x00\x01", 2));
  ASSERT_TRUE(Send(r).ok());
  const auto sent = transport->Request(0).request;
  EXPECT_EQ(sent.body, std::string("\x00\x01", 2));
  EXPECT_EQ(sent.headers.Value("X-KAVRA-Name"), "n");
  EXPECT_FALSE(sent.headers.Has("X-KAVRA-Count"));
  EXPECT_EQ(sent.headers.Value("Content-Type"), "application/octet-stream");
}

TEST_F(ClientTest, ParameterSigningScheme) {
  // Choosing an HMAC method switches from signing headers to signing parameters, so the call
  // becomes a form whose fields include the signature.
  profile->sign_method = "HmacSHA256";
  Build();
  TestRequest r;
  r.Name = "n";
  r.SetHeader(http::StringMap{{"x-custom-header", "1"}});
  ASSERT_TRUE(Send(r).ok());
  const auto sent = transport->Request(0).request;
  EXPECT_EQ(sent.url, "https://api.test:8080/");
  EXPECT_EQ(sent.headers.Value("Content-Type"), "application/x-www-form-urlencoded");
  // The caller's header name is rewritten with capitals after each dash and placed behind the
  // built-in headers.
  EXPECT_EQ(sent.headers.fields().back().first, "X-Custom-Header");
  const auto& p = r.GetParams();
  EXPECT_EQ(p.at("SignatureMethod"), "HmacSHA256");
  EXPECT_EQ(p.at("Language"), "zh-CN");
  EXPECT_EQ(p.at("Name"), "n");
  http::StringMap unsigned_params = p;
  // A signature cannot cover itself, so it is removed from the copy before the expected value is
  // computed from the remaining parameters.
  unsigned_params.erase("Signature");
  const std::string expected = platform::Base64Encode(platform::HmacSha256(
      "secret", SignV1StringToSign("POST", "api.test:8080", "/", unsigned_params)));
  EXPECT_EQ(p.at("Signature"), expected);
  // The body is the encoded form of the same parameters that the request keeps after sending,
  // signature included.
  EXPECT_EQ(sent.body, http::GetUrlQueriesEncoded(p));
}

// The dump keeps the header's name and masks its whole value, so no Signature part of the
// Authorization value may remain. The session token must not show up anywhere in the log.
TEST_F(ClientTest, DebugDumpMasksSecrets) {
  profile->debug = true;
  credential = NewTokenCredential("AKIDtest", "secret", "session-token-value");
  Build();
  TestRequest r;
  ASSERT_TRUE(Send(r).ok());
  std::string all;
  for (const auto& l : logger->lines) all += l + "\n";
  EXPECT_NE(all.find("[DEBUG] http request: POST https://api.test:8080/"), std::string::npos);
  EXPECT_NE(all.find("[DEBUG] http response: "), std::string::npos);
  EXPECT_NE(all.find("Authorization: ***"), std::string::npos);
  EXPECT_EQ(all.find("session-token-value"), std::string::npos);
  EXPECT_EQ(all.find("Signature="), std::string::npos);
}

TEST_F(ClientTest, DebugDumpsHideKeyMaterialInEverySigningScheme) {
  // Header scheme (POST and GET) and parameter scheme (form body and query).
  struct {
    const char* sign_method;
    const char* req_method;
  } cases[] = {{"QX3-HMAC-SHA256", "POST"},
               {"QX3-HMAC-SHA256", "GET"},
               {"HmacSHA256", "POST"},
               {"HmacSHA1", "GET"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sign_method) + " " + c.req_method);
    // Profile, credential, transport and logger are renewed in each round, so the request count
    // and the dump belong to one signing scheme.
    profile = profile::NewClientProfile();
    profile->http_profile->endpoint = "api.test:8080";
    profile->http_profile->req_method = c.req_method;
    profile->sign_method = c.sign_method;
    profile->debug = true;
    credential = NewTokenCredential("AKIDsecretid0001", "secretkey0001", "sessiontoken0001");
    transport = std::make_shared<FakeTransport>(ServiceOk());
    logger = std::make_shared<RecordingLogger>();
    Build();
    TestRequest r;
    r.Name = "visible-name";
    ASSERT_TRUE(Send(r).ok());
    ASSERT_EQ(transport->RequestCount(), 1u);
    const auto sent = transport->Request(0).request;
    // What went on the wire holds the secrets the dump must not show.
    const std::string wire = sent.url + sent.body + sent.headers.Value("Authorization") +
                             sent.headers.Value("X-QX-Token");
    // These checks come first because the later ones look for absence: had the secrets never been
    // sent, a dump without them would prove nothing.
    ASSERT_NE(wire.find("sessiontoken0001"), std::string::npos);
    ASSERT_NE(wire.find("AKIDsecretid0001"), std::string::npos);

    std::string dump;
    for (const auto& l : logger->lines) dump += l + "\n";
    ASSERT_NE(dump.find("[DEBUG] http request: "), std::string::npos);
    // Ordinary values must remain readable, so masking cannot pass by dropping the whole dump.
    EXPECT_NE(dump.find("visible-name"), std::string::npos);
    for (const char* secret : {"AKIDsecretid0001", "secretkey0001", "sessiontoken0001"})
      EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in\n" << dump;
    // A prefix test that respects case: HmacSHA1 and HmacSHA256 match, while QX3-HMAC-SHA256 does
    // not.
    if (std::string(c.sign_method).rfind("Hmac", 0) == 0) {
      // The signature is Base64 and may hold characters that are percent-encoded on the wire.
      // Encoding it under a dummy key and dropping the first two characters, s=, gives the text as
      // it would appear in a dump.
      const std::string signature =
          http::GetUrlQueriesEncoded({{"s", r.GetParams().at("Signature")}});
      EXPECT_EQ(dump.find(signature.substr(2)), std::string::npos) << dump;
      EXPECT_NE(dump.find("Signature=***"), std::string::npos);
      EXPECT_NE(dump.find("SecretId=***"), std::string::npos);
      EXPECT_NE(dump.find("Token=***"), std::string::npos);
    } else {
      EXPECT_NE(dump.find("Authorization: ***"), std::string::npos);
      EXPECT_NE(dump.find("X-QX-Token: ***"), std::string::npos);
    }
  }
}

// Uses parameter signing with GET because this puts the key id, token and signature into the URL
// itself, which then ends up in the transport's error text.
TEST_F(ClientTest, NetworkErrorQuotesTheUrlWithoutItsSecrets) {
  profile->sign_method = "HmacSHA1";
  profile->http_profile->req_method = "GET";
  credential = NewTokenCredential("AKIDsecretid0001", "secretkey0001", "sessiontoken0001");
  Build();
  // The transport quotes the URL it could not reach, as the libcurl one does.
  transport->SetReplies({});
  TestRequest r;
  r.Name = "n";
  // Stands in for a transport that fails and repeats the full request URL in its message.
  struct Quoting final : platform::HttpTransport {
    platform::Result<platform::HttpResponse> RoundTrip(const platform::HttpRequest& request,
                                                       const platform::CallOptions&) override {
      return platform::Error::Make<platform::TransportError>(
          platform::TransportErrorKind::kConnectionRefused,
          "GET \"" + request.url + "\": connection refused");
    }
  };
  // Installed after Build, so it takes the place of the fixture's fake for this one call.
  client.WithHttpTransport(std::make_shared<Quoting>());
  auto s = Send(r);
  ASSERT_FALSE(s.ok());
  const std::string text = s.error().Message();
  EXPECT_NE(text.find("connection refused"), std::string::npos);
  // The harmless parameter must still be quoted, which shows that the URL is masked piece by piece
  // and not removed.
  EXPECT_NE(text.find("Name=n"), std::string::npos);
  for (const char* secret :
       {"AKIDsecretid0001", "sessiontoken0001", r.GetParams().at("Signature").c_str()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST_F(ClientTest, BadEndpointFailsBeforeSending) {
  // The endpoint holds a space and a port that is not a number. The call fails with a plain error,
  // and nothing reaches the transport.
  profile->http_profile->endpoint = "bad host:x";
  Build();
  TestRequest r;
  auto s = Send(r);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().Is<NorvaleCloudSDKError>());
  EXPECT_TRUE(transport->Requests().empty());
}

TEST_F(ClientTest, ProxyOnlyForTransportsThatSupportIt) {
  profile->http_profile->proxy = "http://proxy.test:3128";
  auto fake = std::make_shared<FakeTransport>(ServiceOk());
  Client c;
  c.Init("r");
  c.WithHttpTransport(fake);
  // The transport and logger are in place before the profile brings in the proxy, so the single
  // line logged about it is captured.
  c.WithLogger(logger).WithProfile(profile);
  EXPECT_EQ(c.GetHttpClient().transport, fake);
  EXPECT_EQ(c.GetHttpClient().proxy, "");
  ASSERT_EQ(logger->lines.size(), 1u);

  // No transport is injected here, so the client's own one accepts the proxy from the profile.
  Client real;
  real.Init("r");
  real.WithProfile(profile);
  EXPECT_EQ(real.GetHttpClient().proxy, "http://proxy.test:3128");
}

// The pause for retry n is 2 to the power n seconds: 1 s for 0 and 8 s for 3. A negative number
// gives no pause. 2 to the power 200 fits no 64-bit duration, so for that the result just has to
// stay positive and not wrap around.
TEST(ExponentialBackoff, PowersOfTwoSeconds) {
  EXPECT_EQ(profile::ExponentialBackoff(0), std::chrono::seconds(1));
  EXPECT_EQ(profile::ExponentialBackoff(3), std::chrono::seconds(8));
  EXPECT_EQ(profile::ExponentialBackoff(-1), std::chrono::seconds(0));
  EXPECT_GT(profile::ExponentialBackoff(200), std::chrono::seconds(0));
}

// Pins the defaults that other tests lean on, such as the 60-second timeout, the language header
// and zero retries.
TEST(Profiles, Defaults) {
  auto p = profile::NewClientProfile();
  EXPECT_EQ(p->http_profile->req_method, "POST");
  EXPECT_EQ(p->http_profile->req_timeout, 60);
  EXPECT_EQ(p->http_profile->scheme, "HTTPS");
  EXPECT_EQ(p->sign_method, "QX3-HMAC-SHA256");
  EXPECT_EQ(p->language, "zh-CN");
  EXPECT_TRUE(p->disable_region_breaker);
  EXPECT_FALSE(p->debug);
  EXPECT_EQ(p->network_failure_max_retries, 0);
  EXPECT_EQ(p->rate_limit_exceeded_max_retries, 0);
}

}  // namespace
}  // namespace kavrel::common

namespace kavrel::common {
namespace {

TEST_F(ClientTest, CommonRequestBodyAndRawMode) {
  Build();
  http::CommonRequest generic("kavra", "2022-05-19", "Anything");
  // Parameters must be a JSON object; the array in the next check is refused. The body sent
  // afterwards shows that the refusal leaves the accepted parameters in place.
  ASSERT_TRUE(
      generic.SetActionParameters(json::Json::parse(R"({"B":[1,"<x>"],"A":{"n":1.5}})")).ok());
  EXPECT_FALSE(generic.SetActionParameters(json::Json::array()).ok());
  ASSERT_TRUE(Send(generic).ok());
  EXPECT_EQ(transport->Request(0).body, R"({"B":[1,"\u003cx\u003e"],"A":{"n":1.5}})");

  http::CommonRequest raw("kavra", "2022-05-19", "Upload");
  // The content type set by the caller goes along with the raw body: the bytes are sent as they
  // are, with no JSON around them, and the extra header is passed on.
  raw.SetHeader(http::StringMap{{"Content-Type", "application/octet-stream"}, {"X-Extra", "1"}});
  raw.SetOctetStreamBody("\x01raw");
  ASSERT_TRUE(Send(raw).ok());
  const auto sent = transport->Request(1).request;
  EXPECT_EQ(sent.body, "\x01raw");
  EXPECT_EQ(sent.headers.Value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent.headers.Value("X-Extra"), "1");
}

}  // namespace
}  // namespace kavrel::common
