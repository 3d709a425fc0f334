#pragma once

#include <cstddef>

namespace orvane::ckks {

// Smallest and largest supported polynomial modulus degree (powers of two).
inline constexpr std::size_t POLY_DEGREE_MIN = 2;
inline constexpr std::size_t POLY_DEGREE_MAX = 131072;

// Largest bit count of a Modulus: lazy NTT butterflies keep values below 4q,
// which must stay below 2^63.
inline constexpr int MODULUS_BIT_COUNT_MAX = 61;

// Bit sizes accepted for generated coefficient-modulus primes.
inline constexpr int COEFF_PRIME_BIT_COUNT_MIN = 2;
inline constexpr int COEFF_PRIME_BIT_COUNT_MAX = 60;

// Largest number of primes in a coefficient modulus.
inline constexpr std::size_t COEFF_MODULUS_COUNT_MAX = 64;

} // namespace orvane::ckks
