// Replies of the cloud API over arbitrary bytes: the service-error decision
// every reply goes through (TryReadErr, DecideError) and the decoding into
// the two action records, as the client does with a status-200 JSON reply;
// the same bytes also as an event stream.
// Properties: the client's early check and the record's own check reach the
// same verdict; a decoded record written as JSON and read back is unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors/errors.h"
#include "common/http/response.h"
#include "fuzz_check.h"
#include "kavra/v20220519/models.h"

namespace {

using namespace kavrel;

template <class Record>
void CheckRecord(const platform::HttpResponse& reply, bool service_error) {
  Record record;
  const platform::Status parsed = common::http::ParseFromHttpResponse(reply, record);
  if (!parsed.ok()) {
    KAVREL_FUZZ_CHECK(parsed.error().Is<common::errors::NorvaleCloudSDKError>(),
                      "a reply failure is not a NorvaleCloudSDKError");
    return;
  }
  KAVREL_FUZZ_CHECK(!service_error, "a reply with a service error decoded as a result");
  const std::string text = record.ToJsonString();
  KAVREL_FUZZ_CHECK(!text.empty(), "a decoded record cannot be written");
  Record again;
  KAVREL_FUZZ_CHECK(again.FromJsonString(text).ok(), "a written record does not read back");
  KAVREL_FUZZ_CHECK(again.ToJsonString() == text, "a written record reads back changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::HttpResponse reply;
  reply.status_code = 200;
  reply.status = "200 OK";
  reply.proto = "HTTP/1.1";
  reply.headers.Set("Content-Type", "application/json");
  reply.body.assign(reinterpret_cast<const char*>(data), size);

  const platform::Status early = common::http::TryReadErr(reply);
  const platform::Status decided = common::http::DecideError(reply.body);
  KAVREL_FUZZ_CHECK(early.ok() == decided.ok(), "TryReadErr and DecideError disagree");
  if (!early.ok()) {
    KAVREL_FUZZ_CHECK(early.error().Is<common::errors::NorvaleCloudSDKError>(),
                      "a service-error verdict is not a NorvaleCloudSDKError");
  }

  CheckRecord<kavra::v20220519::DescribeDataRepositoryTaskStatusResponse>(reply, !early.ok());
  CheckRecord<kavra::v20220519::CreateDataRepositoryTaskResponse>(reply, !early.ok());

  for (const common::http::SSEvent& event : common::http::ParseEventStream(reply.body)) {
    KAVREL_FUZZ_CHECK(event.event.find('\n') == std::string::npos &&
                          event.id.find('\n') == std::string::npos,
                      "an event field spans lines");
  }
  return 0;
}
