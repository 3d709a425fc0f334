#pragma once

#include <climits>
#include <cstddef>

namespace orvane::ckks {

// SecLevel is a classical security level in bits; NONE disables the check.
enum class SecLevel : int
{
  NONE = 0,
  TC128 = 128,
  TC192 = 192,
  TC256 = 256
};

/// Returns the largest total coefficient-modulus bit count that keeps the given
/// security level for ternary secrets (homomorphic-encryption security standard).
/// @param polyDegree the polynomial modulus degree; a degree outside 1024..32768 gives 0
/// @param level the security level; NONE gives INT_MAX
constexpr int maxCoeffModulusBitCount(std::size_t polyDegree, SecLevel level) noexcept
{
  constexpr int TABLE[3][6] = {
      {27, 54, 109, 218, 438, 881}, // 128 bits
      {19, 37, 75, 152, 305, 611},  // 192 bits
      {14, 29, 58, 118, 237, 476},  // 256 bits
  };
  int row = 0;
  switch (level) {
  case SecLevel::NONE: return INT_MAX;
  case SecLevel::TC128: row = 0; break;
  case SecLevel::TC192: row = 1; break;
  case SecLevel::TC256: row = 2; break;
  default: return 0;
  }
  int column = 0;
  for (std::size_t degree = 1024; degree <= 32768; degree <<= 1, ++column) {
    if (degree == polyDegree) {
      return TABLE[row][column];
    }
  }
  return 0;
}

} // namespace orvane::ckks
