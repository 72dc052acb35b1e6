/*
 * Drives an in-process emulator over real loopback connections and checks both what the client
 * receives and what the emulator recorded. Most tests share a fixture that starts a new emulator,
 * builds a signed request, sends it and unpacks the JSON reply. Scripts queued before a request
 * decide its fate (a fixed reply, a delay, a cut connection); with the queue empty, requests are
 * handled normally against the tasks set up by the test. Order matters throughout: each request
 * uses up one script, and each status query moves its task one state on. The last tests cover
 * start and stop and the parsers for latencies and keys.
 */
#include "emulator/emulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "emulator/test_http.h"

namespace kavrel::emulator {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiRequest;
using testing::Exchange;
using testing::ParseReply;
using testing::ParsedReply;

// Each test gets its own emulator, so tasks, scripts and records start out empty. The helpers
// build on each other: Describe uses Request and Send, Send passes the built bytes to SendRaw, and
// Response and ErrorCode read what comes back.
class EmulatorTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against an emulator that
  // did not start.
  void SetUp() override { ASSERT_TRUE(emu_.Start()); }

  // Returns the parts, not the bytes, so a test can still change the key, headers or body before
  // Build writes the request.
  ApiRequest Request(std::string action, json body) const {
    ApiRequest r;
    r.action = std::move(action);
    r.body = body.dump();
    r.host = emu_.endpoint();
    return r;
  }

  ParsedReply Send(const ApiRequest& r) { return SendRaw(r.Build()); }

  ParsedReply SendRaw(const std::string& bytes) {
    const auto raw = Exchange(emu_.port(), bytes);
    auto reply = ParseReply(raw.bytes);
    // A function that returns a value cannot use ASSERT, so a missing reply is recorded here and
    // an empty one returned, on which the caller's own checks can fail without a crash.
    EXPECT_TRUE(reply) << raw.bytes;
    return reply.value_or(ParsedReply{});
  }

  // The "Response" member of a 200 JSON reply.
  json Response(const ParsedReply& reply) {
    EXPECT_EQ(reply.status, 200);
    // With exceptions switched off, bad JSON gives a discarded value that is no object, so it ends
    // up as a failed expectation and an empty object.
    const json j = json::parse(reply.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("Response")) << reply.body;
    return j.is_object() && j.contains("Response") ? j["Response"] : json::object();
  }

  // Empty when the reply holds no error. Goes through Response, so it also demands status 200: the
  // emulator's own refusals arrive as a 200 with an "Error" member.
  std::string ErrorCode(const ParsedReply& reply) {
    const json r = Response(reply);
    return r.contains("Error") ? r["Error"].value("Code", "") : "";
  }

  // Not a plain look at the task: every call is a status query that takes the task's next state,
  // so calling it twice can give two answers.
  json Describe(const std::string& task_id) {
    return Response(Send(Request("DescribeDataRepositoryTaskStatus", {{"TaskId", task_id}})));
  }

  Emulator emu_;
};

TEST_F(EmulatorTest, CreatedTaskAdvancesOneStatePerQuery) {
  const json create_body = {{"TaskType", "FS_TO_ZUB"}, {"Bucket", "b-1"},  {"FileSystemId", "kfs-1"},
                            {"TaskPath", "/data"},      {"TaskName", ""},    {"TextLocation", ""}};
  const ParsedReply reply = Send(Request("CreateDataRepositoryTask", create_body));
  const json created = Response(reply);
  ASSERT_TRUE(created.contains("TaskId")) << reply.body;
  const std::string task_id = created["TaskId"];
  // The id in the body and the one in the header must be the same, so a client may log either.
  EXPECT_EQ(created["RequestId"], reply.Header("X-QX-RequestId"));

  const auto tasks = emu_.CreatedTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].task_id, task_id);
  // The parameters are kept as sent, including the members with empty strings.
  EXPECT_EQ(tasks[0].params, create_body);

  // One entry per query. The task reaches 2 at the third query and stays there, so the fourth
  // shows the last state again.
  const std::int64_t expected_status[] = {0, 1, 2, 2};
  for (std::size_t i = 0; i < 4; ++i) {
    const json r = Describe(task_id);
    EXPECT_EQ(r["TaskId"], task_id);
    EXPECT_EQ(r["Status"], expected_status[i]) << i;
    ASSERT_TRUE(r["FinishedFileNumber"].is_number_unsigned());
    ASSERT_TRUE(r["FinishedCapacity"].is_number_unsigned());
    EXPECT_TRUE(r["RequestId"].is_string());
  }
  EXPECT_EQ(emu_.StatusQueries(task_id), 4u);
}

