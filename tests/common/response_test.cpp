/*
 * Checks how an HTTP reply is turned into a filled record or a typed error. TryReadErr runs first
 * and looks for failures that do not depend on the record type; if it passes,
 * ParseFromHttpResponse decodes the body into the record. Failures found on the client side carry
 * codes starting with "ClientError.", while errors reported in the body keep the code they came
 * with. Event stream text has its own parser, tested last.
 */
#include "common/http/response.h"

#include <gtest/gtest.h>

#include "common/errors/errors.h"
#include "common/test_records.h"

namespace kavrel::common::http {
namespace {

using errors::NorvaleCloudSDKError;

// Builds a reply by hand; passing an empty content_type leaves the header out altogether.
platform::HttpResponse Reply(int code, std::string status, std::string body,
                             std::string content_type = "application/json") {
  platform::HttpResponse r;
  r.status_code = code;
  r.status = std::move(status);
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.Add("Content-Type", content_type);
  return r;
}

TEST(NorvaleCloudSDKError, Text) {
  EXPECT_EQ(NorvaleCloudSDKError("C", "M", "R").Error(),
            "[NorvaleCloudSDKError] Code=C, Message=M, RequestId=R");
  // An empty request id drops the whole RequestId part, including its comma.
  EXPECT_EQ(NorvaleCloudSDKError("C", "M", "").Error(), "[NorvaleCloudSDKError] Code=C, Message=M");
}

// Every way a reply can end, in the order replies are judged.
TEST(ParseFromHttpResponse, JudgingTable) {
  const std::string current_error =
      R"({"Response":{"Error":{"Code":"InvalidParameter","Message":"bad"},"RequestId":"req-1"}})";
  // The rows fix which finding wins when several apply. An error object in the body beats the
  // status, so the 400 row reports InvalidParameter; a body that is not JSON beats it too, so the
  // 502 row is a parse error. The status decides when the JSON parses but holds no error, as with
  // 404 and {}. In the deprecated form codeDesc becomes the code, giving D and not 4000, and a
  // code of 0 counts as success.
  struct Case {
    const char* name;
    platform::HttpResponse reply;
    const char* code;  // "" for success; "plain" for an error of another type
    std::string text;  // expected error text (prefix match when ends with '*')
  } cases[] = {
      {"current form on 200", Reply(200, "200 OK", current_error), "InvalidParameter",
       "[NorvaleCloudSDKError] Code=InvalidParameter, Message=bad, RequestId=req-1"},
      {"current form on 400 wins over status", Reply(400, "400 Bad Request", current_error),
       "InvalidParameter", "*"},
      {"lower-case member names still match",
       Reply(200, "200 OK", R"({"response":{"error":{"code":"X","message":"m"},"requestid":"r"}})"),
       "X", "[NorvaleCloudSDKError] Code=X, Message=m, RequestId=r"},
      {"html 502", Reply(502, "502 Bad Gateway", "<html>bad gateway</html>", "text/html"),
       "ClientError.ParseJsonError",
       "Fail to parse json content: <html>bad gateway</html>, because: *"},
      {"empty body", Reply(200, "200 OK", ""), "ClientError.ParseJsonError",
       "Fail to parse json content: , because: *"},
      {"deprecated form", Reply(200, "200 OK", R"({"code":4000,"message":"M","codeDesc":"D"})"),
       "D", "[NorvaleCloudSDKError] Code=D, Message=M"},
      {"deprecated code of wrong type", Reply(200, "200 OK", R"({"code":"4000"})"),
       "ClientError.ParseJsonError", "Fail to parse json content: *"},
      {"error code of wrong type", Reply(200, "200 OK", R"({"Response":{"Error":{"Code":5}}})"),
       "ClientError.ParseJsonError", "*"},
      {"event stream refused", Reply(200, "200 OK", "data: x\n\n", "text/event-stream"),
       "ClientError.TypeError", "Response type does not implement SSEResponse"},
      {"404 with {}", Reply(404, "404 Not Found", "{}"), "ClientError.HttpStatusCodeError",
       "Request fail with http status code: 404 Not Found, with body: {}"},
      {"member of wrong type", Reply(200, "200 OK", R"({"Response":{"Value":12}})"),
       "ClientError.ParseJsonError",
       R"(Fail to parse json content: {"Response":{"Value":12}}, because: json: cannot unmarshal number 12 into field Response.Value of type string)"},
      {"null body", Reply(200, "200 OK", "null"), "", ""},
      {"neither error nor result", Reply(200, "200 OK", R"({"Response":{}})"), "", ""},
      {"deprecated code 0", Reply(200, "200 OK", R"({"code":0,"Response":{"Value":"v"}})"), "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestResponse record;
    platform::Status s = TryReadErr(c.reply);
    // Decoding runs just after a passed check, in the order callers need. A row may fail at either
    // step, and the table does not tell which: the wrong-typed Value, for instance, is found when
    // the record is decoded.
    if (s.ok()) s = ParseFromHttpResponse(c.reply, record);
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(s.ok()) << s.error().Message();
      continue;
    }
    // An ASSERT leaves the test function, so a failure here also skips the remaining rows.
    ASSERT_FALSE(s.ok());
    const auto* sdk = s.error().As<NorvaleCloudSDKError>();
    ASSERT_NE(sdk, nullptr) << s.error().Message();
    EXPECT_EQ(sdk->GetCode(), c.code);
    // Client-side errors are compared by their bare message, the others by the full text with code
    // and request id.
    const std::string& msg =
        sdk->GetCode().starts_with("ClientError.") ? sdk->GetMessage() : sdk->Error();
    // A lone "*" leaves an empty prefix that matches anything, so such a row checks just the code.
    if (!c.text.empty() && c.text.back() == '*') {
      EXPECT_TRUE(msg.starts_with(c.text.substr(0, c.text.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.text);
    }
  }
}

TEST(ParseFromHttpResponse, FillsRecordAndKeepsAbsenceOnNull) {
  testing::TestResponse record;
  auto ok = Reply(200, "200 OK", R"({"Response":{"Value":"v","RequestId":"r"}})");
  ASSERT_TRUE(ParseFromHttpResponse(ok, record).ok());
  EXPECT_EQ(record.Value, "v");
  EXPECT_EQ(record.RequestId, "r");

  testing::TestResponse empty;
  // A null body is a success that leaves the members absent, not set to empty strings.
  ASSERT_TRUE(ParseFromHttpResponse(Reply(200, "200 OK", "null"), empty).ok());
  EXPECT_FALSE(empty.Value.has_value());
}

TEST(TryReadErr, BodyReadFailureAndStreamTypes) {
  auto cut = Reply(200, "200 OK", "{\"Resp");
  // With a read error set, the partial body is not judged as JSON: the message speaks of reading,
  // not of parsing.
  cut.body_error = platform::Error("unexpected EOF");
  auto s = TryReadErr(cut);
  ASSERT_FALSE(s.ok());
  const auto* sdk = s.error().As<NorvaleCloudSDKError>();
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->GetCode(), "ClientError.ParseJsonError");
  EXPECT_EQ(sdk->GetMessage(), "Fail to read http body, because: unexpected EOF");

  // Streams are not read by the check; an octet stream then fails in final
  // decoding, where the body is read again.
  auto octets = Reply(200, "200 OK", "\x01\x02", "application/octet-stream");
  EXPECT_TRUE(TryReadErr(octets).ok());
  // Even a failed read passes the check for this content type, and the error surfaces in the
  // decoding step. Its wording differs from the one above, which shows the step that reported it.
  octets.body_error = platform::Error("reset");
  EXPECT_TRUE(TryReadErr(octets).ok());
  testing::TestResponse record;
  auto io = ParseFromHttpResponse(octets, record);
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().As<NorvaleCloudSDKError>()->GetMessage(),
            "Fail to read response body because reset");
}

TEST(EventStream, Parses) {
  // Two data lines in one event are joined by a newline, giving "1\n2", and a blank line ends the
  // event. The line starting with a colon is ignored. The last event has no blank line after it
  // and must still be returned.
  auto events =
      ParseEventStream("event: a\ndata: 1\ndata: 2\nid: 7\nretry: 30\n\n: comment\ndata: z\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "a");
  EXPECT_EQ(events[0].data, "1\n2");
  EXPECT_EQ(events[0].id, "7");
  EXPECT_EQ(events[0].retry, 30);
  EXPECT_EQ(events[1].data, "z");
}

}  // namespace
}  // namespace kavrel::common::http
