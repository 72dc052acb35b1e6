// Hashes, HMACs and secure random bytes over OpenSSL. Digests are returned as
// raw bytes in a std::string; use HexEncode / Base64Encode for text forms.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kavrel::platform {

enum class HashAlgorithm { kSha256, kSha1, kMd5 };

// Incremental hash for inputs that arrive in pieces (file parts, streams).
// Not thread-safe; one instance per stream.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Update(std::string_view data);
  // The raw digest; the hasher starts over afterwards.
  std::string Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256(std::string_view data);
std::string Sha1(std::string_view data);
std::string Md5(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);

// Cryptographically secure random bytes.
Result<std::string> SecureRandomBytes(std::size_t count);

}  // namespace kavrel::platform
