#pragma once

#include "ckks/ModArith.h"
#include "ckks/Modulus.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::ckks {

// NttTables holds, for one prime q = 1 mod 2N, the twiddle factors of the
// negacyclic NTT of degree N: powers of the minimal primitive 2N-th root of
// unity psi in bit-reversed order, and their Shoup quotients in a parallel array.
class NttTables
{
public:
  /// Builds the tables of degree n for the prime modulus.
  /// @param n a power of two in 2..131072
  /// @param modulus a prime with modulus = 1 mod 2n
  /// @throws std::invalid_argument if n or the modulus does not qualify
  NttTables(std::size_t n, const Modulus& modulus);

  /// Returns the degree N.
  std::size_t n() const noexcept { return n_; }

  /// Returns log2 of the degree.
  int logN() const noexcept { return logN_; }

  /// Returns the prime modulus.
  const Modulus& modulus() const noexcept { return modulus_; }

  /// Returns psi, the smallest primitive 2N-th root of unity modulo q.
  std::uint64_t root() const noexcept { return root_; }

  /// Returns psi^bitrev(i) for i in [0, N) (bit reversal over log2 N bits).
  std::span<const std::uint64_t> rootPowers() const noexcept { return rootPowers_; }

  /// Returns the Shoup quotients floor(w * 2^64 / q) of rootPowers().
  std::span<const std::uint64_t> rootPowersShoup() const noexcept { return rootPowersShoup_; }

  /// Returns psi^-bitrev(i) for i in [0, N).
  std::span<const std::uint64_t> invRootPowers() const noexcept { return invRootPowers_; }

  /// Returns the Shoup quotients of invRootPowers().
  std::span<const std::uint64_t> invRootPowersShoup() const noexcept { return invRootPowersShoup_; }

  /// Returns N^-1 mod q.
  const ShoupOperand& invDegree() const noexcept { return invDegree_; }

  /// Returns N^-1 * psi^-bitrev(1) mod q, the factor of the last inverse stage.
  const ShoupOperand& invDegreeRoot() const noexcept { return invDegreeRoot_; }

private:
  std::size_t n_;
  int logN_;
  Modulus modulus_;
  std::uint64_t root_ = 0;
  std::vector<std::uint64_t> rootPowers_;
  std::vector<std::uint64_t> rootPowersShoup_;
  std::vector<std::uint64_t> invRootPowers_;
  std::vector<std::uint64_t> invRootPowersShoup_;
  ShoupOperand invDegree_;
  ShoupOperand invDegreeRoot_;
};

/// Returns the smallest primitive 2n-th root of unity modulo a prime q = 1 mod 2n.
/// @throws std::invalid_argument if the modulus is not such a prime
std::uint64_t minimalPrimitiveRoot(std::size_t twoN, const Modulus& modulus);

/// Returns x with its lowest bitCount bits in reverse order.
inline std::size_t reverseBits(std::size_t x, int bitCount) noexcept
{
  std::size_t r = 0;
  for (int i = 0; i < bitCount; ++i) {
    r = (r << 1) | ((x >> i) & 1);
  }
  return r;
}

} // namespace orvane::ckks
