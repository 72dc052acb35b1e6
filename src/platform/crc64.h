// CRC-64/XZ (ECMA-182 polynomial, reflected, initial value and final XOR all
// ones): the checksum the object storage service returns for stored bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavrel::platform {

// Continues `crc` (the value of the bytes before, 0 for none) over `data`.
// Crc64(Crc64(0, a), b) == Crc64(0, a + b).
std::uint64_t Crc64(std::uint64_t crc, const void* data, std::size_t size);
inline std::uint64_t Crc64(std::uint64_t crc, std::string_view data) {
  return Crc64(crc, data.data(), data.size());
}

// Streaming form. Not thread-safe.
class Crc64Hash {
 public:
  void Update(const void* data, std::size_t size) { value_ = Crc64(value_, data, size); }
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  std::uint64_t Value() const { return value_; }
  void Reset() { value_ = 0; }

 private:
  std::uint64_t value_ = 0;
};

}  // namespace kavrel::platform