TEST_F(EmulatorTest, ScriptedStatesAndMissingMembers) {
  emu_.SetTaskStates("t-1", {0, 1, 1, 2});
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(Describe("t-1")["Status"]);
  // Five queries on four states: a script that has run out repeats its last state, 2, and does not
  // start over.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 1, 2, 2}));

  // The numbers of a step are the status, the finished files and the finished capacity, as the
  // checks below show. The capacity is then left out of the reply.
  emu_.SetTaskSteps("t-7", {{7, 3, 4096}});
  emu_.OmitTaskMembers("t-7", {"FinishedCapacity"});
  const json r = Describe("t-7");
  EXPECT_EQ(r["Status"], 7);
  EXPECT_EQ(r["FinishedFileNumber"], 3);
  EXPECT_FALSE(r.contains("FinishedCapacity"));

  // Applies to tasks created from now on, so it has to come before the create request.
  emu_.SetNewTaskStates({3});
  const std::string id = Response(Send(Request("CreateDataRepositoryTask", json::object())))["TaskId"];
  EXPECT_EQ(Describe(id)["Status"], 3);
}

TEST_F(EmulatorTest, ActionParameterErrors) {
  // One refused request: the action, its body, and the error code that must come back.
  struct Case {
    const char* action;
    json body;
    const char* code;
  };
  const Case cases[] = {
      {.action = "DescribeDataRepositoryTaskStatus",
       .body = {{"TaskId", "nope"}},
       .code = "ResourceNotFound.TaskNotFound"},
      {.action = "DescribeDataRepositoryTaskStatus",
       .body = json::object(),
       .code = "MissingParameter"},
      {.action = "DescribeDataRepositoryTaskStatus",
       .body = {{"TaskId", 5}},
       .code = "InvalidParameterValue"},
      {.action = "CreateDataRepositoryTask",
       .body = {{"taskType", "FS_TO_ZUB"}},
       .code = "UnknownParameter"},
      {.action = "CreateDataRepositoryTask",
       .body = {{"Bucket", nullptr}},
       .code = "InvalidParameterValue"},
      {.action = "CreateDataRepositoryTask", .body = json::array(), .code = "InvalidParameter"},
  };
  // The cases keep similar mistakes apart: a missing TaskId and one of the wrong type have
  // different codes, "taskType" is unknown because names are case-sensitive, and a null value
  // counts as a bad value, not as a missing one.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorCode(Send(Request(c.action, c.body))), c.code) << c.body.dump();
  }
  ApiRequest not_json = Request("CreateDataRepositoryTask", {});
  // Cut off after the colon, so it cannot be parsed. It is set after Request because that helper
  // can only produce valid JSON.
  not_json.body = "{\"TaskType\":";
  EXPECT_EQ(ErrorCode(Send(not_json)), "InvalidParameter");
  // None of the refused create requests may have left a task behind.
  EXPECT_TRUE(emu_.CreatedTasks().empty());
}

