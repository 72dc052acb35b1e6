#include "session/clients.h"

#include "common/credential.h"
#include "common/profile/profile.h"
#include "zub/auth.h"
#include "zub/settings.h"

namespace kavrel::session {
namespace {

std::string ReplaceAll(std::string text, std::string_view word, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(word, pos)) != std::string::npos) {
    text.replace(pos, word.size(), with);
    pos += with.size();
  }
  return text;
}

// Letters, digits and "-": what a host label of a bucket endpoint may hold.
bool EndpointLabel(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The credentials a client of this session signs with: each from the
// command line, else the environment, else the configuration.
config::BaseConfig SigningCredentials(const Session& session) {
  config::BaseConfig chosen =
      ChooseCredentials(session.loaded.config.base, session.overrides, session.environment);
  // What the client signs with becomes a secret of the run, and so does
  // every signature it makes: whatever a server echoes of them is scrubbed
  // from the log and the console.
  session.secrets()->AddSecret(chosen.secret_key);
  session.secrets()->AddSecret(chosen.session_token);
  return chosen;
}

}  // namespace

std::string ApiEndpointFor(const config::BaseConfig& base, const std::string& region) {
  return ReplaceAll(base.endpoint, "region", region);
}

platform::Result<std::unique_ptr<kavra::v20220519::Client>> NewApiClient(
    const Session& session, const std::string& region) {
  const config::BaseConfig signing = SigningCredentials(session);
  auto credential = std::make_shared<common::Credential>(signing.secret_id, signing.secret_key,
                                                         signing.session_token);
  auto profile = common::profile::NewClientProfile();
  profile->HttpProfile->Endpoint = ApiEndpointFor(signing, region);
  profile->HttpProfile->Scheme = signing.scheme;
  KAVREL_ASSIGN_OR_RETURN(
      auto client, kavra::v20220519::NewClient(std::move(credential), region, std::move(profile)));
  if (session.transport) client->WithHttpTransport(session.transport);
  client->WithSignatureRedactor(session.secrets());
  return client;
}

platform::Result<std::unique_ptr<zub::Client>> NewStorageClient(const Session& session,
                                                                const std::string& bucket,
                                                                const std::string& region) {
  KAVREL_RETURN_IF_ERROR(zub::CheckZubEnvironment());
  KAVREL_ASSIGN_OR_RETURN(std::string scheme, zub::BucketScheme());
  std::optional<zub::URL> bucket_url;
  if (EndpointLabel(bucket) && EndpointLabel(region)) {
    auto url = zub::ParseURL(scheme + "://" + bucket + ".zub." + region + "." +
                             zub::CurrentDomains().primary);
    if (url.ok()) bucket_url = std::move(url).value();
  }
  const config::BaseConfig signing = SigningCredentials(session);
  auto transport = std::make_shared<zub::AuthorizationTransport>(
      signing.secret_id, signing.secret_key, signing.session_token);
  transport->signatures = session.secrets();
  if (session.transport) transport->transport = session.transport;
  return zub::NewClient(std::move(bucket_url), std::move(transport));
}

}  // namespace kavrel::session
