// Where the credentials of one run come from: the command-line flags
// (--secret-id, --secret-key, --token), then the environment
// (KAVREL_SECRET_ID, KAVREL_SECRET_KEY, KAVREL_SESSION_TOKEN), then the
// configuration file. The environment keeps secrets off command lines, which
// every user of the machine can read through the process list. Nothing here
// changes the configuration file.
#pragma once

#include <functional>
#include <string>

#include "config/config_file.h"
#include "platform/redact.h"

namespace kavrel::session {

inline constexpr const char* kSecretIdVariable = "KAVREL_SECRET_ID";
inline constexpr const char* kSecretKeyVariable = "KAVREL_SECRET_KEY";
inline constexpr const char* kSessionTokenVariable = "KAVREL_SESSION_TOKEN";

// Credentials given for this run from outside the configuration file. An
// empty member is not given; each given one overrides its configured
// counterpart for the remote calls of this run, and none is ever printed or
// logged.
struct CredentialOverrides {
  std::string secret_id;
  std::string secret_key;
  std::string session_token;
};

// Looks up an environment variable: null when it is not set (std::getenv).
using EnvironmentLookup = std::function<const char*(const char*)>;

// The credentials the environment gives; an empty variable counts as unset.
CredentialOverrides CredentialsFromEnvironment(const EnvironmentLookup& lookup);

// The credentials a run signs with: `configured` with each credential taken
// from the first of `flags`, `environment` and the configured value that
// gives it (non-empty). The scheme and endpoint stay as configured.
config::BaseConfig ChooseCredentials(const config::BaseConfig& configured,
                                     const CredentialOverrides& flags,
                                     const CredentialOverrides& environment);

// Whether flags and environment together give what a call to a remote
// service needs (the secret id and the secret key), so that the
// configuration file is not needed for them.
bool GivesRemoteCredentials(const CredentialOverrides& flags,
                            const CredentialOverrides& environment);

// Adds the secret key and session token of `given` to the run's secrets, so
// that no echo of them reaches the log or the console. The secret id is an
// identifier that every request carries in the open, as the configured one.
void AddToSecrets(const CredentialOverrides& given, platform::Redactor& secrets);

}  // namespace kavrel::session
