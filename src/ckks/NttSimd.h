#pragma once

#include "ckks/ModArith.h"
#include "ckks/NttKernels.h"
#include "ckks/NttTables.h"
#include "ckks/Simd.h"

#include <cstdint>

// AVX-512 NTT kernels, selected at run time by Ntt.cpp and NttKernels.cpp (see Simd.h). Internal
// to the engine. They take N >= 16 values; forward kernels take them in [0, 4q) and leave them in
// [0, q) when reduce, else in [0, 4q); inverse kernels take them in [0, 2q) and leave them in
// [0, q) when reduce, else in [0, 2q). Input and output may be the same buffer.

namespace orvane::ckks::simd {

/// The kernel family for a prime: the vector kernels need N >= 16 (and AVX-512 enabled), the
/// IFMA ones q < 2^50.
enum class NttKernel
{
  PORTABLE,
  AVX512,
  AVX512_IFMA
};

inline NttKernel nttKernelFor(const NttTables& tables) noexcept
{
  static const bool hasIfma = cpuHasAvx512Ifma();
  if (tables.n() < 16 || !avx512Enabled()) {
    return NttKernel::PORTABLE;
  }
  return hasIfma && tables.modulus().value() < (std::uint64_t{1} << 50) ? NttKernel::AVX512_IFMA : NttKernel::AVX512;
}

// Primes below 2^61 (AVX-512 F and DQ).
void forwardNttAvx512(const std::uint64_t* input, std::uint64_t* values, const NttTables& tables, bool reduce) noexcept;
void inverseNttAvx512(const std::uint64_t* input, std::uint64_t* values, const NttTables& tables, bool reduce) noexcept;
void inverseNttAddAvx512(const std::uint64_t* input, std::uint64_t* values, std::uint64_t addend,
                         const NttTables& tables) noexcept;
void forwardNttLiftCentredAvx512(const std::uint64_t* input, std::uint64_t* values, std::uint64_t from,
                                 const NttTables& tables) noexcept;
void divideByPrimeNttAvx512(const kernels::PrimeDivision& division, const NttTables& tables) noexcept;

// Primes below 2^50 (AVX-512 IFMA).
void forwardNttAvx512Ifma(const std::uint64_t* input, std::uint64_t* values, const NttTables& tables,
                          bool reduce) noexcept;
void inverseNttAvx512Ifma(const std::uint64_t* input, std::uint64_t* values, const NttTables& tables,
                          bool reduce) noexcept;
void inverseNttAddAvx512Ifma(const std::uint64_t* input, std::uint64_t* values, std::uint64_t addend,
                             const NttTables& tables) noexcept;
void forwardNttLiftCentredAvx512Ifma(const std::uint64_t* input, std::uint64_t* values, std::uint64_t from,
                                     const NttTables& tables) noexcept;
void divideByPrimeNttAvx512Ifma(const kernels::PrimeDivision& division, const NttTables& tables) noexcept;

} // namespace orvane::ckks::simd
