#pragma once

#include "ckks/Modulus.h"

#include <cstdint>

// Modular arithmetic on words reduced modulo a Modulus of up to 61 bits. The
// inline kernels assume reduced inputs where stated and do not validate them.

namespace orvane::ckks {

__extension__ typedef unsigned __int128 Uint128;

/// Returns the high word of the 128-bit product a * b.
inline std::uint64_t mulHigh(std::uint64_t a, std::uint64_t b) noexcept
{
  return static_cast<std::uint64_t>((static_cast<Uint128>(a) * b) >> 64);
}

/// Returns (a + b) mod q for a, b < q.
inline std::uint64_t addUintMod(std::uint64_t a, std::uint64_t b, const Modulus& modulus) noexcept
{
  const std::uint64_t q = modulus.value();
  const std::uint64_t s = a + b;
  return s >= q ? s - q : s;
}

/// Returns (a - b) mod q for a, b < q.
inline std::uint64_t subUintMod(std::uint64_t a, std::uint64_t b, const Modulus& modulus) noexcept
{
  const std::uint64_t d = a - b;
  return a >= b ? d : d + modulus.value();
}

/// Returns (-a) mod q for a < q.
inline std::uint64_t negateUintMod(std::uint64_t a, const Modulus& modulus) noexcept
{
  return a == 0 ? 0 : modulus.value() - a;
}

/// Returns x mod q for any 64-bit x (Barrett reduction).
inline std::uint64_t barrettReduce64(std::uint64_t x, const Modulus& modulus) noexcept
{
  const std::uint64_t q = modulus.value();
  // floor(2^64 / q) is the high word of floor(2^128 / q); the estimate is at most one short.
  const std::uint64_t r = x - mulHigh(x, modulus.barrettRatio()[1]) * q;
  return r >= q ? r - q : r;
}

/// Returns x mod q for a 128-bit x below q * 2^64 (Barrett reduction).
inline std::uint64_t barrettReduce128(Uint128 x, const Modulus& modulus) noexcept
{
  const std::uint64_t q = modulus.value();
  const std::uint64_t r0 = modulus.barrettRatio()[0];
  const std::uint64_t r1 = modulus.barrettRatio()[1];
  const auto x0 = static_cast<std::uint64_t>(x);
  const auto x1 = static_cast<std::uint64_t>(x >> 64);
  // Quotient estimate floor(x * floor(2^128 / q) / 2^128), at most one short.
  const Uint128 a = static_cast<Uint128>(x0) * r0;
  const Uint128 b = static_cast<Uint128>(x0) * r1;
  const Uint128 c = static_cast<Uint128>(x1) * r0;
  const Uint128 mid = (a >> 64) + static_cast<std::uint64_t>(b) + static_cast<std::uint64_t>(c);
  const std::uint64_t quotient = x1 * r1 + static_cast<std::uint64_t>(b >> 64) + static_cast<std::uint64_t>(c >> 64) +
                                 static_cast<std::uint64_t>(mid >> 64);
  const std::uint64_t r = x0 - quotient * q;
  return r >= q ? r - q : r;
}

/// Returns (a * b) mod q for a, b < q.
inline std::uint64_t multiplyUintMod(std::uint64_t a, std::uint64_t b, const Modulus& modulus) noexcept
{
  return barrettReduce128(static_cast<Uint128>(a) * b, modulus);
}

// ShoupOperand is a constant factor w < q with its Shoup quotient
// floor(w * 2^64 / q), for fast multiplication of many values by w.
struct ShoupOperand
{
  std::uint64_t value = 0;
  std::uint64_t quotient = 0;

  ShoupOperand() noexcept = default;

  /// Precomputes the quotient of w modulo q; w must be below q.
  ShoupOperand(std::uint64_t w, const Modulus& modulus) noexcept
      : value(w), quotient(static_cast<std::uint64_t>((static_cast<Uint128>(w) << 64) / modulus.value()))
  {}
};

/// Returns x * w mod q in [0, 2q) for any 64-bit x (lazy Shoup multiplication).
inline std::uint64_t multiplyUintModShoupLazy(std::uint64_t x, const ShoupOperand& w, std::uint64_t q) noexcept
{
  return x * w.value - mulHigh(x, w.quotient) * q;
}

/// Returns x * w mod q in [0, q) for any 64-bit x (Shoup multiplication).
inline std::uint64_t multiplyUintModShoup(std::uint64_t x, const ShoupOperand& w, const Modulus& modulus) noexcept
{
  const std::uint64_t q = modulus.value();
  const std::uint64_t r = multiplyUintModShoupLazy(x, w, q);
  return r >= q ? r - q : r;
}

/// Returns base^exponent mod q.
/// @param base any 64-bit value (reduced first)
std::uint64_t exponentiateUintMod(std::uint64_t base, std::uint64_t exponent, const Modulus& modulus) noexcept;

/// Computes the inverse of value modulo q when it exists.
/// @param value any 64-bit value (reduced first)
/// @param result receives the inverse in [1, q) on success; untouched otherwise
/// @return false when value mod q is 0 or not coprime with q
bool tryInvertUintMod(std::uint64_t value, const Modulus& modulus, std::uint64_t& result) noexcept;

/// Returns the integer nearest to value (halves away from zero) reduced modulo q,
/// exactly for doubles of any magnitude (value = m * 2^e gives (m mod q) * (2^e mod q)).
/// @throws std::invalid_argument if value is not finite
std::uint64_t reduceDoubleMod(double value, const Modulus& modulus);

} // namespace orvane::ckks
