#pragma once

#include "ckks/Modulus.h"
#include "ckks/SecurityTable.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::ckks {

// CoeffModulus generates NTT-friendly coefficient-modulus primes deterministically.
class CoeffModulus
{
public:
  /// Returns distinct primes q = 1 mod 2N with exactly the requested bit sizes, one
  /// per entry. The primes of each bit size are found by searching down from
  /// 2^b - 2N + 1 in steps of 2N; entries of equal size receive them in request
  /// order from the smallest found to the largest, so the last entry of a size gets
  /// the largest prime of that size.
  /// @param polyDegree the polynomial modulus degree N, a power of two in 2..131072
  /// @param bitSizes 1 to 64 bit sizes, each in 2..60
  /// @throws std::invalid_argument "poly_modulus_degree is invalid" or "bit_sizes is invalid"
  /// @throws std::logic_error "failed to find enough qualifying primes"
  static std::vector<Modulus> create(std::size_t polyDegree, std::span<const int> bitSizes);

  /// Returns the count largest primes of exactly bitSize bits that are 1 mod 2N,
  /// in descending order.
  /// @throws std::invalid_argument for a bad degree or bit size
  /// @throws std::logic_error "failed to find enough qualifying primes"
  static std::vector<Modulus> getPrimes(std::size_t polyDegree, int bitSize, std::size_t count);

  /// Returns how many primes of exactly bitSize bits are 1 mod 2N and at least least, counting up
  /// to limit (the search, from the largest down, stops there); 0 for a degree or bit size that
  /// create refuses.
  static std::size_t countPrimes(std::size_t polyDegree, int bitSize, std::size_t limit,
                                 std::uint64_t least = 2) noexcept;

  /// Returns the largest total coefficient-modulus bit count for the degree and
  /// security level (0 for a degree outside 1024..32768, INT_MAX for SecLevel::NONE).
  static int maxBitCount(std::size_t polyDegree, SecLevel level = SecLevel::TC128) noexcept
  {
    return maxCoeffModulusBitCount(polyDegree, level);
  }
};

} // namespace orvane::ckks
