#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::ckks {

/// Galois elements of the ring Z[X]/(X^N + 1) used for slot rotations and conjugation.
///
/// Slots sit at the powers zeta^(5^j), so the automorphism X -> X^(5^k) rotates the slot
/// vector left by k; X -> X^(2N-1) conjugates every slot.
namespace galois {

/// The generator of the rotation group (slot j holds the value at zeta^(5^j)).
inline constexpr std::uint32_t GENERATOR = 5;

/// Returns the Galois element that rotates the slots left by `step` (right when negative).
/// @param step rotation step; 0 stands for complex conjugation (element 2N - 1)
/// @param polyModulusDegree N, a power of two
/// @throws std::invalid_argument "step count too large" when |step| >= N/2
std::uint32_t eltFromStep(int step, std::size_t polyModulusDegree);

/// Returns the elements of the given steps, in order (see eltFromStep).
/// @throws std::invalid_argument as eltFromStep
std::vector<std::uint32_t> eltsFromSteps(const std::vector<int>& steps, std::size_t polyModulusDegree);

/// Returns conjugation followed by the rotations by +2^i and -2^i for 2^i < N/2
/// (2 * log2(N/2) + 1 elements).
std::vector<std::uint32_t> eltsPowerOfTwo(std::size_t polyModulusDegree);

/// Tells whether `elt` is a Galois element of the ring of degree N (odd and below 2N).
bool isValidElt(std::uint32_t elt, std::size_t polyModulusDegree) noexcept;

/// Returns the non-adjacent form of `step`: signed powers of two, lowest first, summing to step.
/// @throws std::invalid_argument "step count too large" when a term does not fit an int (the
///         form of some steps beyond ±2^30 needs ±2^31)
std::vector<int> nonAdjacentForm(int step);

/// Returns the table that applies the automorphism X -> X^elt to a polynomial in NTT form:
/// result[i] = input[table[i]] for every prime alike.
/// @throws std::invalid_argument when elt is not a valid Galois element
std::vector<std::uint32_t> nttPermutation(std::uint32_t elt, std::size_t polyModulusDegree);

} // namespace galois
} // namespace orvane::ckks
