/*
 * Builds cloud API and object storage clients from a configuration and the command-line values in
 * Param(). Both builders pick each credential separately, register the chosen key and token as run
 * secrets, and only then create the object that signs, which is also given the redactor for its
 * signatures. NewClient may rewrite the endpoint in its config, while NewZUBClient checks its
 * environment settings before building anything.
 */
#include "util/client.h"

#include "common/credential.h"
#include "common/profile/profile.h"
#include "log/log.h"
#include "zub/auth.h"
#include "zub/settings.h"

namespace kavrel::util {
namespace {

// The word must not be empty, since an empty one matches at every position and the loop would not
// end.
std::string ReplaceAll(std::string text, std::string_view word, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(word, pos)) != std::string::npos) {
    text.replace(pos, word.size(), with);
    // Steps over the inserted text. If "region" were replaced by "my-region", searching from the
    // old position would find the word again without end.
    pos += with.size();
  }
  return text;
}

// Returns a reference to one of its arguments, so both must outlive its use.
const std::string& Pick(const std::string& override_value, const std::string& configured) {
  return override_value.empty() ? configured : override_value;
}

// Letters, digits and "-": what a host label of a bucket endpoint may hold.
bool EndpointLabel(std::string_view text) {
  // An empty label would leave a host name with nothing before a dot.
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    // Dots and slashes are refused because they would change the URL's structure: a bucket "a/b"
    // would end the host name after "a".
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// What the client signs with becomes a secret of the run, and so does
// every signature it makes: whatever a server echoes of them is scrubbed
// from the log and the console.
void AddRunSecrets(const std::string& secretKey, const std::string& sessionToken) {
  log::RunSecrets()->AddSecret(secretKey);
  log::RunSecrets()->AddSecret(sessionToken);
}

}  // namespace

platform::Result<std::unique_ptr<kavra::v20220519::Client>> NewClient(Config& config,
                                                                      const std::string& region) {
  // Config is written only when the word occurs; otherwise the endpoint stays untouched.
  if (config.Base.Endpoint.find("region") != std::string::npos) {
    config.Base.Endpoint = ReplaceAll(config.Base.Endpoint, "region", region);
  }
  const ParamRecord& param = Param();
  // Registers the values after the override is applied, so a key from the command line is covered,
  // and a configured key it replaces is not added here.
  AddRunSecrets(Pick(param.SecretKey, config.Base.SecretKey),
                Pick(param.SessionToken, config.Base.SessionToken));
  auto credential = std::make_shared<common::Credential>(
      Pick(param.SecretId, config.Base.SecretID), Pick(param.SecretKey, config.Base.SecretKey),
      Pick(param.SessionToken, config.Base.SessionToken));
  auto profile = common::profile::NewClientProfile();
  // Must follow the substitution above, which puts the region into this endpoint.
  profile->http_profile->endpoint = config.Base.Endpoint;
  profile->http_profile->scheme = config.Base.Scheme;
  KAVREL_ASSIGN_OR_RETURN(
      auto client, kavra::v20220519::NewClient(std::move(credential), region, std::move(profile)));
  client->WithSignatureRedactor(log::RunSecrets());
  return client;
}

platform::Result<std::unique_ptr<zub::Client>> NewZUBClient(const Config& config,
                                                            const std::string& bucket,
                                                            const std::string& region) {
  KAVREL_RETURN_IF_ERROR(zub::checkZubEnvironment());
  KAVREL_ASSIGN_OR_RETURN(std::string scheme, zub::bucketScheme());
  zub::BaseURL base;
  if (EndpointLabel(bucket) && EndpointLabel(region)) {
    auto url =
        zub::ParseURL(scheme + "://" + bucket + ".zub." + region + "." + zub::domains().primary);
    if (url.ok()) base.BucketURL = std::move(url).value();
  }
  const ParamRecord& param = Param();
  AddRunSecrets(Pick(param.SecretKey, config.Base.SecretKey),
                Pick(param.SessionToken, config.Base.SessionToken));
  auto transport = std::make_shared<zub::AuthorizationTransport>(
      Pick(param.SecretId, config.Base.SecretID), Pick(param.SecretKey, config.Base.SecretKey),
      Pick(param.SessionToken, config.Base.SessionToken));
  // Set before the transport is moved into the client, after which this pointer is empty.
  transport->Signatures = log::RunSecrets();
  return zub::NewClient(&base, zub::HttpClient{std::move(transport)});
}

}  // namespace kavrel::util
