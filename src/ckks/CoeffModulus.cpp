/*
 * Finds coefficient-modulus primes by walking down the numbers that are 1 mod 2N and of a given
 * bit size. One shared search drives both the listing and the counting, each passing a callback
 * that decides when to stop. The create method groups its request by size, runs one search per
 * size and then deals the primes out, so equal sizes never receive the same prime.
 */
#include "ckks/CoeffModulus.h"

#include "ckks/EngineLimits.h"

#include <bit>
#include <cstdint>
#include <map>
#include <stdexcept>

namespace orvane::ckks {

namespace {

void validateDegree(std::size_t polyDegree)
{
  if (polyDegree < POLY_DEGREE_MIN || polyDegree > POLY_DEGREE_MAX || !std::has_single_bit(polyDegree)) {
    throw std::invalid_argument("poly_modulus_degree is invalid");
  }
}

void validateBitSize(int bitSize)
{
  if (bitSize < COEFF_PRIME_BIT_COUNT_MIN || bitSize > COEFF_PRIME_BIT_COUNT_MAX) {
    throw std::invalid_argument("bit_sizes is invalid");
  }
}

// Visits the primes of exactly bitSize bits that are 1 mod 2N, largest first, until visit returns
// false or they run out. Candidates stay above 2^(b-1) >= 2N, so the downward steps never wrap.
template <typename Visit>
void forEachPrime(std::size_t polyDegree, int bitSize, Visit visit)
{
  const std::uint64_t step = 2 * static_cast<std::uint64_t>(polyDegree);
  const std::uint64_t top = std::uint64_t{1} << bitSize;
  const std::uint64_t lowerBound = top >> 1;
  // This also keeps top - step from wrapping. For N = 8 and 4 bits both are 16 and nothing fits;
  // for 5 bits the search starts at 32 - 16 + 1 = 17.
  if (step >= top)
    return;
  for (std::uint64_t value = top - step + 1; value > lowerBound; value -= step)
    if (isPrime(value) && !visit(value))
      return;
}

} // namespace

std::vector<Modulus> CoeffModulus::getPrimes(std::size_t polyDegree, int bitSize, std::size_t count)
{
  validateDegree(polyDegree);
  validateBitSize(bitSize);
  std::vector<Modulus> primes;
  primes.reserve(count);
  // The callback appends before it compares, so a count of 0 would otherwise still collect one
  // prime.
  if (count > 0)
    forEachPrime(polyDegree, bitSize, [&](std::uint64_t value) {
      primes.emplace_back(value);
      return primes.size() < count;
    });
  if (primes.size() < count) {
    throw std::logic_error("failed to find enough qualifying primes");
  }
  return primes;
}

std::size_t CoeffModulus::countPrimes(std::size_t polyDegree, int bitSize, std::size_t limit,
                                      std::uint64_t least) noexcept
{
  // The same limits as the validate helpers, tested here without throwing because the method is
  // noexcept.
  if (polyDegree < POLY_DEGREE_MIN || polyDegree > POLY_DEGREE_MAX || !std::has_single_bit(polyDegree) ||
      bitSize < COEFF_PRIME_BIT_COUNT_MIN || bitSize > COEFF_PRIME_BIT_COUNT_MAX || limit == 0)
    return 0;
  std::size_t found = 0;
  // Values arrive in descending order, so the first prime below least ends the search, and it is
  // not counted because && stops before the increment.
  forEachPrime(polyDegree, bitSize, [&](std::uint64_t value) { return value >= least && ++found < limit; });
  return found;
}

std::vector<Modulus> CoeffModulus::create(std::size_t polyDegree, std::span<const int> bitSizes)
{
  validateDegree(polyDegree);
  if (bitSizes.empty() || bitSizes.size() > COEFF_MODULUS_COUNT_MAX) {
    throw std::invalid_argument("bit_sizes is invalid");
  }
  std::map<int, std::size_t> counts;
  for (int bitSize : bitSizes) {
    validateBitSize(bitSize);
    ++counts[bitSize];
  }
  // Each size's primes in descending order; entries take them from the back.
  std::map<int, std::vector<Modulus>> primesBySize;
  for (const auto& [bitSize, count] : counts) {
    primesBySize[bitSize] = getPrimes(polyDegree, bitSize, count);
  }
  std::vector<Modulus> result;
  result.reserve(bitSizes.size());
  // For N = 2 and sizes {5, 4, 5}, the lists are 29, 17 and 13. Taking from the back gives 17, 13,
  // 29. Each list holds exactly as many primes as its size was requested, so back() never meets an
  // empty list.
  for (int bitSize : bitSizes) {
    std::vector<Modulus>& primes = primesBySize[bitSize];
    result.push_back(primes.back());
    primes.pop_back();
  }
  return result;
}

} // namespace orvane::ckks
