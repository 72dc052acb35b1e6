/*
 * Checks how the secret id, secret key and session token are picked from command-line flags,
 * environment variables and the configuration file. Chosen runs the whole path for one set of
 * sources: the variables are read through a lookup function, and the result is merged with the
 * flags and the file. Further tests cover whether flags and environment together are enough for
 * remote credentials, and which of the values are hidden in text afterwards.
 */
#include "session/credentials.h"

#include <gtest/gtest.h>

#include <map>

namespace kavrel::session {
namespace {

struct Sources {
  config::BaseConfig file;
  std::map<std::string, std::string> environment;
  CredentialOverrides flags;
};

// The lookup behaves like getenv but reads the map, so the real process environment plays no part.
// A missing name gives nullptr and an empty variable gives "", two cases the code under test must
// treat alike. The returned pointers refer to strings inside `sources`, which outlives the call.
config::BaseConfig Chosen(const Sources& sources) {
  const auto lookup = [&](const char* name) -> const char* {
    auto it = sources.environment.find(name);
    return it == sources.environment.end() ? nullptr : it->second.c_str();
  };
  return ChooseCredentials(sources.file, sources.flags, CredentialsFromEnvironment(lookup));
}

// The only source here with a scheme and an endpoint. Flags and environment carry just the three
// credentials, so in the cases below these two fields come from the file or stay empty.
const config::BaseConfig kFile = {.secret_id = "file-id",
                                  .secret_key = "file-key",
                                  .session_token = "file-token",
                                  .scheme = "http",
                                  .endpoint = "127.0.0.1:9"};

// These are the names the code under test has to ask for. With any other spelling the lookup
// returns nullptr and the environment cases fail.
const std::map<std::string, std::string> kFullEnvironment = {{"KAVREL_SECRET_ID", "env-id"},
                                                             {"KAVREL_SECRET_KEY", "env-key"},
                                                             {"KAVREL_SESSION_TOKEN", "env-token"}};

// Each field is decided on its own, and an empty string means "not given", so it falls through to
// the next source. With all three sources and only a key flag, the id and token come from the
// environment, the key from the flag, and scheme and endpoint from the file. Two consequences: the
// chosen set can mix sources, such as file-id with env-key, and an empty flag cannot clear a value
// set elsewhere.
TEST(ChooseCredentialsTest, FlagsBeatEnvironmentBeatsFile) {
  struct {
    const char* name;
    Sources sources;
    config::BaseConfig expected;
  } cases[] = {
      {.name = "file only",
       .sources = {.file = kFile, .environment = {}, .flags = {}},
       .expected = kFile},
      {.name = "environment only",
       .sources = {.file = {}, .environment = kFullEnvironment, .flags = {}},
       .expected = {.secret_id = "env-id",
                    .secret_key = "env-key",
                    .session_token = "env-token",
                    .scheme = "",
                    .endpoint = ""}},
      {.name = "flags only",
       .sources = {.file = {},
                   .environment = {},
                   .flags = {.secret_id = "flag-id",
                             .secret_key = "flag-key",
                             .session_token = "flag-token"}},
       .expected = {.secret_id = "flag-id",
                    .secret_key = "flag-key",
                    .session_token = "flag-token",
                    .scheme = "",
                    .endpoint = ""}},
      {.name = "environment over file, each credential on its own",
       .sources = {.file = kFile, .environment = {{"KAVREL_SECRET_KEY", "env-key"}}, .flags = {}},
       .expected = {.secret_id = "file-id",
                    .secret_key = "env-key",
                    .session_token = "file-token",
                    .scheme = "http",
                    .endpoint = "127.0.0.1:9"}},
      {.name = "flags over environment over file",
       .sources = {.file = kFile,
                   .environment = kFullEnvironment,
                   .flags = {.secret_id = "", .secret_key = "flag-key", .session_token = ""}},
       .expected = {.secret_id = "env-id",
                    .secret_key = "flag-key",
                    .session_token = "env-token",
                    .scheme = "http",
                    .endpoint = "127.0.0.1:9"}},
      {.name = "an empty variable counts as unset",
       .sources = {.file = kFile,
                   .environment = {{"KAVREL_SECRET_ID", ""},
                                   {"KAVREL_SECRET_KEY", ""},
                                   {"KAVREL_SESSION_TOKEN", "env-token"}},
                   .flags = {}},
       .expected = {.secret_id = "file-id",
                    .secret_key = "file-key",
                    .session_token = "env-token",
                    .scheme = "http",
                    .endpoint = "127.0.0.1:9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const config::BaseConfig chosen = Chosen(c.sources);
    // The fields are compared one by one so that a failure names the field, while SCOPED_TRACE
    // adds the case.
    EXPECT_EQ(chosen.secret_id, c.expected.secret_id);
    EXPECT_EQ(chosen.secret_key, c.expected.secret_key);
    EXPECT_EQ(chosen.session_token, c.expected.session_token);
    EXPECT_EQ(chosen.scheme, c.expected.scheme);
    EXPECT_EQ(chosen.endpoint, c.expected.endpoint);
  }
}

// The id and the key must each be present in at least one of the two sources, not necessarily the
// same one. The configuration file is not an argument, so credentials that exist only there do not
// count.
TEST(GivesRemoteCredentialsTest, NeedsSecretIdAndKeyFromFlagsOrEnvironment) {
  struct {
    const char* name;
    CredentialOverrides flags;
    CredentialOverrides environment;
    bool expected;
  } cases[] = {
      {.name = "nothing given", .flags = {}, .environment = {}, .expected = false},
      {.name = "both from the environment",
       .flags = {},
       .environment = {.secret_id = "id", .secret_key = "key", .session_token = ""},
       .expected = true},
      {.name = "id from a flag, key from the environment",
       .flags = {.secret_id = "id", .secret_key = "", .session_token = ""},
       .environment = {.secret_id = "", .secret_key = "key", .session_token = ""},
       .expected = true},
      {.name = "no key anywhere, a token does not stand in for it",
       .flags = {.secret_id = "id", .secret_key = "", .session_token = "token"},
       .environment = {.secret_id = "id", .secret_key = "", .session_token = "token"},
       .expected = false},
      {.name = "no id anywhere",
       .flags = {.secret_id = "", .secret_key = "key", .session_token = ""},
       .environment = {},
       .expected = false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GivesRemoteCredentials(c.flags, c.environment), c.expected) << c.name;
  }
}

// The values have to be added before the text is scrubbed. Only the exact values turn into ***:
// the words "key" and "token" around them stay, and so does the id, which keeps the output useful
// for telling which credentials were used.
TEST(AddToSecretsTest, SecretKeyAndTokenAreScrubbedTheIdIsNot) {
  platform::Redactor secrets;
  AddToSecrets({.secret_id = "AKIDenvironment01",
                .secret_key = "environmentSecretKey01",
                .session_token = "environmentToken01"},
               secrets);
  EXPECT_EQ(secrets.Scrub("id AKIDenvironment01 key environmentSecretKey01 token "
                          "environmentToken01"),
            "id AKIDenvironment01 key *** token ***");
}

}  // namespace
}  // namespace kavrel::session
