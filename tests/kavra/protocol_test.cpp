// The client's wire behaviour over real HTTP against the local emulator: what
// it sends, how each kind of reply is judged, retries, time limits and
// cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "common/errors/errors.h"
#include "common/http/request.h"
#include "emulator/emulator.h"
#include "kavra/v20220519/client.h"
#include "platform/http.h"
#include "support/recording_sleeper.h"

namespace kavrel::kavra::v20220519 {
namespace {

using common::errors::NorvaleCloudSDKError;
using emulator::Fault;
using emulator::Reply;

using testing_support::RecordingSleeper;

// A status request that carries a client token, so network retries apply.
class RetryableStatusRequest : public DescribeDataRepositoryTaskStatusRequest {
 public:
  // The tests create this record directly on the stack, so the constructor itself has to set the
  // service, version and action that the client will send.
  RetryableStatusRequest() {
    Init().WithApiInfo("kavra", "2022-05-19", "DescribeDataRepositoryTaskStatus");
  }
  // Starts out empty. NetworkRetriesOnlyForTokenRecords leaves it that way and finds it filled
  // after Send.
  std::optional<std::string> ClientToken;
  // Hands out a pointer into this object, so the record must stay alive until Send has returned.
  std::optional<std::string>* ClientTokenField() override { return &ClientToken; }
};

// Each test gets its own emulator, profile, key and sleeper. The usual order is to adjust
// profile_, call MakeClient, script the replies, run Query and then inspect what emu_ and sleeper_
// recorded.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulator must be running before its endpoint is read below. A failed ASSERT here also
    // keeps the test body from running, since gtest skips it after a fatal failure in SetUp.
    ASSERT_TRUE(emu_.Start().ok());
    profile_ = common::profile::NewClientProfile();
    profile_->http_profile->endpoint = emu_.endpoint();
    profile_->http_profile->scheme = "http";
    // MakeClient signs with this key. SignatureAndTokenAreChecked replaces it to switch to another
    // identity.
    key_ = emu_.keys().front();
    sleeper_ = std::make_shared<RecordingSleeper>();
  }

  // An empty secret_key means the secret stored in key_; any other value signs with that text
  // under the same id. Tests that change retry counts in profile_ do so before calling this.
  std::unique_ptr<Client> MakeClient(std::string secret_key = "", std::string token = "") {
    auto cred = common::NewTokenCredential(
        key_.secret_id, secret_key.empty() ? key_.secret_key : secret_key, token);
    auto client = NewClient(cred, "ap-test", profile_);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(client.ok());
    (*client)->WithSleeper(sleeper_);
    return std::move(client).value();
  }

  // Sends one status request for the given task. The request object is owned here and lives until
  // the call has returned; the result is handed back unjudged so that each test can check success
  // or failure itself.
  CallResult<DescribeDataRepositoryTaskStatusResponse> Query(Client& client,
                                                             const std::string& task = "t-1") {
    auto req = NewDescribeDataRepositoryTaskStatusRequest();
    req->task_id = task;
    req->file_system_id = "fs-1";
    return client.DescribeDataRepositoryTaskStatus(req.get());
  }

  // A copy: the status that holds the error is often a temporary.
  static NorvaleCloudSDKError Sdk(const platform::Status& s) {
    // Both failure paths record a test failure and return a blank error, so a caller can go on
    // reading GetCode() or GetMessage() without a null dereference.
    EXPECT_FALSE(s.ok());
    if (s.ok()) return NorvaleCloudSDKError("", "", "");
    // As gives null when the status holds an error of another type, such as the "plain" cases in
    // ReplyJudgingOrder.
    const auto* e = s.error().As<NorvaleCloudSDKError>();
    EXPECT_NE(e, nullptr) << s.error().Message();
    return e ? *e : NorvaleCloudSDKError("", "", "");
  }

  emulator::Emulator emu_;
  emulator::Key key_;
  std::shared_ptr<common::profile::ClientProfile> profile_;
  std::shared_ptr<RecordingSleeper> sleeper_;
};

