// AVX-512 IFMA negacyclic NTT for primes below 2^50: lazy values stay below
// 4q < 2^52, so the 52-bit multiply-add instructions give Shoup products directly.

// GCC 12 reports its own _mm512_undefined_* placeholders as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "ckks/NttSimd.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Every header is included above: the target applies to this file's own code only.
#pragma GCC target("avx512f,avx512dq,avx512ifma")
#include "ckks/NttAvx512Stages.h"

namespace orvane::ckks::simd {

namespace {

// Shoup multiplication with 52-bit quotients floor(w * 2^52 / q) = floor(w * 2^64 / q) >> 12.
struct Mul52
{
  static constexpr bool PAIRED_STAGES = true; // cheap products: halve the passes over memory
  struct Twiddle
  {
    __m512i w;
    __m512i quotient;
  };

  __m512i negQ; // 2^52 - q
  __m512i mask; // 2^52 - 1

  explicit Mul52(std::uint64_t q)
      : negQ(broadcast((std::uint64_t{1} << 52) - q)), mask(broadcast((std::uint64_t{1} << 52) - 1))
  {}

  Twiddle twiddle(__m512i w, __m512i quotient64) const { return {w, _mm512_srli_epi64(quotient64, 12)}; }

  __m512i mulLazy(__m512i y, const Twiddle& w) const
  {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i estimate = _mm512_madd52hi_epu64(zero, w.quotient, y);
    // w y - estimate q modulo 2^52, which is exact as the result lies in [0, 2q).
    const __m512i product = _mm512_madd52lo_epu64(zero, w.w, y);
    return _mm512_and_si512(_mm512_madd52lo_epu64(product, estimate, negQ), mask);
  }
};

} // namespace

void forwardNttAvx512Ifma(const std::uint64_t* input, std::uint64_t* values, const NttTables& tables,
                          bool reduce) noexcept
{
  forwardNtt(Mul52(tables.modulus().value()), input, values, tables, reduce);
}

void inverseNttAvx512Ifma(const std::uint64_t* input, std::uint64_t* values, const NttTables& tables,
                          bool reduce) noexcept
{
  inverseNtt(Mul52(tables.modulus().value()), input, values, tables, reduce);
}

void inverseNttAddAvx512Ifma(const std::uint64_t* input, std::uint64_t* values, std::uint64_t addend,
                             const NttTables& tables) noexcept
{
  inverseNttAdd(Mul52(tables.modulus().value()), input, values, addend, tables);
}

void forwardNttLiftCentredAvx512Ifma(const std::uint64_t* input, std::uint64_t* values, std::uint64_t from,
                                     const NttTables& tables) noexcept
{
  forwardNttLiftCentred(Mul52(tables.modulus().value()), input, values, from, tables);
}

void divideByPrimeNttAvx512Ifma(const kernels::PrimeDivision& division, const NttTables& tables) noexcept
{
  divideByPrimeNtt(Mul52(tables.modulus().value()), division, tables);
}

} // namespace orvane::ckks::simd
