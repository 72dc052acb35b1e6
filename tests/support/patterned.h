// Deterministic, incompressible-looking test data: the same `seed` always
// gives the same bytes, different seeds give different ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavrel::testing_support {

inline std::string Patterned(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

}  // namespace kavrel::testing_support