// Creates a task, feeds the id from that reply into a status query, and then checks both requests
// as the emulator recorded them: body bytes, header names and signature scope.
TEST_F(ProtocolTest, CreateThenQueryIsAcceptedAndSentAsSpelled) {
  auto client = MakeClient();
  auto create = NewCreateDataRepositoryTaskRequest();
  create->task_type = "FS_TO_ZUB";
  create->bucket = "b";
  create->file_system_id = "fs-1";
  // An empty string that was assigned is still sent: the expected body holds "TaskPath":"" and
  // "TextLocation":"".
  create->task_path = "";
  create->task_name = "n<&>";
  create->text_location = "";
  auto created = client->CreateDataRepositoryTask(create.get());
  ASSERT_TRUE(created.status.ok()) << created.status.error().Message();
  // Both levels are optional, so each is checked before the id is dereferenced.
  ASSERT_TRUE(created.response->response && created.response->response->task_id);
  EXPECT_TRUE(created.response->response->request_id.has_value());
  const std::string task = *created.response->response->task_id;

  auto status = Query(*client, task);
  ASSERT_TRUE(status.status.ok()) << status.status.error().Message();
  EXPECT_EQ(status.response->response->task_id, task);
  EXPECT_EQ(status.response->response->status, 0);

  auto requests = emu_.Requests();
  // Fatal, because the checks below index requests[0] and requests[1].
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.refusal_code, "");
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/");
  // Compared as raw text instead of parsed JSON, so member order, spacing and escapes all count.
  EXPECT_EQ(
      first.body,
      R"({"TaskType":"FS_TO_ZUB","Bucket":"b","FileSystemId":"fs-1","TaskPath":"","TaskName":"n\u003c\u0026\u003e","TextLocation":""})");
  // The raw string is split in two to put the id issued by the emulator between the halves.
  EXPECT_EQ(requests[1].body, R"({"TaskId":")" + task + R"(","FileSystemId":"fs-1"})");
  // Names exactly as spelled, and nothing the HTTP library adds on its own.
  std::vector<std::string> names;
  // The names are collected as recorded and compared with std::find, which minds upper and lower
  // case: x-qx-action would not match X-QX-Action.
  for (const auto& h : first.headers) names.push_back(h.name);
  for (const char* expected :
       {"Host", "X-QX-Action", "X-QX-Version", "X-QX-Timestamp", "X-QX-RequestClient",
        "X-QX-Language", "X-QX-Region", "Content-Type", "Authorization"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  EXPECT_EQ(first.HeaderCount("Accept"), 0u);
  EXPECT_EQ(first.HeaderCount("Expect"), 0u);
  EXPECT_EQ(first.HeaderCount("Accept-Encoding"), 0u);
  // MakeClient was called without a token, and an empty token must leave the header out altogether
  // instead of sending it blank.
  EXPECT_EQ(first.HeaderCount("X-QX-Token"), 0u);
  // libcurl adds its own form Content-Type to a POST that sets none, so exactly one is expected
  // here.
  EXPECT_EQ(first.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(first.HeaderValue("Host"), emu_.endpoint());
  // The action and version each request names, and the service its
  // signature is scoped to.
  EXPECT_EQ(first.HeaderValue("X-QX-Action"), "CreateDataRepositoryTask");
  EXPECT_EQ(requests[1].HeaderValue("X-QX-Action"), "DescribeDataRepositoryTaskStatus");
  for (const auto& rec : requests) {
    EXPECT_EQ(rec.HeaderValue("X-QX-Version"), "2022-05-19");
    const std::string auth = rec.HeaderValue("Authorization").value_or("");
    // The leading slash and the comma after the scope pin both ends of it, so a longer service
    // name ending in kavra would not match.
    EXPECT_NE(auth.find("/kavra/qx3_request, "), std::string::npos) << auth;
  }
}

// Three clients in turn: a wrong secret, a right secret with the right token, and a right secret
// with a wrong token. Signature and token failures carry different codes.
TEST_F(ProtocolTest, SignatureAndTokenAreChecked) {
  auto tampered = MakeClient("not-the-key");
  EXPECT_EQ(Sdk(Query(*tampered).status).GetCode(), "AuthFailure.SignatureFailure");

  // The emulator has to know the new key before a client signs with it. From here on key_ names
  // that key as well, because MakeClient takes the id and secret from key_.
  emu_.AddKey({"AKIDWITHTOKEN", "tokensecret", "session-token"});
  // The token is left empty here since MakeClient does not read it from key_; it comes in as an
  // argument instead.
  key_ = {"AKIDWITHTOKEN", "tokensecret", ""};
  auto with_token = MakeClient("", "session-token");
  auto ok = Query(*with_token, "missing-task");
  // Accepted by the verifier; the task itself is unknown.
  EXPECT_EQ(Sdk(ok.status).GetCode(), "ResourceNotFound.TaskNotFound");
  EXPECT_FALSE(Sdk(ok.status).GetRequestId().empty());
  // back() is the latest request, the one sent by with_token; the request from the tampered client
  // comes earlier in the list.
  EXPECT_EQ(emu_.Requests().back().HeaderValue("X-QX-Token"), "session-token");
  // Id and secret still match the added key and just the token differs, which is why the code
  // changes from a signature failure to a token failure.
  auto wrong_token = MakeClient("", "other");
  EXPECT_EQ(Sdk(Query(*wrong_token).status).GetCode(), "AuthFailure.TokenFailure");
}

// Each step of the order in which a reply is judged, one scripted reply each.
TEST_F(ProtocolTest, ReplyJudgingOrder) {
  // Status 1 and FinishedCapacity 4 are the values the success branch looks for, so a decoded gzip
  // or deflate body must yield the same record.
  const std::string ok_body =
      R"({"Response":{"TaskId":"t-1","Status":1,"FinishedFileNumber":3,"FinishedCapacity":4,"RequestId":"{{RequestId}}"}})";
  struct Case {
    const char* name;
    Reply reply;
    std::string code;     // "" for success, "plain" for an error of another type
    std::string message;  // prefix of the message (or of the plain error text)
    bool no_response = false;  // success whose reply holds no "Response" member
  } cases[] = {
      {.name = "gzip body",
       .reply = Reply::Json(200, ok_body).WithEncoding("gzip"),
       .code = "",
       .message = ""},
      {.name = "raw deflate body",
       .reply = Reply::Json(200, ok_body).WithEncoding("deflate"),
       .code = "",
       .message = ""},
      {.name = "unknown encoding",
       .reply = Reply::Json(200, ok_body).WithEncoding("br"),
       .code = "plain",
       .message = "Content-Encoding not support: br"},
      {.name = "upper-case GZIP",
       .reply = Reply::Json(200, ok_body).WithEncoding("GZIP"),
       .code = "plain",
       .message = "Content-Encoding not support: GZIP"},
      {.name = "gzip announced, plain body",
       .reply = Reply::Json(200, ok_body).WithHeader("Content-Encoding", "gzip"),
       .code = "plain",
       .message = "gzip: invalid header"},
      {.name = "body cut off",
       .reply = Reply::Json(200, ok_body).WithFault(Fault::CutOff(10)),
       .code = "ClientError.ParseJsonError",
       .message = "Fail to read http body, because: "},
      {.name = "html 502",
       .reply = Reply::BadGatewayHtml(),
       .code = "ClientError.ParseJsonError",
       .message = "Fail to parse json content: <"},
      {.name = "empty 200",
       .reply = Reply::Empty(200),
       .code = "ClientError.ParseJsonError",
       .message = "Fail to parse json content: , because: "},
      {.name = "service error on 200",
       .reply = Reply::ServiceError("InternalError", "boom"),
       .code = "InternalError",
       .message = "boom"},
      {.name = "service error on 500",
       .reply = Reply::ServiceError("InternalError", "boom").WithStatus(500),
       .code = "InternalError",
       .message = "boom"},
      {.name = "legacy error",
       .reply = Reply::LegacyError(4100, "old", "AuthFailure"),
       .code = "AuthFailure",
       .message = "old"},
      {.name = "event stream",
       .reply = Reply::Json(200, "data: x\n\n").WithContentType("text/event-stream"),
       .code = "ClientError.TypeError",
       .message = "Response type does not implement SSEResponse"},
      {.name = "404 with {}",
       .reply = Reply::Json(404, "{}").WithReason("Gone Fishing"),
       .code = "ClientError.HttpStatusCodeError",
       .message = "Request fail with http status code: 404 Gone Fishing, with body: {}"},
      {.name = "wrong member type",
       .reply = Reply::Json(200, R"({"Response":{"Status":"2"}})"),
       .code = "ClientError.ParseJsonError",
       .message = "Fail to parse json content: {\"Response\":{\"Status\":\"2\"}}, because: "},
      {.name = "null body",
       .reply = Reply::Json(200, "null"),
       .code = "",
       .message = "",
       .no_response = true},
  };
  // One client serves the whole table, so a failed reply must not spoil the exchange that follows
  // it.
  auto client = MakeClient();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues a single reply for the single Query below. A case that sent a second request would
    // upset the count checked at the end.
    emu_.Script(c.reply);
    auto r = Query(*client);
    if (c.code.empty()) {
      ASSERT_TRUE(r.status.ok()) << r.status.error().Message();
      // For a body of null the call succeeds but the inner response stays unset, so the fields may
      // be read just in the other success cases.
      if (!c.no_response) {
        EXPECT_EQ(r.response->response->status, 1);
        EXPECT_EQ(r.response->response->finished_capacity, 4u);
      } else {
        EXPECT_FALSE(r.response->response.has_value());
      }
      continue;
    }
    ASSERT_FALSE(r.status.ok());
    // Errors outside the SDK type, here the Content-Encoding ones, have no code or request id, so
    // their text alone is compared.
    if (c.code == "plain") {
      EXPECT_FALSE(r.status.error().Is<NorvaleCloudSDKError>());
      // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
      // The tail is left free because it may hold a parser's own wording.
      EXPECT_EQ(r.status.error().Message().rfind(c.message, 0), 0u) << r.status.error().Message();
      continue;
    }
    const auto e = Sdk(r.status);
    EXPECT_EQ(e.GetCode(), c.code);
    EXPECT_EQ(e.GetMessage().rfind(c.message, 0), 0u) << e.GetMessage();
    // These cases must carry a request id: the two service errors and the event stream. The
    // remaining SDK errors in the table, the legacy error among them, must leave it empty.
    if (c.code == "InternalError" || c.code == "ClientError.TypeError") {
      EXPECT_FALSE(e.GetRequestId().empty());
    } else {
      EXPECT_EQ(e.GetRequestId(), "");
    }
  }
  // Fifteen cases, fifteen requests: no reply in the table leads to a retry with the default
  // profile.
  EXPECT_EQ(emu_.RequestCount(), std::size(cases));
}

// A dropped connection and an expired time limit both end in the same code,
// ClientError.NetworkError.
TEST_F(ProtocolTest, TransportFailuresAreNetworkErrors) {
  auto client = MakeClient();
  emu_.Script(Fault::Drop());
  const auto dropped = Sdk(Query(*client).status);
  EXPECT_EQ(dropped.GetCode(), "ClientError.NetworkError");
  EXPECT_EQ(dropped.GetMessage().rfind("Fail to get response because ", 0), 0u);

  // The request limit, shortened from 60 s so the test does not wait.
  client->WithRequestTimeout(std::chrono::milliseconds(200));
  // The reply is held back for 5 s against a limit of 200 ms, so the client gives up long before
  // it arrives.
  emu_.Script(Reply::Process().WithDelay(std::chrono::seconds(5)));
  EXPECT_EQ(Sdk(Query(*client).status).GetCode(), "ClientError.NetworkError");
}

// Puts a recording transport in front of the real one and reads the limit the client passes when
// no test has called WithRequestTimeout.
TEST_F(ProtocolTest, DefaultRequestLimitIsSixtySeconds) {
  // What the transport is asked to honour for each call the client sends.
  class LimitRecorder final : public platform::HttpTransport {
   public:
    platform::Result<platform::HttpResponse> RoundTrip(
        const platform::HttpRequest& request, const platform::CallOptions& options) override {
      // Notes the limit and then forwards the call unchanged, so the exchange with the emulator is
      // still a real one.
      limits.push_back(options.timeout);
      return inner->RoundTrip(request, options);
    }
    std::shared_ptr<platform::HttpTransport> inner = platform::NewCurlTransport();
    std::vector<std::chrono::milliseconds> limits;
  };
  auto recorder = std::make_shared<LimitRecorder>();
  auto client = MakeClient();
  client->WithHttpTransport(recorder);
  // Makes t-1, the default task of Query, known to the emulator, so the call succeeds instead of
  // ending in TaskNotFound.
  emu_.SetTaskStates("t-1", {1});
  const auto r = Query(*client);
  ASSERT_TRUE(r.status.ok()) << r.status.error().Message();
  EXPECT_EQ(emu_.RequestCount(), 1u);
  // Comparing the whole vector checks two things at once: the limit is 60 s and the transport was
  // called just once.
  EXPECT_EQ(recorder->limits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)});
}

