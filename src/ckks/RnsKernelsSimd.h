#pragma once

#include "ckks/RnsKernels.h"

#include <cstddef>
#include <cstdint>

// AVX-512 forms of the dyadic kernels of RnsKernels.h, for n a multiple of 8; results are
// bit-identical to the portable loops. Internal to the engine; RnsKernels.cpp dispatches.

namespace orvane::ckks::simd {

/// out = a + b mod q.
void addPolyAvx512(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t n,
                   std::uint64_t q) noexcept;

/// out = a - b mod q.
void subPolyAvx512(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t n,
                   std::uint64_t q) noexcept;

/// out = -a mod q.
void negatePolyAvx512(const std::uint64_t* a, std::uint64_t* out, std::size_t n, std::uint64_t q) noexcept;

/// out = a · b (+ c when c is not null) mod q.
void mulPolyAvx512(const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c, std::uint64_t* out,
                   std::size_t n, const ProductReducer& q) noexcept;

/// See kernels::mulPolyMany.
void mulPolyManyAvx512(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t count,
                       std::size_t stride, std::size_t n, const ProductReducer& q) noexcept;

/// (d0, d1, d2) = (a0 b0, a0 b1 + a1 b0, a1 b1) mod q.
void tensorPolyAvx512(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0,
                      const std::uint64_t* b1, std::uint64_t* d0, std::uint64_t* d1, std::uint64_t* d2, std::size_t n,
                      const ProductReducer& q) noexcept;

/// (d0, d1, d2) = (a0², 2 a0 a1, a1²) mod q.
void squarePolyAvx512(const std::uint64_t* a0, const std::uint64_t* a1, std::uint64_t* d0, std::uint64_t* d1,
                      std::uint64_t* d2, std::size_t n, const ProductReducer& q) noexcept;

/// The products above for q < 2^50 on CPUs with AVX-512 IFMA.
void mulPolyAvx512Ifma(const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c, std::uint64_t* out,
                       std::size_t n, const ProductReducer& q) noexcept;
void mulPolyManyAvx512Ifma(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t count,
                           std::size_t stride, std::size_t n, const ProductReducer& q) noexcept;
void tensorPolyAvx512Ifma(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0,
                          const std::uint64_t* b1, std::uint64_t* d0, std::uint64_t* d1, std::uint64_t* d2,
                          std::size_t n, const ProductReducer& q) noexcept;
void squarePolyAvx512Ifma(const std::uint64_t* a0, const std::uint64_t* a1, std::uint64_t* d0, std::uint64_t* d1,
                          std::uint64_t* d2, std::size_t n, const ProductReducer& q) noexcept;

/// See kernels::liftCentred.
void liftCentredAvx512(const std::uint64_t* a, std::uint64_t* out, std::size_t n, std::uint64_t from,
                       const Modulus& q) noexcept;

/// See kernels::dotProductPair.
void dotProductPairAvx512(const std::uint64_t* const* digits, const std::uint64_t* const* key0,
                          const std::uint64_t* const* key1, std::size_t count, std::uint64_t* out0, std::uint64_t* out1,
                          std::size_t n, const Modulus& p) noexcept;

/// See kernels::dotProductPair; for 2^7 < p < 2^50 on CPUs with AVX-512 IFMA, at most 64 digits.
void dotProductPairAvx512Ifma(const std::uint64_t* const* digits, const std::uint64_t* const* key0,
                              const std::uint64_t* const* key1, std::size_t count, std::uint64_t* out0,
                              std::uint64_t* out1, std::size_t n, const Modulus& p) noexcept;

/// See kernels::shiftedResidues.
void shiftedResiduesAvx512(const std::uint64_t* x, std::uint64_t* out, std::size_t n, std::uint64_t bound,
                           std::uint64_t h, const Modulus& q) noexcept;

/// See kernels::divideByPrime.
void divideByPrimeAvx512(const std::uint64_t* c, const std::uint64_t* r, std::uint64_t* out, std::size_t n,
                         const ShoupOperand& invP, const Modulus& q, bool accumulate) noexcept;

} // namespace orvane::ckks::simd
