/*
 * Computes digests, HMACs and random bytes with OpenSSL and returns them as raw bytes, not hex.
 * The one-shot digests run through a temporary Hasher, which owns an OpenSSL context and restarts
 * it after each result. The HMAC functions bypass Hasher and share one helper that makes a single
 * library call.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kavrel::platform {
namespace {

const EVP_MD* Md(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kSha256:
      return EVP_sha256();
    case HashAlgorithm::kSha1:
      return EVP_sha1();
    case HashAlgorithm::kMd5:
      return EVP_md5();
  }
  return EVP_sha256();
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  HMAC(md, key_ptr, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // Built with the explicit length because a digest may contain zero bytes; len is 32 for SHA-256
  // and 20 for SHA-1.
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

struct Hasher::Impl {
  // Kept beside the context so that Finish can start it again with the same algorithm.
  const EVP_MD* md;
  EVP_MD_CTX* ctx;
};

Hasher::Hasher(HashAlgorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->md = Md(algorithm);
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
}

Hasher::~Hasher() {
  // A moved-from Hasher has a null impl_: it may be destroyed or assigned to, but Update and
  // Finish need a live one.
  if (impl_) EVP_MD_CTX_free(impl_->ctx);
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    // Impl has no destructor, so replacing the pointer alone would leak the old context. The
    // self-assignment test keeps this from freeing the context still in use.
    if (impl_) EVP_MD_CTX_free(impl_->ctx);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Hasher::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  // A finalised context takes no more data until it is initialised again; this lets the next
  // Update begin a new message.
  EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

static std::string OneShot(HashAlgorithm algorithm, std::string_view data) {
  Hasher h(algorithm);
  h.Update(data);
  return h.Finish();
}

std::string Sha256(std::string_view data) { return OneShot(HashAlgorithm::kSha256, data); }
std::string Sha1(std::string_view data) { return OneShot(HashAlgorithm::kSha1, data); }
std::string Md5(std::string_view data) { return OneShot(HashAlgorithm::kMd5, data); }
std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}
std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha1(), key, data);
}

Result<std::string> SecureRandomBytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of zero skips the generator and yields an empty string; otherwise only a return of 1
  // means the buffer was filled.
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return Error("secure random source failed");
  }
  return out;
}

}  // namespace kavrel::platform
