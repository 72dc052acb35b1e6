// The core cloud API client that every service client embeds: credentials,
// profiles, and Send, the one road by which a request reaches the service.
//
// Thread-safety: once set up (Init, WithCredential, WithProfile and the test
// hooks), a Client may Send from several threads at once; nothing in the
// pipeline is shared between calls except the nonce generator, which is
// locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "common/credential.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/logger.h"
#include "common/profile/profile.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/redact.h"
#include "platform/result.h"

namespace kavrel::common {

// Largest reply body of an API call, after any decoding of its content
// encoding. The replies of the API are small: a task id, a status, an error.
inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{1} << 20;

// The HTTP client of one API client: a transport with the time limit and the
// proxy applied to every exchange, and replies beyond kMaxReplyBytes failed.
struct HttpClient {
  std::shared_ptr<platform::HttpTransport> transport;
  std::chrono::milliseconds timeout{0};
  std::string proxy;

  platform::Result<platform::HttpResponse> Do(const platform::HttpRequest& request,
                                              const platform::Context& context) const;
};

// The seven header names a caller may not set.
bool IsProtectedHeader(std::string_view name);

// Upper-case hex of 16 secure random bytes in groups 4-2-2-2-6.
platform::Result<std::string> RandomClientToken();

class Client {
 public:
  Client();
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Client& Init(std::string region);
  Client& WithCredential(std::shared_ptr<CredentialIface> credential);
  Client& WithProfile(std::shared_ptr<profile::ClientProfile> profile);
  const std::string& GetRegion() const { return region_; }

  // Completes, signs and sends the request and fills the response record.
  platform::Status Send(http::Request& request, http::Response& response);

  // Hooks for tests and embedders; call before the first Send.
  Client& WithLogger(std::shared_ptr<Logger> logger);
  Client& WithClock(std::shared_ptr<platform::Clock> clock);
  Client& WithSleeper(std::shared_ptr<platform::Sleeper> sleeper);
  Client& WithHttpTransport(std::shared_ptr<platform::HttpTransport> transport);
  // Overrides the time limit that WithProfile took from ReqTimeout.
  Client& WithRequestTimeout(std::chrono::milliseconds timeout);
  Client& WithRequestClient(std::string request_client);
  // The value of every signature made is added to it
  // (Redactor::AddSignature), so that no echo of it is logged or printed.
  Client& WithSignatureRedactor(std::shared_ptr<platform::Redactor> redactor);

  const HttpClient& GetHttpClient() const { return http_client_; }
  const std::shared_ptr<CredentialIface>& GetCredential() const { return credential_; }
  const std::shared_ptr<profile::ClientProfile>& GetProfile() const { return profile_; }
  // The backup root domain a region breaker would use.
  std::string BackupEndpoint() const;

 protected:
  void CompleteRequest(http::Request& request) const;
  platform::Status SendWithSignature(http::Request& request, http::Response& response);
  platform::Status SendWithSignatureV3(http::Request& request, http::Response& response);
  platform::Status SendWithSignatureV1(http::Request& request, http::Response& response);
  platform::Status SendWithoutSignature(http::Request& request, http::Response& response);
  platform::Result<platform::HttpResponse> SendWithRateLimitRetry(
      const platform::HttpRequest& request, const platform::Context& context, bool retryable);
  platform::Result<platform::HttpResponse> SendWithNetworkFailureRetry(
      const platform::HttpRequest& request, const platform::Context& context, bool retryable);
  platform::Result<platform::HttpResponse> SendHttp(const platform::HttpRequest& request,
                                                    const platform::Context& context);
  static bool IsRetryable(http::Request& request);
  static platform::Status SafeInjectClientToken(http::Request& request);

 private:
  platform::Status SendV3(http::Request& request, http::Response& response, bool skip_sign);
  platform::Status finish(const platform::HttpRequest& http_request, http::Request& request,
                          http::Response& response);
  std::uint64_t NextNonce();

  std::string region_;
  HttpClient http_client_;
  std::shared_ptr<profile::HttpProfile> http_profile_;
  std::shared_ptr<profile::ClientProfile> profile_;
  std::shared_ptr<CredentialIface> credential_;
  std::string sign_method_;
  bool unsigned_payload_ = false;
  bool debug_ = false;
  std::shared_ptr<Logger> logger_;
  std::string request_client_;
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<platform::Sleeper> sleeper_;
  std::shared_ptr<platform::Redactor> signatures_;
  std::mutex nonce_mu_;
  std::mt19937_64 nonce_gen_;  // guarded by nonce_mu_
};

}  // namespace kavrel::common
