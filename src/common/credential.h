// Access keys of the cloud API. The secret key and the token never leave the
// process except as signing key material and the token header.
#pragma once

#include <memory>
#include <string>

namespace kavrel::common {

struct CredentialTriple {
  std::string secret_id;
  std::string secret_key;
  std::string token;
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
      : secret_id(std::move(secret_id)),
        secret_key(std::move(secret_key)),
        token(std::move(token)) {}

  CredentialTriple GetCredential() const override { return {secret_id, secret_key, token}; }
  std::string GetSecretId() const override { return secret_id; }
  std::string GetSecretKey() const override { return secret_key; }
  std::string GetToken() const override { return token; }

  const std::string secret_id;
  const std::string secret_key;
  const std::string token;
};

std::shared_ptr<Credential> NewCredential(std::string secret_id, std::string secret_key);
std::shared_ptr<Credential> NewTokenCredential(std::string secret_id, std::string secret_key,
                                               std::string token);

}  // namespace kavrel::common
