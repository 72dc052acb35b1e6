// The faults as libcurl, the program's HTTP layer, sees them: each must end in
// the transport outcome its name promises, or the client's tests built on it
// would test something else.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <string>

#include "emulator/emulator.h"
#include "emulator/test_http.h"

namespace kavrel::emulator {
namespace {

using namespace std::chrono_literals;

struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;
  std::string body;
};

// Serves as both the body and the header callback, with `out` the string to fill. libcurl may call
// it several times per reply, and takes a return value other than the byte count as an error that
// aborts the transfer.
std::size_t Append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A signed POST through libcurl, with the header names the client uses.
CurlResult Post(const Emulator& emu, const std::string& body, std::chrono::milliseconds timeout) {
  testing::ApiRequest r;
  r.host = emu.endpoint();
  r.body = body;
  // Set before the header lines are built, because the timestamp header and the signature must use
  // the same value.
  r.timestamp = testing::NowTimestamp();
  CurlResult out;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  const std::string lines[] = {
      "Host: " + r.host,
      "X-QX-Action: DescribeDataRepositoryTaskStatus",
      "X-QX-Version: 2022-05-19",
      "X-QX-Timestamp: " + r.timestamp,
      "X-QX-RequestClient: SDK_CPP_1.0.965",
      "X-QX-Language: zh-CN",
      "Content-Type: application/json",
      "Authorization: " + r.Authorization(),
      "Accept:",
      "Expect:",
  };
  // curl_slist_append copies the text and returns the head of the list. "Accept:" and "Expect:"
  // without a value tell libcurl to leave out headers it would add by itself.
  for (const auto& l : lines) headers = curl_slist_append(headers, l.c_str());
  const std::string url = "http://" + emu.endpoint() + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps just this pointer, so body must live until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps a proxy set in the environment from standing between the test and the emulator.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.head);
  out.code = curl_easy_perform(curl);
  // Without a reply the status stays 0; `code` tells why.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

TEST(EmulatorWithLibcurl, FaultsEndInTheirTransportOutcome) {
  Emulator emu;
  ASSERT_TRUE(emu.Start());
  emu.SetTaskStates("t-1", {1});
  const std::string body = R"({"TaskId":"t-1"})";

  const CurlResult ok = Post(emu, body, 10s);
  EXPECT_EQ(ok.code, CURLE_OK);
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("\"Status\":1"), std::string::npos) << ok.body;
  // The normal request must be the only one recorded so far, since the next checks look at record
  // 0.
  ASSERT_EQ(emu.RequestCount(), 1u);
  EXPECT_EQ(emu.Requests()[0].refusal_code, "");
  EXPECT_EQ(emu.Requests()[0].HeaderCount("Accept"), 0u);

  // The connection closes without a byte sent, which libcurl reports as an empty reply.
  emu.Script(Fault::Drop());
  EXPECT_EQ(Post(emu, body, 10s).code, CURLE_GOT_NOTHING);

  // Content-Length still announces the whole body but only 5 bytes come, so libcurl sees the
  // transfer end too early.
  emu.Script(Reply::Success({{"TaskId", "t-1"}}).WithFault(Fault::CutOff(5)));
  EXPECT_EQ(Post(emu, body, 10s).code, CURLE_PARTIAL_FILE);

  // The delay is far longer than the 300 ms the client allows, so the timeout does not depend on
  // the speed of the machine.
  emu.Script(Reply::Success().WithDelay(60s));
  EXPECT_EQ(Post(emu, body, 300ms).code, CURLE_OPERATION_TIMEDOUT);

  emu.Script(Reply::Empty(404).WithReason("Nowhere To Be Found"));
  const CurlResult custom = Post(emu, body, 10s);
  EXPECT_EQ(custom.code, CURLE_OK);
  EXPECT_EQ(custom.status, 404);
  EXPECT_EQ(custom.head.rfind("HTTP/1.1 404 Nowhere To Be Found\r\n", 0), 0u) << custom.head;

  // No automatic decompression: the gzip bytes arrive as sent.
  emu.Script(Reply::Success({{"TaskId", "t-1"}}).WithEncoding("gzip"));
  const CurlResult gz = Post(emu, body, 10s);
  EXPECT_EQ(gz.code, CURLE_OK);
  // 15 is zlib's largest window, and adding 16 makes it expect a gzip header.
  EXPECT_NE(testing::Inflate(gz.body, 15 + 16).find("\"TaskId\":\"t-1\""), std::string::npos);
}

}  // namespace
}  // namespace kavrel::emulator