TEST_F(EmulatorTest, RefusesBadCredentialsInTheCurrentErrorForm) {
  emu_.AddKey(Key{"AKIDtemp", "temp-secret", "token-1"});
  emu_.SetTaskStates("t-1", {1});

  ApiRequest tampered = Request("DescribeDataRepositoryTaskStatus", {{"TaskId", "t-1"}});
  std::string auth = tampered.Authorization();
  // Swaps the last character for a different one, 'a' for 'b' and everything else for 'a', so the
  // signature is wrong but keeps its length.
  auth.back() = auth.back() == 'a' ? 'b' : 'a';

  ApiRequest unknown = Request("DescribeDataRepositoryTaskStatus", {{"TaskId", "t-1"}});
  unknown.key = Key{"AKIDnobody", "x", ""};

  ApiRequest wrong_token = Request("DescribeDataRepositoryTaskStatus", {{"TaskId", "t-1"}});
  // Id and secret are right and only the token differs, so the refusal must be about the token,
  // not the signature.
  wrong_token.key = Key{"AKIDtemp", "temp-secret", "token-2"};

  ApiRequest good_token = wrong_token;
  good_token.key.token = "token-1";

  // Build takes the altered header as given here; called without an argument it would write a
  // correct one.
  const ParsedReply r1 = SendRaw(tampered.Build(auth));
  EXPECT_EQ(ErrorCode(r1), "AuthFailure.SignatureFailure");
  EXPECT_EQ(ErrorCode(Send(unknown)), "AuthFailure.SecretIdNotFound");
  EXPECT_EQ(ErrorCode(Send(wrong_token)), "AuthFailure.TokenFailure");
  EXPECT_EQ(Response(Send(good_token))["Status"], 1);

  // The emulator's clock runs ten minutes ahead: the request is stale.
  emu_.SetClockOffset(10min);
  const ParsedReply r2 = Send(Request("DescribeDataRepositoryTaskStatus", {{"TaskId", "t-1"}}));
  EXPECT_EQ(ErrorCode(r2), "AuthFailure.SignatureExpire");
  emu_.SetClockOffset(0s);

  // The current error form, with a fresh request id that the header repeats.
  const json body = json::parse(r1.body);
  ASSERT_TRUE(body["Response"]["Error"]["Message"].is_string());
  EXPECT_EQ(body["Response"]["RequestId"], r1.Header("X-QX-RequestId"));
  // Two refused requests must not share an id.
  EXPECT_NE(json::parse(r2.body)["Response"]["RequestId"], body["Response"]["RequestId"]);

  const auto records = emu_.Requests();
  // Records are in the order sent: tampered, unknown, wrong token, good token, stale. Hence index
  // 3 is the accepted one and index 4 the stale one.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].refusal_code, "AuthFailure.SignatureFailure");
  EXPECT_EQ(records[3].refusal_code, "");
  EXPECT_EQ(records[4].refusal_code, "AuthFailure.SignatureExpire");
}

// The request of the signature known-answer test, sent over the wire with the
// emulator's clock pinned to its timestamp.
TEST(EmulatorKnownAnswer, AcceptsThePinnedAuthorization) {
  Options options;
  options.keys = {Key{"AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE", "Gu5t9xGARNpq86cd98joQYCN3EXAMPLE", ""}};
  // The time signed into the pinned header falls on 2019-02-25, the date in its credential. With
  // the real clock the request would be refused as expired.
  options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1551113065)); };
  // The signed Host names port 8080 while the emulator listens on a port of its own, so this host
  // has to be admitted explicitly.
  options.extra_hosts = {"127.0.0.1:8080"};
  Emulator emu(options);
  ASSERT_TRUE(emu.Start());
  emu.SetTaskStates("task-00000001", {2});

  ApiRequest r;
  r.host = "127.0.0.1:8080";
  r.timestamp = "1551113065";
  r.body = R"({"TaskId":"task-00000001","FileSystemId":"kfs-3xr6oj2w"})";
  // A fixed text, not computed by the test helpers, so a mistake shared by signer and verifier
  // cannot hide. It holds only for exactly this host, timestamp and body; changing one of them
  // needs a new signature.
  const std::string pinned =
      "QX3-HMAC-SHA256 Credential=AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE/2019-02-25/kavra/qx3_request, "
      "SignedHeaders=content-type;host, Signature="
      "9c79aed351da64da789fea8eeb26236d73e687cf2a0a4500c8c7cf71c9d9e831";
  const auto reply = ParseReply(Exchange(emu.port(), r.Build(pinned)).bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(reply->body)["Response"]["Status"], 2) << reply->body;
}

TEST_F(EmulatorTest, RecordsRequestsAsReceived) {
  ApiRequest r = Request("DescribeDataRepositoryTaskStatus", {{"TaskId", "t-1"}});
  // Odd letter case and outer spaces in one header: the name must be recorded as written, the
  // value without the spaces.
  r.extra_headers = {{"x-Custom-CASE", "  kept  "}};
  Send(r);
  const auto records = emu_.Requests();
  ASSERT_EQ(records.size(), 1u);
  const RecordedRequest& rec = records[0];
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.target, "/");
  EXPECT_EQ(rec.body, r.body);
  ASSERT_GE(rec.headers.size(), 9u);
  EXPECT_EQ(rec.headers[0].name, "Host");
  EXPECT_EQ(rec.headers[1].name, "X-QX-Action");
  EXPECT_EQ(rec.HeaderValue("x-custom-case"), "kept");
  // HeaderValue ignores case, so the exact spelling of the name has to be looked up in the list
  // itself.
  const auto custom = std::find_if(rec.headers.begin(), rec.headers.end(),
                                   [](const HeaderField& h) { return h.name == "x-Custom-CASE"; });
  EXPECT_NE(custom, rec.headers.end());
  EXPECT_EQ(rec.HeaderCount("CONTENT-TYPE"), 1u);
  // No task t-1 was set up, so the request is refused, yet it is recorded in full with the reason.
  EXPECT_EQ(rec.refusal_code, "ResourceNotFound.TaskNotFound");
  EXPECT_FALSE(rec.request_id.empty());

  emu_.ClearRequests();
  EXPECT_EQ(emu_.RequestCount(), 0u);
}

