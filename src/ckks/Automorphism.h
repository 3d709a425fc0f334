#pragma once

#include "ckks/RingView.h"

#include <cstdint>
#include <span>

// The ring automorphisms X -> X^elt (elt odd, below 2N) on RNS polynomials.
// With the encoder's slot order, elt = 5^k rotates the slots left by k and
// elt = 2N - 1 conjugates them.

namespace orvane::ckks {

/// Applies X -> X^elt to a polynomial in coefficient form: coefficient i moves to
/// i * elt mod 2N, negated when that exponent is N or more (X^N = -1).
/// @param poly k * N words, prime-major, reduced
/// @param destination k * N words, not overlapping poly
/// @throws std::invalid_argument "Galois element is not valid" unless elt is odd and below 2N;
///         for spans of the wrong size or overlapping spans
void applyGaloisCoeff(std::span<const std::uint64_t> poly, std::uint32_t elt, const RingView& ring,
                      std::span<std::uint64_t> destination);

/// Applies an automorphism to a polynomial in NTT form, where it is the permutation
/// destination[i] = poly[permutation[i]] in every block (galois::nttPermutation gives the table).
/// @param poly blocks of N = permutation.size() words
/// @param destination as many words, not overlapping poly
/// @throws std::invalid_argument for spans of the wrong size or overlapping spans
void applyGaloisNtt(std::span<const std::uint64_t> poly, std::span<const std::uint32_t> permutation,
                    std::span<std::uint64_t> destination);

/// Applies X -> X^elt to a polynomial in NTT form; builds the permutation on each call.
/// @throws std::invalid_argument as applyGaloisCoeff
void applyGaloisNtt(std::span<const std::uint64_t> poly, std::uint32_t elt, const RingView& ring,
                    std::span<std::uint64_t> destination);

} // namespace orvane::ckks
