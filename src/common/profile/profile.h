// Settings of a cloud API client: the HTTP profile (how to reach the service)
// and the client profile (how to sign, log and retry).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kavrel::common::profile {

struct HttpProfile {
  std::string ReqMethod = "POST";
  int ReqTimeout = 60;  // seconds, the whole exchange
  std::string Scheme = "HTTPS";
  std::string RootDomain;
  std::string Endpoint;
  std::string ApigwEndpoint;
  std::string Protocol;
  std::string Proxy;
};

// Wait before retry number i (counting from 0).
using DurationFunc = std::function<std::chrono::nanoseconds(int index)>;

// 2^index whole seconds: 1 s, 2 s, 4 s, ...
std::chrono::nanoseconds ExponentialBackoff(int index);

struct ClientProfile {
  std::shared_ptr<profile::HttpProfile> HttpProfile;
  std::string SignMethod = "QX3-HMAC-SHA256";
  bool UnsignedPayload = false;
  std::string Language = "zh-CN";
  bool Debug = false;
  bool DisableRegionBreaker = true;
  std::string BackupEndPoint;
  std::string BackupEndpoint;
  int NetworkFailureMaxRetries = 0;
  DurationFunc NetworkFailureRetryDuration;
  int RateLimitExceededMaxRetries = 0;
  DurationFunc RateLimitExceededRetryDuration;
  bool UnsafeRetryOnConnectionFailure = false;
};

std::shared_ptr<HttpProfile> NewHttpProfile();
std::shared_ptr<ClientProfile> NewClientProfile();

}  // namespace kavrel::common::profile