// Replies that carry a complete head: status line, headers and body as scripted.
TEST_F(EmulatorTest, ScriptedRepliesComeOutAsWritten) {
  const std::string success_body = R"({"Response":{"TaskId":"t-9","RequestId":"r"}})";
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string reason;
    // nullopt means the Content-Encoding header must be absent, not merely empty.
    std::optional<std::string> content_encoding;
    // Checks what is special to the case. The second argument is the body just as it was received;
    // the gzip and deflate cases inflate it themselves.
    std::function<void(const ParsedReply&, const std::string& decoded)> check;
  };
  const Case cases[] = {
      {.name = "current error",
       .reply = Reply::ServiceError("InternalError", "boom"),
       .status = 200,
       .reason = "OK",
       .content_encoding = std::nullopt,
       .check =
           [](const ParsedReply& r, const std::string& body) {
             const json j = json::parse(body);
             EXPECT_EQ(j["Response"]["Error"]["Code"], "InternalError");
             EXPECT_EQ(j["Response"]["Error"]["Message"], "boom");
             // The scripted error names no request id; the emulator fills one in and repeats it in
             // the header.
             EXPECT_EQ(j["Response"]["RequestId"], r.Header("X-QX-RequestId"));
           }},
      {.name = "current error with 400",
       .reply = Reply::ServiceError("InvalidParameter", "m").WithStatus(400),
       .status = 400,
       .reason = "Bad Request",
       .content_encoding = std::nullopt,
       .check =
           [](const ParsedReply&, const std::string& body) {
             EXPECT_EQ(json::parse(body)["Response"]["Error"]["Code"], "InvalidParameter");
           }},
      {.name = "legacy error",
       .reply = Reply::LegacyError(4100, "auth failed", "AuthFailure"),
       .status = 200,
       .reason = "OK",
       .content_encoding = std::nullopt,
       .check =
           [](const ParsedReply&, const std::string& body) {
             // Compared as text, so the order of the members and the lack of a RequestId count as
             // well.
             EXPECT_EQ(body, R"({"code":4100,"message":"auth failed","codeDesc":"AuthFailure"})");
           }},
      {.name = "html 502",
       .reply = Reply::BadGatewayHtml(),
       .status = 502,
       .reason = "Bad Gateway",
       .content_encoding = std::nullopt,
       .check =
           [](const ParsedReply& r, const std::string& body) {
             EXPECT_EQ(r.Header("Content-Type"), "text/html");
             EXPECT_NE(body.find("<html>"), std::string::npos);
           }},
      {.name = "empty body",
       .reply = Reply::Empty(),
       .status = 200,
       .reason = "OK",
       .content_encoding = std::nullopt,
       .check =
           [](const ParsedReply& r, const std::string& body) {
             EXPECT_EQ(r.Header("Content-Length"), "0");
             EXPECT_EQ(body, "");
           }},
      {.name = "empty 404 object",
       .reply = Reply::Json(404, "{}"),
       .status = 404,
       .reason = "Not Found",
       .content_encoding = std::nullopt,
       .check = [](const ParsedReply&, const std::string& body) { EXPECT_EQ(body, "{}"); }},
      {.name = "gzip",
       .reply = Reply::Json(200, success_body).WithEncoding("gzip"),
       .status = 200,
       .reason = "OK",
       .content_encoding = "gzip",
       .check =
           [&](const ParsedReply& r, const std::string& body) {
             EXPECT_EQ(testing::Inflate(r.body, 15 + 16), success_body);
             // Makes sure the body really was compressed and not just labelled so.
             EXPECT_NE(body, success_body);
           }},
      {.name = "deflate",
       .reply = Reply::Json(200, success_body).WithEncoding("deflate"),
       .status = 200,
       .reason = "OK",
       .content_encoding = "deflate",
       .check =
           [&](const ParsedReply& r, const std::string&) {
             // Negative window bits make zlib read a bare deflate stream without header or
             // checksum.
             EXPECT_EQ(testing::Inflate(r.body, -15), success_body);
           }},
      {.name = "unknown encoding",
       .reply = Reply::Json(200, success_body).WithEncoding("br"),
       .status = 200,
       .reason = "OK",
       .content_encoding = "br",
       .check = [&](const ParsedReply&,
                    const std::string& body) { EXPECT_EQ(body, success_body); }},
      {.name = "wrong member type",
       .reply = Reply::Success({{"TaskId", "t-1"}, {"Status", "2"}}),
       .status = 200,
       .reason = "OK",
       .content_encoding = std::nullopt,
       .check =
           [](const ParsedReply&, const std::string& body) {
             const json j = json::parse(body);
             // The number was scripted as the string "2" and must go out as a string, so a client
             // can be tested against a member of the wrong type.
             EXPECT_TRUE(j["Response"]["Status"].is_string());
             EXPECT_TRUE(j["Response"]["RequestId"].is_string());
           }},
      {.name = "custom status line",
       .reply = Reply::Empty(599).WithReason("Totally Custom Reason"),
       .status = 599,
       .reason = "Totally Custom Reason",
       .content_encoding = std::nullopt,
       .check = [](const ParsedReply&, const std::string&) {}},
      {.name = "event stream",
       .reply = Reply::Json(200, "data: x\n\n")
                    .WithContentType("text/event-stream")
                    .WithHeader("X-Extra", "1"),
       .status = 200,
       .reason = "OK",
       .content_encoding = std::nullopt,
       .check =
           [](const ParsedReply& r, const std::string&) {
             EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
             EXPECT_EQ(r.Header("X-Extra"), "1");
           }},
  };
  for (const auto& c : cases) {
    // The scripted reply stands in for normal handling, so it does not matter that the request
    // names no task.
    emu_.Script(c.reply);
    const auto raw = Exchange(emu_.port(), Request("DescribeDataRepositoryTaskStatus", {}).Build());
    EXPECT_TRUE(raw.closed) << c.name;
    const auto reply = ParseReply(raw.bytes);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->reason, c.reason) << c.name;
    EXPECT_EQ(reply->Header("Content-Encoding"), c.content_encoding) << c.name;
    // The length must count the bytes on the wire, which for the compressed cases is not the size
    // of success_body.
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(reply->body.size())) << c.name;
    c.check(*reply, reply->body);
  }
  // Each case used up exactly its own script, and each request is marked as answered by one.
  EXPECT_EQ(emu_.PendingScripts(), 0u);
  for (const auto& rec : emu_.Requests()) EXPECT_TRUE(rec.scripted);
}

