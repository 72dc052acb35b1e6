/*
 * Builds fixed, shared credentials; both factories return the same type, and the one without a
 * token stores an empty string, so readers need no separate case for it.
 */
#include "common/credential.h"

namespace kavrel::common {

std::shared_ptr<Credential> NewCredential(std::string secret_id, std::string secret_key) {
  return std::make_shared<Credential>(std::move(secret_id), std::move(secret_key), "");
}

std::shared_ptr<Credential> NewTokenCredential(std::string secret_id, std::string secret_key,
                                               std::string token) {
  return std::make_shared<Credential>(std::move(secret_id), std::move(secret_key),
                                      std::move(token));
}

}  // namespace kavrel::common
