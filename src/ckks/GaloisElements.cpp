/*
 * Maps slot rotation steps to Galois elements modulo 2N, and Galois elements to index tables for
 * polynomials in NTT form. eltFromStep is the base that the two list builders call.
 * nonAdjacentForm splits a step into signed powers of two, the same kind of step that
 * eltsPowerOfTwo covers, so a rotation can be composed from that smaller set. The functions keep
 * no state, and they rely on N being a power of two to reduce modulo 2N with a mask.
 */
#include "ckks/GaloisElements.h"

#include "ckks/NttTables.h"

#include <bit>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace orvane::ckks::galois {

namespace {

// The upper bound keeps 2N at or below 2^18, so products of two residues fit easily in 64 bits.
void requirePowerOfTwoDegree(std::size_t n)
{
  if (n < 2 || !std::has_single_bit(n) || n > (std::size_t{1} << 17)) {
    throw std::invalid_argument("polynomial degree is not a supported power of two");
  }
}

} // namespace

std::uint32_t eltFromStep(int step, std::size_t polyModulusDegree)
{
  requirePowerOfTwoDegree(polyModulusDegree);
  const auto n = static_cast<std::uint32_t>(polyModulusDegree);
  const std::uint64_t m = 2ULL * n;
  // A rotation by 0 would be the identity, element 1, so the value is free to select conjugation.
  if (step == 0) {
    return static_cast<std::uint32_t>(m - 1);
  }
  const std::uint32_t slots = n / 2;
  // Widened before taking the absolute value, because the magnitude of INT_MIN does not fit an
  // int.
  const std::uint64_t magnitude = static_cast<std::uint64_t>(std::llabs(static_cast<long long>(step)));
  if (magnitude >= slots) {
    throw std::invalid_argument("step count too large");
  }
  // A right rotation by k is the left rotation by slots - k (5 has order N/2 mod 2N).
  std::uint64_t exponent = step > 0 ? magnitude : slots - magnitude;
  std::uint64_t elt = 1;
  std::uint64_t base = GENERATOR;
  // Square and multiply modulo 2N. For N = 16, step 3 gives 125 mod 32 = 29; step -1 uses exponent
  // 8 - 1 = 7 and gives 13, the inverse of 5, as 65 mod 32 = 1.
  while (exponent != 0) {
    if (exponent & 1U) {
      elt = (elt * base) & (m - 1);
    }
    base = (base * base) & (m - 1);
    exponent >>= 1;
  }
  return static_cast<std::uint32_t>(elt);
}

std::vector<std::uint32_t> eltsFromSteps(const std::vector<int>& steps, std::size_t polyModulusDegree)
{
  std::vector<std::uint32_t> elts;
  elts.reserve(steps.size());
  for (int step : steps) {
    elts.push_back(eltFromStep(step, polyModulusDegree));
  }
  return elts;
}

std::vector<std::uint32_t> eltsPowerOfTwo(std::size_t polyModulusDegree)
{
  requirePowerOfTwoDegree(polyModulusDegree);
  std::vector<std::uint32_t> elts{eltFromStep(0, polyModulusDegree)};
  const std::size_t slots = polyModulusDegree / 2;
  // At step N/4 both signs give the same element: for N = 16, +4 and -4 both yield 17, so the list
  // can hold a duplicate.
  for (std::size_t step = 1; step < slots; step <<= 1) {
    elts.push_back(eltFromStep(static_cast<int>(step), polyModulusDegree));
    elts.push_back(eltFromStep(-static_cast<int>(step), polyModulusDegree));
  }
  return elts;
}

bool isValidElt(std::uint32_t elt, std::size_t polyModulusDegree) noexcept
{
  return (elt & 1U) != 0 && elt < 2 * polyModulusDegree;
}

std::vector<int> nonAdjacentForm(int step)
{
  std::vector<int> result;
  const bool negative = step < 0;
  long long value = std::llabs(static_cast<long long>(step));
  for (int bit = 0; value != 0; ++bit, value >>= 1) {
    if ((value & 1) == 0) {
      continue;
    }
    // Digit -1 when the next bit is also set (value = ...11), else +1.
    const int digit = (value & 3) == 3 ? -1 : 1;
    // Leaves value divisible by 4, so the next digit is zero. Step 11 gives -1, then -4, then +16.
    value -= digit;
    const long long term = (negative ? -digit : digit) * (1LL << bit);
    // INT_MAX has the form -1, +2^31 and fails here, while its negation ends in -2^31, which still
    // fits.
    if (term > INT_MAX || term < INT_MIN) {
      throw std::invalid_argument("step count too large");
    }
    result.push_back(static_cast<int>(term));
  }
  return result;
}

std::vector<std::uint32_t> nttPermutation(std::uint32_t elt, std::size_t polyModulusDegree)
{
  requirePowerOfTwoDegree(polyModulusDegree);
  if (!isValidElt(elt, polyModulusDegree)) {
    throw std::invalid_argument("Galois element is not valid");
  }
  // NTT slot i holds the value at psi^(2 * rev(i) + 1); X -> X^elt moves the value at
  // psi^e to psi^(e * elt).
  const int logN = std::countr_zero(polyModulusDegree);
  const auto n = static_cast<std::uint32_t>(polyModulusDegree);
  const std::uint32_t mask = 2 * n - 1;
  std::vector<std::uint32_t> table(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto exponent = static_cast<std::uint32_t>(2 * reverseBits(i, logN) + 1);
    const std::uint32_t image = static_cast<std::uint32_t>((static_cast<std::uint64_t>(exponent) * elt) & mask);
    // Odd times odd stays odd, so image - 1 halves exactly. For N = 8, elt 5 and i = 1: exponent
    // 9, image 45 mod 16 = 13, index 6, reversed to 3.
    table[i] = static_cast<std::uint32_t>(reverseBits((image - 1) >> 1, logN));
  }
  return table;
}

} // namespace orvane::ckks::galois
