#pragma once

#include "ckks/NttTables.h"

#include <cstdint>

// AVX-512 NTT kernels, selected at run time by Ntt.cpp (see Simd.h). Internal to the engine.
// Forward kernels take N >= 16 values in [0, 4q) and leave them in [0, q) when reduce,
// else in [0, 4q); inverse kernels take values in [0, 2q) and leave them in [0, q) when
// reduce, else in [0, 2q).

namespace orvane::ckks::simd {

/// Forward transform for primes below 2^61 (AVX-512 F and DQ).
void forwardNttAvx512(std::uint64_t* values, const NttTables& tables, bool reduce) noexcept;

/// Inverse transform for primes below 2^61 (AVX-512 F and DQ).
void inverseNttAvx512(std::uint64_t* values, const NttTables& tables, bool reduce) noexcept;

/// Forward transform for primes below 2^50 (AVX-512 IFMA).
void forwardNttAvx512Ifma(std::uint64_t* values, const NttTables& tables, bool reduce) noexcept;

/// Inverse transform for primes below 2^50 (AVX-512 IFMA).
void inverseNttAvx512Ifma(std::uint64_t* values, const NttTables& tables, bool reduce) noexcept;

} // namespace orvane::ckks::simd
