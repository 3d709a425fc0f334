#pragma once

#include "ckks/NttTables.h"
#include "ckks/RingView.h"

#include <cstdint>
#include <span>

// Negacyclic number-theoretic transforms (Harvey butterflies, Shoup twiddles).
// The forward transform maps coefficients in natural order to the evaluations
// at psi^(2 bitrev(i) + 1) in position i; the inverse undoes it. The AVX-512
// kernels run where enabled (Simd.h).

namespace orvane::ckks {

/// Forward transform of one residue block, lazily reduced.
/// @param values N values in [0, 4q); on return in [0, 4q)
/// @throws std::invalid_argument if values does not hold N words
void nttNegacyclicHarveyLazy(std::span<std::uint64_t> values, const NttTables& tables);

/// Forward transform of one residue block.
/// @param values N values in [0, 4q); on return in [0, q)
/// @throws std::invalid_argument if values does not hold N words
void nttNegacyclicHarvey(std::span<std::uint64_t> values, const NttTables& tables);

/// Inverse transform of one residue block, lazily reduced.
/// @param values N values in [0, 2q); on return in [0, 2q)
/// @throws std::invalid_argument if values does not hold N words
void inverseNttNegacyclicHarveyLazy(std::span<std::uint64_t> values, const NttTables& tables);

/// Inverse transform of one residue block.
/// @param values N values in [0, 2q); on return in [0, q)
/// @throws std::invalid_argument if values does not hold N words
void inverseNttNegacyclicHarvey(std::span<std::uint64_t> values, const NttTables& tables);

/// Forward transform of every block of an RNS polynomial (prime-major, k * N words).
/// @throws std::invalid_argument if poly does not hold k * N words
void nttNegacyclicHarvey(std::span<std::uint64_t> poly, const RingView& ring);

/// Inverse transform of every block of an RNS polynomial (prime-major, k * N words).
/// @throws std::invalid_argument if poly does not hold k * N words
void inverseNttNegacyclicHarvey(std::span<std::uint64_t> poly, const RingView& ring);

} // namespace orvane::ckks
