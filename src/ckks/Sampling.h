#pragma once

#include "ckks/Blake2xbPrng.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::ckks {

// Samplers of the scheme's random polynomials. RNS outputs are prime-major:
// for moduli q_0 .. q_{k-1} and degree n, out holds k blocks of n words, block
// i the residues mod q_i. Small coefficients (ternary, Gaussian) are the same
// integer in every block, a negative value v stored as q_i + v.
//
// Every sampler consumes its generator's stream in order and only as far as
// it needs, so equal seeds give equal polynomials.

/// Standard deviation of the error distribution.
inline constexpr double GAUSSIAN_SIGMA = 3.2;

/// Largest error magnitude: floor(6 sigma); values beyond are never drawn.
inline constexpr int GAUSSIAN_BOUND = 19;

/// Draws uniform ternary values in {-1, 0, 1}.
/// Rule (fixed; the secret key from a seed depends on it): value i is
/// (b mod 3) - 1, where b is the i-th byte of the stream that is not 255.
/// @param prng Generator, advanced past the last byte used.
/// @param out Receives the values.
void sampleTernaryValues(Blake2xbPrng& prng, std::span<int8_t> out);

/// Draws values of the discrete Gaussian of deviation GAUSSIAN_SIGMA restricted
/// to [-GAUSSIAN_BOUND, GAUSSIAN_BOUND] (equivalently: samples outside are
/// rejected). Each value takes one 64-bit little-endian word w of the stream:
/// its magnitude is found from the low 63 bits in a cumulative table with
/// 2^-63 resolution, and bit 63 is its sign.
/// @param prng Generator, advanced by 8 bytes per value.
/// @param out Receives the values.
void sampleGaussianValues(Blake2xbPrng& prng, std::span<int8_t> out);

/// Writes small signed coefficients as an RNS polynomial.
/// @param values The n coefficients.
/// @param moduli The k moduli, each at least 2 and above every |value|.
/// @param out k * n words, prime-major.
/// @throws std::invalid_argument if sizes do not match or a modulus is too small.
void smallToRns(std::span<const int8_t> values, std::span<const uint64_t> moduli, std::span<uint64_t> out);

/// Draws a polynomial with every residue uniform mod its prime, unbiased:
/// block i takes 64-bit words w of the stream in order and keeps
/// floor(w q_i / 2^64) unless the low word of w q_i is below 2^64 mod q_i
/// (Lemire's rejection), in which case w is skipped.
/// @param prng Generator; blocks are drawn in prime order.
/// @param moduli The k moduli, each at least 2.
/// @param n Polynomial degree.
/// @param out k * n words, prime-major.
/// @throws std::invalid_argument if sizes do not match or a modulus is below 2.
void sampleUniform(Blake2xbPrng& prng, std::span<const uint64_t> moduli, std::size_t n, std::span<uint64_t> out);

/// Draws a ternary polynomial (sampleTernaryValues) in RNS form.
/// @throws std::invalid_argument as smallToRns.
void sampleTernary(Blake2xbPrng& prng, std::span<const uint64_t> moduli, std::size_t n, std::span<uint64_t> out);

/// Draws an error polynomial (sampleGaussianValues) in RNS form.
/// @throws std::invalid_argument as smallToRns (moduli above GAUSSIAN_BOUND).
void sampleGaussian(Blake2xbPrng& prng, std::span<const uint64_t> moduli, std::size_t n, std::span<uint64_t> out);

/// Derives secret-key coefficients from a seed: the first n values of
/// sampleTernaryValues on a fresh Blake2xbPrng of the seed. This mapping is
/// fixed forever (keys saved as their seed rely on it); coefficient i does not
/// depend on n.
/// @param seed The secret-key seed.
/// @param n Number of coefficients.
/// @return The coefficients in {-1, 0, 1}; the caller should wipe them after use.
std::vector<int8_t> sampleTernaryFromSeed(const PrngSeed& seed, std::size_t n);

/// Derives the secret-key coefficients of a seed (as above) in RNS form.
/// @throws std::invalid_argument as smallToRns.
void sampleTernaryFromSeed(const PrngSeed& seed, std::span<const uint64_t> moduli, std::size_t n,
                           std::span<uint64_t> out);

/// Derives a sparse ternary secret from a seed: exactly h of the n coefficients are +-1, the
/// rest 0. Positions come from a partial Fisher-Yates shuffle and signs from one byte each, all
/// drawn from a fresh Blake2xbPrng of the seed (the same seed, n and h give the same secret).
/// @return The coefficients in {-1, 0, 1}; the caller should wipe them after use.
/// @throws std::invalid_argument "secret weight must be in 1 ... n" otherwise.
std::vector<int8_t> sampleSparseTernaryFromSeed(const PrngSeed& seed, std::size_t n, std::size_t h);

/// The sparse secret of a seed (as above) in RNS form.
/// @throws std::invalid_argument as above and as smallToRns.
void sampleSparseTernaryFromSeed(const PrngSeed& seed, std::span<const uint64_t> moduli, std::size_t n, std::size_t h,
                                 std::span<uint64_t> out);

} // namespace orvane::ckks