TEST_F(EmulatorTest, ScriptedConnectionFaults) {
  const std::string request = Request("DescribeDataRepositoryTaskStatus", {}).Build();

  emu_.Script(Fault::Drop());
  const auto dropped = Exchange(emu_.port(), request);
  EXPECT_TRUE(dropped.closed);
  EXPECT_EQ(dropped.bytes, "");

  // The cut counts body bytes, so the head arrives whole. Content-Length still states the full
  // size, which is how a client can tell that something is missing.
  emu_.Script(Reply::Success({{"TaskId", "t-1"}, {"Status", 1}}).WithFault(Fault::CutOff(10)));
  const auto cut = Exchange(emu_.port(), request);
  EXPECT_TRUE(cut.closed);
  const auto reply = ParseReply(cut.bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), 10u);
  EXPECT_GT(std::stoul(reply->Header("Content-Length").value_or("0")), 10u);

  // The client gives up long before the scripted delay ends; Stop (in the
  // fixture's destructor) cuts the delay short.
  emu_.Script(Reply::Success().WithDelay(60s));
  const auto delayed = Exchange(emu_.port(), request, 300ms);
  // The client gave up after 300 ms while the connection was still open, so it saw neither a close
  // nor a byte.
  EXPECT_FALSE(delayed.closed);
  EXPECT_EQ(delayed.bytes, "");
  EXPECT_EQ(emu_.RequestCount(), 3u);
}

TEST_F(EmulatorTest, CutOffAloneCutsTheNormalReply) {
  emu_.SetTaskStates("t-1", {1});
  // A fault without a reply lets the request be handled as usual and then cuts the answer.
  emu_.Script(Fault::CutOff(10));
  const auto cut =
      Exchange(emu_.port(), Request("DescribeDataRepositoryTaskStatus", {{"TaskId", "t-1"}}).Build());
  EXPECT_TRUE(cut.closed);
  const auto reply = ParseReply(cut.bytes);
  ASSERT_TRUE(reply) << cut.bytes;
  // Exactly ten characters: the brace, the quote and the eight letters of Response.
  EXPECT_EQ(reply->body, "{\"Response");
  EXPECT_GT(std::stoul(reply->Header("Content-Length").value_or("0")), 10u);
  ASSERT_EQ(emu_.Requests().size(), 1u);
  EXPECT_EQ(emu_.Requests()[0].refusal_code, "");  // handled, not refused
}

