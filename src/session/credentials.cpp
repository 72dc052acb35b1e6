/*
 * Settles which secret id, secret key and session token a run uses, ranking flags over the
 * environment and the environment over the configuration. CredentialsFromEnvironment fills the
 * same struct as the flags, with unset variables as empty strings, and ChooseCredentials lays both
 * over a copy of the configured values.
 */
#include "session/credentials.h"

namespace kavrel::session {
namespace {

std::string Variable(const EnvironmentLookup& lookup, const char* name) {
  // The null test comes first because building a std::string from a null pointer is undefined.
  const char* value = lookup(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Returns a reference to one of its arguments, so the result must be copied while they live.
const std::string& FirstGiven(const std::string& flag, const std::string& environment,
                              const std::string& configured) {
  if (!flag.empty()) return flag;
  if (!environment.empty()) return environment;
  return configured;
}

}  // namespace

CredentialOverrides CredentialsFromEnvironment(const EnvironmentLookup& lookup) {
  return {.secret_id = Variable(lookup, kSecretIdVariable),
          .secret_key = Variable(lookup, kSecretKeyVariable),
          .session_token = Variable(lookup, kSessionTokenVariable)};
}

config::BaseConfig ChooseCredentials(const config::BaseConfig& configured,
                                     const CredentialOverrides& flags,
                                     const CredentialOverrides& environment) {
  config::BaseConfig chosen = configured;
  // Each credential is picked by itself: a key from a flag can go with an id from the
  // configuration.
  chosen.secret_id = FirstGiven(flags.secret_id, environment.secret_id, configured.secret_id);
  chosen.secret_key = FirstGiven(flags.secret_key, environment.secret_key, configured.secret_key);
  chosen.session_token =
      FirstGiven(flags.session_token, environment.session_token, configured.session_token);
  return chosen;
}

bool GivesRemoteCredentials(const CredentialOverrides& flags,
                            const CredentialOverrides& environment) {
  // The two may come from different places, such as the id from a flag and the key from the
  // environment. A session token plays no part in the answer.
  const bool id = !flags.secret_id.empty() || !environment.secret_id.empty();
  const bool key = !flags.secret_key.empty() || !environment.secret_key.empty();
  return id && key;
}

void AddToSecrets(const CredentialOverrides& given, platform::Redactor& secrets) {
  secrets.AddSecret(given.secret_key);
  secrets.AddSecret(given.session_token);
}

}  // namespace kavrel::session
