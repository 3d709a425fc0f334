/*
 * Checks a modulus, derives its Barrett ratio and tests primality by trial division followed by
 * Miller-Rabin.
 */
#include "ckks/Modulus.h"

#include "ckks/EngineLimits.h"
#include "ckks/ModArith.h"

#include <bit>
#include <stdexcept>

namespace orvane::ckks {

Modulus::Modulus(std::uint64_t value)
{
  if (value < 2 || std::bit_width(value) > MODULUS_BIT_COUNT_MAX) {
    throw std::invalid_argument("modulus value out of range");
  }
  value_ = value;
  bitCount_ = std::bit_width(value);
  // floor(2^128 / q) equals floor((2^128 - 1) / q) unless q divides 2^128.
  const Uint128 all = ~static_cast<Uint128>(0);
  Uint128 ratio = all / value;
  // For q = 4 the remainder is 3, so the truncated quotient 2^126 - 1 is raised to 2^126.
  if (all % value == value - 1) {
    ratio += 1; // q divides 2^128, i.e. q is a power of two
  }
  // Low word first: barrettReduce64 reads element 1 as floor(2^64 / q).
  ratio_ = {static_cast<std::uint64_t>(ratio), static_cast<std::uint64_t>(ratio >> 64)};
  // Qualified because the member isPrime() hides the free function here.
  isPrime_ = orvane::ckks::isPrime(value);
}

namespace {

std::uint64_t mulMod(std::uint64_t a, std::uint64_t b, std::uint64_t n) noexcept
{
  // The 128-bit product cannot overflow for any 64-bit n, including those too large for a Modulus.
  return static_cast<std::uint64_t>(static_cast<Uint128>(a) * b % n);
}

std::uint64_t powMod(std::uint64_t base, std::uint64_t exponent, std::uint64_t n) noexcept
{
  std::uint64_t result = 1 % n;
  base %= n;
  while (exponent != 0) {
    if (exponent & 1) {
      result = mulMod(result, base, n);
    }
    base = mulMod(base, base, n);
    exponent >>= 1;
  }
  return result;
}

} // namespace

bool isPrime(std::uint64_t n) noexcept
{
  // These twelve bases decide primality for every n < 3.3 * 10^24.
  constexpr std::uint64_t BASES[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (n < 2) {
    return false;
  }
  for (std::uint64_t p : BASES) {
    // Settles small n and leaves only odd n coprime to the bases.
    if (n % p == 0) {
      return n == p;
    }
  }
  // Writes n - 1 as d * 2^s with d odd; 40 becomes 5 * 2^3.
  std::uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (std::uint64_t a : BASES) {
    std::uint64_t x = powMod(a, d, n);
    if (x == 1 || x == n - 1) {
      continue;
    }
    bool composite = true;
    // Squares up to s - 1 times; if n - 1 never appears, a proves n composite.
    for (int r = 1; r < s; ++r) {
      x = mulMod(x, x, n);
      if (x == n - 1) {
        composite = false;
        break;
      }
    }
    if (composite) {
      return false;
    }
  }
  return true;
}

} // namespace orvane::ckks