TEST_F(EmulatorTest, ResetsStallsAndRawReplies) {
  const std::string request = Request("DescribeDataRepositoryTaskStatus", {}).Build();

  // WithReset ends the connection with a reset in place of an orderly close, and the client sees
  // the difference in `reset`.
  emu_.Script(Fault::Drop().WithReset());
  const auto reset = Exchange(emu_.port(), request);
  EXPECT_TRUE(reset.reset);
  EXPECT_EQ(reset.bytes, "");

  // A stall: the head and 10 body bytes at once, the end only after the hold.
  emu_.Script(Reply::Success({{"TaskId", "t-1"}}).WithFault(Fault::Stall(10, 400ms)));
  const auto start = std::chrono::steady_clock::now();
  const auto stalled = Exchange(emu_.port(), request);
  // Somewhat less than the 400 ms hold, to allow for timer tolerance, yet far more than a reply
  // without a stall would take.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_TRUE(stalled.closed);
  EXPECT_FALSE(stalled.reset);
  auto reply = ParseReply(stalled.bytes);
  ASSERT_TRUE(reply) << stalled.bytes;
  EXPECT_EQ(reply->body.size(), 10u);

  // The same, ended by a reset after the hold.
  emu_.Script(Reply::Success({{"TaskId", "t-1"}}).WithFault(Fault::Stall(10, 200ms).WithReset()));
  const auto stall_reset = Exchange(emu_.port(), request);
  EXPECT_TRUE(stall_reset.reset);
  reply = ParseReply(stall_reset.bytes);
  ASSERT_TRUE(reply) << stall_reset.bytes;
  EXPECT_EQ(reply->body.size(), 10u);

  // A raw reply goes out byte for byte except for {{RequestId}}, which is replaced by the recorded
  // id. Its body is the two characters {", so the length is right but the JSON is broken.
  emu_.Script(Reply::Raw("HTTP/1.1 200 OK\r\nX-Id: {{RequestId}}\r\nContent-Length: 2\r\n\r\n{\""));
  const auto raw = Exchange(emu_.port(), request);
  EXPECT_TRUE(raw.closed);
  EXPECT_EQ(raw.bytes, "HTTP/1.1 200 OK\r\nX-Id: " + emu_.Requests().back().request_id +
                           "\r\nContent-Length: 2\r\n\r\n{\"");
  EXPECT_EQ(emu_.RequestCount(), 4u);
  EXPECT_EQ(emu_.PendingScripts(), 0u);
}

// A delay ends as soon as the client hangs up, so clients that gave up do not
// keep connection threads of the emulator busy, and their requests are not handled.
TEST_F(EmulatorTest, DelaysEndWhenTheClientGivesUp) {
  const std::string create =
      Request("CreateDataRepositoryTask", {{"TaskName", "late"}}).Build();
  // Eight copies, one for each client below, so that the later status query finds the queue empty
  // and is handled normally.
  emu_.Script(Reply::Process().WithDelay(60s), 8);
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    // Each client leaves after 300 ms of a 60 s delay, so it must not have seen the connection
    // close. The threads use locals by reference, which the joins below make valid.
    clients.emplace_back([&] { EXPECT_FALSE(Exchange(emu_.port(), create, 300ms).closed); });
  }
  for (auto& t : clients) t.join();
  emu_.SetTaskStates("t-1", {1});
  // Five seconds is well short of the 60 s delays: if those still held the connection threads, no
  // answer would come in time.
  const auto answered = Exchange(emu_.port(), Request("DescribeDataRepositoryTaskStatus",
                                                      {{"TaskId", "t-1"}}).Build(), 5s);
  auto reply = ParseReply(answered.bytes);
  ASSERT_TRUE(reply) << "no worker was free";
  EXPECT_EQ(reply->status, 200);
  // A held request is recorded when its hold ends: for a client that gave up,
  // once the emulator notices the hang-up, which may come after the query.
  EXPECT_TRUE(emu_.WaitForRequests(9, 5s));
  EXPECT_EQ(emu_.RequestCount(), 9u);
  // The eight create requests were recorded but not carried out, since their clients had gone
  // before the delay ended.
  EXPECT_TRUE(emu_.CreatedTasks().empty());
}

