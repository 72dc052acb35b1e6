// The one place where texts bound for the log or the console lose the run's
// secrets: the secret key and session token the requests are signed with,
// and the signature values of the "Authorization" headers made from them.
// A server that echoes a request's headers or its token into an error
// message must not get them written to a log file or a screen.
//
// Thread-safe: secrets may be added while other threads scrub.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform {

class Redactor {
 public:
  // What stands in place of a scrubbed secret.
  static constexpr std::string_view kMask = "***";
  // Shorter texts are not treated as secrets: scrubbing every occurrence of
  // a few letters would garble every line, and keys that short protect
  // nothing.
  static constexpr std::size_t kMinSecretSize = 8;
  // The hexadecimal run after "signature=" (any letter case) is a signature
  // value when it is at least this long: the cloud API's are 64 digits, the
  // storage service's 40.
  static constexpr std::size_t kMinSignatureDigits = 32;

  // Adds a secret; texts shorter than kMinSecretSize and repeats are
  // ignored. Its backslash-escaped form (as a log line or a JSON text
  // writes it) is scrubbed too.
  void AddSecret(std::string_view secret);

  // Signatures made most recently that are still looked for by value.
  static constexpr std::size_t kKeptSignatures = 64;

  // Adds the value of a signature just made (texts shorter than
  // kMinSecretSize are ignored). A run signs one request after another, so
  // only the latest kKeptSignatures are kept; an older one still goes when
  // it stands after "signature=".
  void AddSignature(std::string_view signature);

  // The text with every occurrence of a secret or a kept signature, and
  // every signature value after "signature=", replaced by kMask.
  std::string Scrub(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;     // guarded by mu_
  std::vector<std::string> signatures_;  // ring, guarded by mu_
  std::size_t next_signature_ = 0;       // guarded by mu_
};

}  // namespace kavrel::platform
