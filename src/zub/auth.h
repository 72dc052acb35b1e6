// Signing of object storage requests: the "Authorization" header (HMAC-SHA1
// over a canonical form of the request and a validity window) added by a
// transport to every exchange, plus the transport choice for internal hosts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/redact.h"
#include "platform/result.h"

namespace kavrel::zub {

// The validity window of one signature.
struct AuthTime {
  std::chrono::system_clock::time_point sign_start_time;
  std::chrono::system_clock::time_point sign_end_time;
  std::chrono::system_clock::time_point key_start_time;
  std::chrono::system_clock::time_point key_end_time;

  // "%d;%d": start and end in whole seconds since the Unix epoch.
  std::string SignString() const;
  std::string KeyString() const;
};
AuthTime NewAuthTime(std::chrono::seconds expire, std::chrono::system_clock::time_point now);

// Lower-case names of the headers signed when present; every "x-zub-" header
// is signed too.
bool IsSignHeader(std::string_view lower_name);

// Encoded lower-case name -> values.
using ValuesSignMap = std::map<std::string, std::vector<std::string>>;
// Names ascending; each name's values ascending; "name=safeURLEncode(value)"
// joined with "&".
std::string EncodeSignMap(const ValuesSignMap& values);

// The canonical form of a request: the format text and the sorted header
// and parameter lists (";"-joined) that the signature names.
struct FormatString {
  std::string text;
  std::string header_list;
  std::string param_list;
};
platform::Result<FormatString> GenFormatString(const platform::HttpRequest& request);

// The signature header text. With signHost the request's "Host" header is set
// to the URL's host first.
platform::Result<std::string> NewAuthorization(std::string_view secret_id,
                                               std::string_view secret_key,
                                               platform::HttpRequest& request,
                                               const AuthTime& auth_time, bool sign_host);
// Adds "Authorization" (and "x-zub-security-token" for a token) unless the
// secret id is empty.
platform::Status AddAuthorizationHeader(std::string_view secret_id, std::string_view secret_key,
                                        std::string_view session_token,
                                        platform::HttpRequest& request, const AuthTime& auth_time);

// The signing transport of the storage client.
class AuthorizationTransport final : public platform::HttpTransport {
 public:
  AuthorizationTransport(std::string secret_id, std::string secret_key, std::string session_token);

  void SetCredential(std::string secret_id, std::string secret_key, std::string session_token);
  std::tuple<std::string, std::string, std::string> GetCredential() const;

  // Signs a copy of the request with a fresh one-hour window and hands it on.
  platform::Result<platform::HttpResponse> RoundTrip(const platform::HttpRequest& request,
                                                     const platform::CallOptions& options) override;
  bool SupportsProxy() const override { return true; }

  // Carried, not consulted: signatures always last one hour.
  std::chrono::nanoseconds expire{0};
  // Inner transport; when null it is chosen per request.
  std::shared_ptr<platform::HttpTransport> transport;
  // Time of signing; tests inject their own.
  std::shared_ptr<platform::Clock> clock = platform::SystemClock();
  // When set, the value of every signature made is added to it
  // (Redactor::AddSignature), so that no echo of it is logged or printed.
  std::shared_ptr<platform::Redactor> signatures;

 private:
  mutable std::shared_mutex mu_;
  std::string secret_id_;
  std::string secret_key_;
  std::string session_token_;
};

// The transport for a request to `host` (port removed) when none is set: the
// DNS-scattering one for internal-network hosts, the default one otherwise.
std::shared_ptr<platform::HttpTransport> SelectTransport(std::string_view host);
bool IsInternalHost(std::string_view host);

// The dial order of the DNS-scattering transport: the addresses from `start`
// to the last, then from the first up to the one before `start`.
std::vector<std::string> ScatterDialOrder(const std::vector<std::string>& addresses,
                                          std::size_t start);
// The plan of one new connection to an internal host: the resolved addresses
// from a random start index, 30 seconds for each.
platform::DialPlan DNSScatterDialPlan(const std::vector<std::string>& resolved);

}  // namespace kavrel::zub
