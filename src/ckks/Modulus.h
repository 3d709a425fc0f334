#pragma once

#include <array>
#include <cstdint>

namespace orvane::ckks {

// Modulus is an integer modulus of 2 to 61 bits with its precomputed Barrett
// ratio floor(2^128 / q); the default-constructed Modulus is the unset value 0.
class Modulus
{
public:
  Modulus() noexcept = default;

  /// Builds the modulus q = value and its Barrett constants.
  /// @param value the modulus, 2 <= value < 2^61
  /// @throws std::invalid_argument if value is outside that range
  explicit Modulus(std::uint64_t value);

  /// Returns the modulus value (0 when unset).
  std::uint64_t value() const noexcept { return value_; }

  /// Returns the number of significant bits of the value.
  int bitCount() const noexcept { return bitCount_; }

  /// Returns floor(2^128 / q) as two little-endian words.
  const std::array<std::uint64_t, 2>& barrettRatio() const noexcept { return ratio_; }

  /// Returns whether the value is prime (deterministic Miller-Rabin).
  bool isPrime() const noexcept { return isPrime_; }

  /// Returns whether the modulus is unset.
  bool isZero() const noexcept { return value_ == 0; }

  friend bool operator==(const Modulus& a, const Modulus& b) noexcept { return a.value_ == b.value_; }

private:
  std::uint64_t value_ = 0;
  std::array<std::uint64_t, 2> ratio_{0, 0};
  int bitCount_ = 0;
  bool isPrime_ = false;
};

/// Returns whether n is prime; deterministic for every 64-bit n.
bool isPrime(std::uint64_t n) noexcept;

} // namespace orvane::ckks
