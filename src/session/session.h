// The session of one run: everything a command handler works with, built
// once at start-up and passed to each handler. Nothing in it is
// process-wide; tests build their own.
#pragma once

#include <memory>
#include <string>

#include "config/config_file.h"
#include "config/console.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/redact.h"

namespace kavrel::session {

// Credentials given on the command line (--secret-id, --secret-key, --token).
// Each non-empty one overrides its configured counterpart for the remote
// calls of this run; they never change the configuration and are never
// printed or logged.
struct CredentialOverrides {
  std::string secret_id;
  std::string secret_key;
  std::string session_token;
};

struct Session {
  // The standard streams, the time of the dialogue's stamps and the run's
  // secrets (console.secrets): the program's log, the console and every
  // client built from this session scrub them, and the builders add the
  // credentials they sign with and every signature made.
  config::Console console;
  // The configuration start-up loaded, the file it came from and its
  // document; empty until start-up has run.
  config::LoadedConfig loaded;
  CredentialOverrides overrides;
  std::shared_ptr<platform::Clock> clock = platform::SystemClock();
  std::shared_ptr<platform::Sleeper> sleeper = platform::RealSleeper();
  // The HTTP transport of the clients built from this session; null: each
  // client gets its own.
  std::shared_ptr<platform::HttpTransport> transport;

  const std::shared_ptr<platform::Redactor>& secrets() const { return console.secrets; }
};

}  // namespace kavrel::session
