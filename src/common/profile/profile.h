// Settings of a cloud API client: the HTTP profile (how to reach the service)
// and the client profile (how to sign, log and retry).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kavrel::common::profile {

struct HttpProfile {
  std::string req_method = "POST";
  int req_timeout = 60;  // seconds, the whole exchange
  std::string scheme = "HTTPS";
  std::string root_domain;
  std::string endpoint;
  std::string apigw_endpoint;
  std::string protocol;
  std::string proxy;
};

// Wait before retry number i (counting from 0).
using DurationFunc = std::function<std::chrono::nanoseconds(int index)>;

// 2^index whole seconds: 1 s, 2 s, 4 s, ...
std::chrono::nanoseconds ExponentialBackoff(int index);

struct ClientProfile {
  std::shared_ptr<profile::HttpProfile> http_profile;
  std::string sign_method = "QX3-HMAC-SHA256";
  bool unsigned_payload = false;
  std::string language = "zh-CN";
  bool debug = false;
  bool disable_region_breaker = true;
  std::string backup_end_point;
  std::string backup_endpoint;
  int network_failure_max_retries = 0;
  DurationFunc network_failure_retry_duration;
  int rate_limit_exceeded_max_retries = 0;
  DurationFunc rate_limit_exceeded_retry_duration;
  bool unsafe_retry_on_connection_failure = false;
};

std::shared_ptr<HttpProfile> NewHttpProfile();
std::shared_ptr<ClientProfile> NewClientProfile();

}  // namespace kavrel::common::profile
