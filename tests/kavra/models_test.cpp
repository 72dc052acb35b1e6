/*
 * Pins down how the two actions' requests and replies map to JSON, and what a client does with a
 * null credential or a null request. The model tests work on strings alone: they set or parse
 * members, then compare the text or the error. The client tests go through NewClient, and the one
 * that expects a reply swaps in a fake transport, which supplies canned replies and records what
 * was sent.
 */
#include "kavra/v20220519/models.h"

#include <gtest/gtest.h>

#include "common/errors/errors.h"
#include "kavra/v20220519/client.h"
#include "support/fake_transport.h"

namespace kavrel::kavra::v20220519 {
namespace {

// A service reply that carries nothing but its request id.
platform::HttpResponse ServiceOk() {
  return testing::FakeTransport::Reply(200, R"({"Response":{"RequestId":"r"}})");
}

// Members are optional: an unset one leaves no key, while one set to "" is written as "".
TEST(Models, CreateBodyWritesPresentEmptyMembersOnly) {
  auto r = NewCreateDataRepositoryTaskRequest();
  EXPECT_EQ(r->ToJsonString(), "{}");
  r->task_type = "FS_TO_ZUB";
  r->bucket = "b";
  r->file_system_id = "fs";
  r->task_path = "";
  r->task_name = "";
  r->text_location = "";
  EXPECT_EQ(
      r->ToJsonString(),
      R"({"TaskType":"FS_TO_ZUB","Bucket":"b","FileSystemId":"fs","TaskPath":"","TaskName":"","TextLocation":""})");
  // Assigned in reverse on purpose of the check: the output still has TaskId before FileSystemId,
  // so key order does not follow assignment order.
  auto s = NewDescribeDataRepositoryTaskStatusRequest();
  s->file_system_id = "f";
  s->task_id = "t";
  EXPECT_EQ(s->ToJsonString(), R"({"TaskId":"t","FileSystemId":"f"})");
}

TEST(Models, StatusReplyNumbers) {
  DescribeDataRepositoryTaskStatusResponse r;
  ASSERT_TRUE(
      r.FromJsonString(
           R"({"Response":{"TaskId":"t","Status":2,"FinishedFileNumber":10,"FinishedCapacity":1048576,"RequestId":"q"}})")
          .ok());
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status, 2);
  EXPECT_EQ(r.response->finished_file_number, 10u);
  EXPECT_EQ(r.response->finished_capacity, 1048576u);
  EXPECT_EQ(
      r.ToJsonString(),
      R"({"Response":{"TaskId":"t","Status":2,"FinishedFileNumber":10,"FinishedCapacity":1048576,"RequestId":"q"}})");

  // A reply may omit members. The absent capacity stays without a value rather than becoming 0,
  // and a status of -1 is accepted.
  DescribeDataRepositoryTaskStatusResponse partial;
  ASSERT_TRUE(partial.FromJsonString(R"({"Response":{"Status":-1}})").ok());
  EXPECT_EQ(partial.response->status, -1);
  EXPECT_FALSE(partial.response->finished_capacity.has_value());

  // Numbers are not coerced: a negative capacity fails the parse, and so does a status given as
  // the string "2".
  DescribeDataRepositoryTaskStatusResponse wrong;
  EXPECT_FALSE(wrong.FromJsonString(R"({"Response":{"FinishedCapacity":-5}})").ok());
  EXPECT_FALSE(wrong.FromJsonString(R"({"Response":{"Status":"2"}})").ok());
}

TEST(Models, RequestFromJsonStringRejectsUnknownKeys) {
  auto r = NewCreateDataRepositoryTaskRequest();
  // The key differs from TaskType only in the case of its first letter, so matching is
  // case-sensitive.
  auto s = r->FromJsonString(R"({"taskType":"x"})");
  ASSERT_FALSE(s.ok());
  const auto* sdk = s.error().As<common::errors::NorvaleCloudSDKError>();
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->GetCode(), "ClientError.BuildRequestError");
  EXPECT_EQ(sdk->GetMessage(), "CreateDataRepositoryTaskRequest has unknown keys!");

  ASSERT_TRUE(r->FromJsonString(R"({"TaskType":"x","TextLocation":""})").ok());
  EXPECT_EQ(r->task_type, "x");
  EXPECT_EQ(r->text_location, "");

  auto q = NewDescribeDataRepositoryTaskStatusRequest();
  EXPECT_EQ(q->FromJsonString(R"({"TaskId":"t","Extra":1})")
                .error()
                .As<common::errors::NorvaleCloudSDKError>()
                ->GetMessage(),
            "DescribeDataRepositoryTaskStatusRequest has unknown keys!");
  // Text that is not JSON also fails, but with an error that is not a NorvaleCloudSDKError, unlike
  // the unknown-key case.
  auto bad = q->FromJsonString("not json");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().Is<common::errors::NorvaleCloudSDKError>());
}

TEST(Client, MissingCredentialFailsBeforeSending) {
  // Building a client with a null credential succeeds; the failure comes from each action call, as
  // a plain error naming that action.
  auto client = NewClient(nullptr, "r", common::profile::NewClientProfile());
  ASSERT_TRUE(client.ok());
  auto create = (*client)->CreateDataRepositoryTask(nullptr);
  ASSERT_FALSE(create.status.ok());
  EXPECT_EQ(create.status.error().Message(), "CreateDataRepositoryTask require credential");
  EXPECT_FALSE(create.status.error().Is<common::errors::NorvaleCloudSDKError>());
  auto status = (*client)->DescribeDataRepositoryTaskStatus(nullptr);
  EXPECT_EQ(status.status.error().Message(), "DescribeDataRepositoryTaskStatus require credential");
  EXPECT_EQ((*client)->GetRegion(), "r");
}

TEST(Client, CallWithoutRequestSendsEmptyObject) {
  auto transport = std::make_shared<testing::FakeTransport>(ServiceOk());
  // The call below yields t-9, so this reply is served instead of the one given to the
  // constructor.
  transport->SetReplies(
      {testing::FakeTransport::Reply(200, R"({"Response":{"TaskId":"t-9","RequestId":"q"}})")});
  auto client =
      NewClient(common::NewCredential("id", "key"), "r", common::profile::NewClientProfile());
  (*client)->WithHttpTransport(transport);
  auto r = (*client)->CreateDataRepositoryTask(nullptr);
  ASSERT_TRUE(r.status.ok()) << r.status.error().Message();
  EXPECT_EQ(r.response->response->task_id, "t-9");
  ASSERT_EQ(transport->RequestCount(), 1u);
  // A null request goes out as the same "{}" that a request with no members set produces; the
  // action name travels in a header.
  EXPECT_EQ(transport->Request(0).body, "{}");
  EXPECT_EQ(transport->Request(0).request.headers.Value("X-QX-Action"), "CreateDataRepositoryTask");
}

}  // namespace
}  // namespace kavrel::kavra::v20220519
