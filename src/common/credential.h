// Access keys of the cloud API. The secret key and the token never leave the
// process except as signing key material and the token header.
#pragma once

#include <memory>
#include <string>

namespace kavrel::common {

struct CredentialTriple {
  std::string SecretId;
  std::string SecretKey;
  std::string Token;
};

// A provider of the access key; read once per request through GetCredential
// so that one request never mixes two keys. Implementations must be
// thread-safe.
class CredentialIface {
 public:
  virtual ~CredentialIface() = default;
  virtual CredentialTriple GetCredential() const = 0;
  virtual std::string GetSecretId() const = 0;
  virtual std::string GetSecretKey() const = 0;
  virtual std::string GetToken() const = 0;
};

// A fixed key. Immutable after construction.
class Credential final : public CredentialIface {
 public:
  Credential(std::string secret_id, std::string secret_key, std::string token)
      : SecretId(std::move(secret_id)), SecretKey(std::move(secret_key)), Token(std::move(token)) {}

  CredentialTriple GetCredential() const override { return {SecretId, SecretKey, Token}; }
  std::string GetSecretId() const override { return SecretId; }
  std::string GetSecretKey() const override { return SecretKey; }
  std::string GetToken() const override { return Token; }

  const std::string SecretId;
  const std::string SecretKey;
  const std::string Token;
};

std::shared_ptr<Credential> NewCredential(std::string secret_id, std::string secret_key);
std::shared_ptr<Credential> NewTokenCredential(std::string secret_id, std::string secret_key,
                                               std::string token);

}  // namespace kavrel::common