TEST_F(EmulatorTest, ScriptQueueServesInOrderThenFallsBackToNormalHandling) {
  emu_.SetTaskStates("t-1", {1});
  emu_.Script(Reply::ServiceError("RequestLimitExceeded", "slow down"), 2);
  emu_.Script(Reply::Process());
  emu_.Script(Reply::BadGatewayHtml());
  // Two limit errors, one Process and one 502 make four; a repeated script counts once per use.
  EXPECT_EQ(emu_.PendingScripts(), 4u);

  const ApiRequest r = Request("DescribeDataRepositoryTaskStatus", {{"TaskId", "t-1"}});
  EXPECT_EQ(ErrorCode(Send(r)), "RequestLimitExceeded");
  EXPECT_EQ(ErrorCode(Send(r)), "RequestLimitExceeded");
  // Process takes its turn in the queue but lets the request be handled normally, so the task's
  // own state comes back.
  EXPECT_EQ(Response(Send(r))["Status"], 1);
  EXPECT_EQ(Send(r).status, 502);
  EXPECT_EQ(Response(Send(r))["Status"], 1);

  emu_.Script(Reply::BadGatewayHtml(), 3);
  // Drops the three replies just queued, so the next request is handled normally again.
  emu_.ClearScripts();
  EXPECT_EQ(Response(Send(r))["Status"], 1);
}

TEST_F(EmulatorTest, FaultedRequestsCanStillBeVerified) {
  emu_.SetTaskStates("t-1", {2});
  emu_.Script(Reply::Process().WithEncoding("gzip"));
  emu_.Script(Fault::Drop());
  ApiRequest r = Request("DescribeDataRepositoryTaskStatus", {{"TaskId", "t-1"}});

  const ParsedReply gz = Send(r);
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(json::parse(testing::Inflate(gz.body, 15 + 16))["Response"]["Status"], 2);

  r.key.secret_key = "not-the-demo-secret";
  // The connection is dropped, so there is no reply to look at; the record is what counts.
  Exchange(emu_.port(), r.Build());
  const auto records = emu_.Requests();
  ASSERT_EQ(records.size(), 2u);
  // Verify returns the refusal, or nothing when the request passes, so false is the good result
  // here.
  EXPECT_FALSE(emu_.Verify(records[0]));
  EXPECT_TRUE(records[1].scripted);
  // The dropped request was never answered, yet its record is enough to find out afterwards that
  // it was signed with the wrong secret.
  const auto refusal = emu_.Verify(records[1]);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, "AuthFailure.SignatureFailure");
}

TEST_F(EmulatorTest, KeepsNormalConnectionsAlive) {
  ApiRequest r = Request("DescribeDataRepositoryTaskStatus", {{"TaskId", "t-1"}});
  emu_.SetTaskStates("t-1", {0, 1});
  r.close = false;
  // Two requests on one connection; the second one asks to close.
  std::string both = r.Build();
  r.close = true;
  // Both requests go out in one write, so the emulator must keep the bytes after the first request
  // for the second.
  both += r.Build();
  const auto raw = Exchange(emu_.port(), both);
  EXPECT_TRUE(raw.closed);
  // Searching from position 1 skips the status line of the first reply and finds the start of the
  // second.
  const std::size_t second = raw.bytes.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << raw.bytes;
  const auto first_reply = ParseReply(raw.bytes.substr(0, second));
  const auto second_reply = ParseReply(raw.bytes.substr(second));
  ASSERT_TRUE(first_reply && second_reply);
  EXPECT_EQ(first_reply->Header("Connection"), "keep-alive");
  // The states 0 and then 1 show that the two requests were handled in the order sent.
  EXPECT_EQ(json::parse(first_reply->body)["Response"]["Status"], 0);
  EXPECT_EQ(json::parse(second_reply->body)["Response"]["Status"], 1);
}