// The cancel comes after about 100 ms while the reply is held for 5 s, so the call is still
// waiting when its context ends.
TEST_F(ProtocolTest, CancellationEndsTheExchange) {
  auto client = MakeClient();
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  emu_.Script(Reply::Process().WithDelay(std::chrono::seconds(5)));
  // The init-capture copies the cancel function into the thread, as C++17 does not let a lambda
  // capture a structured binding directly.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto req = NewDescribeDataRepositoryTaskStatusRequest();
  auto r = client->DescribeDataRepositoryTaskStatusWithContext(ctx, req.get());
  // Joined before the result is checked, since destroying a std::thread that is still joinable
  // terminates the program.
  canceller.join();
  const auto e = Sdk(r.status);
  EXPECT_EQ(e.GetCode(), "ClientError.NetworkError");
  // A timeout has the same code, so the message is what tells a cancelled call apart.
  EXPECT_NE(e.GetMessage().find("context canceled"), std::string::npos) << e.GetMessage();
}

// Two retries allowed means at most three attempts, with a wait before each retry: 1 s, then 2 s.
TEST_F(ProtocolTest, RateLimitRetriesWithBackoff) {
  profile_->rate_limit_exceeded_max_retries = 2;
  auto client = MakeClient();
  // Three copies cover the first attempt and both retries, so the last rate-limit error is what
  // the caller receives.
  emu_.Script(Reply::ServiceError("RequestLimitExceeded", "slow down"), 3);
  EXPECT_EQ(Sdk(Query(*client).status).GetCode(), "RequestLimitExceeded");
  EXPECT_EQ(emu_.RequestCount(), 3u);
  EXPECT_EQ(sleeper_->waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1),
                                                                    std::chrono::seconds(2)}));
  // Retries resend the same signed bytes.
  auto requests = emu_.Requests();
  // The first and the third attempt are compared. A request signed afresh for each attempt could
  // carry a new timestamp and with it a new signature.
  EXPECT_EQ(requests[0].HeaderValue("Authorization"), requests[2].HeaderValue("Authorization"));

  // One rate-limited reply is queued, so the first attempt fails and the retry gets the emulator's
  // normal answer. The call as a whole then succeeds.
  emu_.Script(Reply::ServiceError("RequestLimitExceeded", "slow down"));
  auto created = NewCreateDataRepositoryTaskRequest();
  created->task_name = "t";
  auto r = client->CreateDataRepositoryTask(created.get());
  EXPECT_TRUE(r.status.ok()) << r.status.error().Message();
}

