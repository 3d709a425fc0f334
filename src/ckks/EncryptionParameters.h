#pragma once

#include "ckks/Modulus.h"
#include "ckks/SecurityTable.h"
#include "ckks/Serialization.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace orvane::ckks {

/// EncryptionParameters are the CKKS parameters: the polynomial degree N and the coefficient
/// modulus p0 ... pk, whose last prime pk is the special prime used by key switching only.
class EncryptionParameters
{
public:
  /// Largest number of primes in a coefficient modulus.
  static constexpr std::size_t MAX_PRIME_COUNT = 64;
  /// Largest polynomial degree (without a security check).
  static constexpr std::size_t MAX_DEGREE = std::size_t{1} << 16;
  /// Smallest polynomial degree.
  static constexpr std::size_t MIN_DEGREE = 2;

  /// Empty parameters (degree 0, no primes); invalid until both are set.
  EncryptionParameters() = default;

  /// Parameters of degree `polyModulusDegree` over `coeffModulus`; nothing is checked here
  /// (Context validates).
  EncryptionParameters(std::size_t polyModulusDegree, std::vector<Modulus> coeffModulus);

  std::size_t polyModulusDegree() const noexcept { return polyModulusDegree_; }
  const std::vector<Modulus>& coeffModulus() const noexcept { return coeffModulus_; }
  void setPolyModulusDegree(std::size_t n) noexcept { polyModulusDegree_ = n; }
  void setCoeffModulus(std::vector<Modulus> primes) { coeffModulus_ = std::move(primes); }

  /// Sum of the bit counts of all primes.
  int totalBitCount() const noexcept;

  /// Checks every rule: N a power of two in [MIN_DEGREE, MAX_DEGREE] (with a security level, a
  /// degree the security table lists), 2 to MAX_PRIME_COUNT primes, each prime of 2 to 60 bits,
  /// prime, distinct and congruent to 1 mod 2N, and (security level not NONE) the total bit
  /// count within the security table.
  /// @throws std::invalid_argument naming the first rule broken
  void validate(SecLevel level) const;

  bool operator==(const EncryptionParameters& other) const = default;

  /// The prime values, in order.
  std::vector<std::uint64_t> primeValues() const;

  /// Writes the parameters as one framed object; returns the bytes written.
  /// @throws std::runtime_error on a stream failure
  std::size_t save(std::ostream& out, ComprMode mode = ComprMode::none) const;

  /// Reads parameters written by save; on failure the object keeps its value.
  /// @return Bytes read.
  /// @throws std::invalid_argument "encryption parameters data is invalid" when the degree or
  ///         the prime count is out of bounds; the framing errors for a malformed stream.
  std::size_t load(std::istream& in);

private:
  std::size_t polyModulusDegree_ = 0;
  std::vector<Modulus> coeffModulus_;
};

} // namespace orvane::ckks
