#include "platform/crc64.h"

#include <isa-l/crc64.h>

namespace kavrel::platform {

std::uint64_t Crc64(std::uint64_t crc, const void* data, std::size_t size) {
  // ISA-L applies the initial and final inversion itself, so a running value
  // chains without extra steps.
  return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), size);
}

}  // namespace kavrel::platform