// Sends the same timeout fault to a record with a client token field and to one without. The first
// is retried and the second is not.
TEST_F(ProtocolTest, NetworkRetriesOnlyForTokenRecords) {
  profile_->network_failure_max_retries = 2;
  auto client = MakeClient();
  client->WithRequestTimeout(std::chrono::milliseconds(200));
  // A timed-out attempt is temporary: retried, and the third attempt answers.
  emu_.Script(Reply::Empty().WithDelay(std::chrono::seconds(5)), 2);
  // Queued after the two delayed replies, so it answers attempt three. Its message shows which
  // attempt the caller got, and as a service error it ends the retrying.
  emu_.Script(Reply::ServiceError("InternalError", "third"));
  RetryableStatusRequest retryable;
  retryable.task_id = "t";
  DescribeDataRepositoryTaskStatusResponse response;
  // Send is called directly because the typed method used by Query builds on the plain request,
  // which has no ClientToken member.
  auto s = client->Send(retryable, response);
  EXPECT_EQ(Sdk(s).GetMessage(), "third");
  EXPECT_EQ(emu_.RequestCount(), 3u);
  // One wait before each of the two retries; there is none after the final answer.
  EXPECT_EQ(sleeper_->waits.size(), 2u);
  ASSERT_TRUE(retryable.ClientToken.has_value());
  EXPECT_EQ(retryable.ClientToken->size(), 36u);

  // The same fault without a client token field: one attempt only.
  emu_.ClearRequests();
  emu_.Script(Reply::Empty().WithDelay(std::chrono::seconds(5)));
  EXPECT_EQ(Sdk(Query(*client).status).GetCode(), "ClientError.NetworkError");
  EXPECT_EQ(emu_.RequestCount(), 1u);
}

// The endpoint was stored in SetUp while the emulator ran, so after Stop the client still aims at
// that port and the connection is refused.
TEST_F(ProtocolTest, RefusedConnectionIsRetriedAsTemporary) {
  emu_.Stop();  // nothing listens on the port any more
  profile_->network_failure_max_retries = 1;
  auto client = MakeClient();
  RetryableStatusRequest retryable;
  DescribeDataRepositoryTaskStatusResponse response;
  const auto e = Sdk(client->Send(retryable, response));
  EXPECT_EQ(e.GetCode(), "ClientError.NetworkError");
  // With no server left to count requests, the recorded wait is the evidence that a retry took
  // place.
  EXPECT_EQ(sleeper_->waits.size(), 1u);
}

}  // namespace
}  // namespace kavrel::kavra::v20220519