TEST_F(EmulatorTest, ConcurrentClientsAreAllRecorded) {
  emu_.SetTaskStates("t-1", {0});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5;
  std::atomic<int> ok{0};
  {
    // The jthreads join when this block ends, so all requests are finished before the counts are
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        const ApiRequest r = Request("DescribeDataRepositoryTaskStatus", {{"TaskId", "t-1"}});
        for (int i = 0; i < kPerThread; ++i) {
          const auto reply = ParseReply(Exchange(emu_.port(), r.Build()).bytes);
          // Replies are counted in an atomic because the threads finish in no fixed order. The
          // task has the single state 0, so every one of the 4 * 5 = 20 replies must show it.
          if (reply && reply->status == 200 && reply->body.find("\"Status\":0") != std::string::npos) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
  EXPECT_EQ(emu_.RequestCount(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(emu_.StatusQueries("t-1"), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(EmulatorLifecycle, StartStopAndCliConfig) {
  Emulator emu;
  ASSERT_TRUE(emu.Start());
  EXPECT_TRUE(emu.running());
  EXPECT_GT(emu.port(), 0);
  // A second start is refused and leaves the running emulator as it was; its port and endpoint are
  // used right after.
  EXPECT_FALSE(emu.Start());  // already running
  EXPECT_EQ(emu.endpoint(), "127.0.0.1:" + std::to_string(emu.port()));
  // The quote in it's is the point: inside single quotes YAML writes it doubled, as 'it''s'.
  const std::string yaml = emu.CliConfigYaml(Key{"id", "it's", "tok"});
  EXPECT_EQ(yaml, "kavrel:\n  base:\n    secretid: 'id'\n    secretkey: 'it''s'\n"
                  "    sessiontoken: 'tok'\n    scheme: http\n    endpoint: '" +
                      emu.endpoint() + "'\n");
  // Called without a key, the settings carry the demo key.
  EXPECT_NE(emu.CliConfigYaml().find(std::string(kDemoSecretId)), std::string::npos);
  emu.Stop();
  EXPECT_FALSE(emu.running());
  emu.Stop();  // twice is harmless
}

// A latency is "0", whole milliseconds or whole units, up to ten minutes.
TEST(EmulatorLatency, ParsesMillisecondsAndWholeUnits) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    std::optional<milliseconds> latency;  // nullopt: refused
  };
  for (const Case& c : {
           // The limit is tested from both sides: 10m and 600000ms are equal to it, 600001ms is
           // one too many. 1m30s is 60000 + 30000 = 90000 ms, while 1s20ms is refused because
           // milliseconds may not be mixed with other units.
           Case{.text = "0", .latency = milliseconds(0)},
           Case{.text = "0ms", .latency = milliseconds(0)},
           Case{.text = "20ms", .latency = milliseconds(20)},
           Case{.text = "1500ms", .latency = milliseconds(1500)},
           Case{.text = "2s", .latency = milliseconds(2000)},
           Case{.text = "1m30s", .latency = milliseconds(90000)},
           Case{.text = "10m", .latency = kMaxLatency},
           Case{.text = "600000ms", .latency = kMaxLatency},
           Case{.text = "600001ms", .latency = std::nullopt},
           Case{.text = "11m", .latency = std::nullopt},
           Case{.text = "999999999999ms", .latency = std::nullopt},
           Case{.text = "", .latency = std::nullopt},
           Case{.text = "ms", .latency = std::nullopt},
           Case{.text = "20", .latency = std::nullopt},
           Case{.text = "-5ms", .latency = std::nullopt},
           Case{.text = "2.5ms", .latency = std::nullopt},
           Case{.text = "1s20ms", .latency = std::nullopt},
           Case{.text = " 20ms", .latency = std::nullopt},
       }) {
    const auto got = ParseLatency(c.text);
    // A case either has a value, which must match exactly, or must be refused with a message that
    // says what was wrong.
    if (c.latency) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.latency) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().Message().find("invalid latency"), std::string::npos)
          << got.error().Message();
    }
  }
}

TEST(EmulatorKeys, ParsesSpecsAndFiles) {
  // Only the first two colons separate the parts; whatever follows belongs to the token, its own
  // colons included.
  auto key = ParseKeySpec("id:secret:tok:with:colons");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->secret_id, "id");
  EXPECT_EQ(key->secret_key, "secret");
  EXPECT_EQ(key->token, "tok:with:colons");
  EXPECT_EQ(ParseKeySpec("id:secret")->token, "");
  // A key needs both a non-empty id and a non-empty secret; only the token may be left out.
  EXPECT_FALSE(ParseKeySpec("id"));
  EXPECT_FALSE(ParseKeySpec(":secret"));
  EXPECT_FALSE(ParseKeySpec("id:"));

  // Comment and blank lines are skipped, and outer spaces and the carriage return of a Windows
  // line ending are trimmed, which leaves two keys.
  auto keys = ParseKeyFile("# comment\n\n  a:b  \r\nc:d:e\n");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].secret_key, "b");
  EXPECT_EQ((*keys)[1].token, "e");
  auto bad = ParseKeyFile("a:b\nbroken\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("line 2"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::emulator
