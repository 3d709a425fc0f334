/*
 * Modular power, inverse and double-to-residue conversion, built on the inline Barrett kernels.
 * Arguments are reduced first where a kernel needs it, so callers may pass unreduced words.
 */
#include "ckks/ModArith.h"

#include <cmath>
#include <stdexcept>

namespace orvane::ckks {

std::uint64_t exponentiateUintMod(std::uint64_t base, std::uint64_t exponent, const Modulus& modulus) noexcept
{
  std::uint64_t result = modulus.value() == 1 ? 0 : 1;
  base = barrettReduce64(base, modulus);
  // Scans the exponent from its low bit while base runs through repeated squares: exponent 5
  // (binary 101) multiplies in base and base^4.
  while (exponent != 0) {
    if (exponent & 1) {
      result = multiplyUintMod(result, base, modulus);
    }
    base = multiplyUintMod(base, base, modulus);
    exponent >>= 1;
  }
  return result;
}

bool tryInvertUintMod(std::uint64_t value, const Modulus& modulus, std::uint64_t& result) noexcept
{
  const std::uint64_t a = barrettReduce64(value, modulus);
  if (a == 0) {
    return false;
  }
  // Extended Euclid; every quantity stays below q < 2^61 in absolute value.
  auto r0 = static_cast<std::int64_t>(modulus.value());
  auto r1 = static_cast<std::int64_t>(a);
  std::int64_t t0 = 0;
  std::int64_t t1 = 1;
  // Keeps t0 * a = r0 and t1 * a = r1 modulo q. For q = 7, a = 3 it ends with r0 = 1, t0 = -2,
  // giving the inverse 5.
  while (r1 != 0) {
    const std::int64_t quotient = r0 / r1;
    const std::int64_t r2 = r0 - quotient * r1;
    const std::int64_t t2 = t0 - quotient * t1;
    r0 = r1;
    r1 = r2;
    t0 = t1;
    t1 = t2;
  }
  // r0 is now gcd(a, q); an inverse exists only when it is 1.
  if (r0 != 1) {
    return false;
  }
  result = static_cast<std::uint64_t>(t0 < 0 ? t0 + static_cast<std::int64_t>(modulus.value()) : t0);
  return true;
}

std::uint64_t reduceDoubleMod(double value, const Modulus& modulus)
{
  if (!std::isfinite(value)) {
    throw std::invalid_argument("value is not finite");
  }
  const double rounded = std::round(value);
  const double magnitude = std::fabs(rounded);
  std::uint64_t residue;
  if (magnitude < 0x1p64) {
    residue = barrettReduce64(static_cast<std::uint64_t>(magnitude), modulus);
  } else {
    // magnitude = mantissa * 2^shift with a 53-bit integer mantissa and shift >= 12.
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);
    // For 2^64, frexp gives 0.5 and exponent 65, so mantissa is 2^52 and shift is 12.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const auto shift = static_cast<std::uint64_t>(exponent - 53);
    residue = multiplyUintMod(barrettReduce64(mantissa, modulus), exponentiateUintMod(2, shift, modulus), modulus);
  }
  return rounded < 0 ? negateUintMod(residue, modulus) : residue;
}

} // namespace orvane::ckks
