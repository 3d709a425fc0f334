// AVX-512 negacyclic NTT for primes below 2^61: eight lazy Harvey butterflies per
// vector, the high half of 64 x 64-bit products built from 32-bit partial products.

// GCC 12 reports its own _mm512_undefined_* placeholders as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "ckks/NttSimd.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Every header is included above: the target applies to this file's own code only.
#pragma GCC target("avx512f,avx512dq")
#include "ckks/NttAvx512Stages.h"

namespace orvane::ckks::simd {

namespace {

// Shoup multiplication with 64-bit quotients floor(w * 2^64 / q).
struct Mul64
{
  static constexpr bool PAIRED_STAGES = false; // compute-bound: one stage per pass
  struct Twiddle
  {
    __m512i w;
    __m512i quotient;     // its low 32 bits feed _mm512_mul_epu32
    __m512i quotientHigh; // quotient >> 32
  };

  __m512i q;

  Twiddle twiddle(__m512i w, __m512i quotient) const { return {w, quotient, _mm512_srli_epi64(quotient, 32)}; }

  __m512i mulLazy(__m512i y, const Twiddle& w) const
  {
    // floor(y * quotient / 2^64) from four 32 x 32-bit products.
    const __m512i yHigh = _mm512_srli_epi64(y, 32);
    const __m512i ll = _mm512_mul_epu32(y, w.quotient);
    const __m512i lh = _mm512_mul_epu32(y, w.quotientHigh);
    const __m512i hl = _mm512_mul_epu32(yHigh, w.quotient);
    const __m512i hh = _mm512_mul_epu32(yHigh, w.quotientHigh);
    const __m512i t = _mm512_add_epi64(hl, _mm512_srli_epi64(ll, 32)); // below 2^64
    const __m512i u = _mm512_add_epi64(lh, _mm512_and_si512(t, _mm512_set1_epi64(0xffffffff)));
    const __m512i estimate = _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(t, 32)), _mm512_srli_epi64(u, 32));
    return _mm512_sub_epi64(_mm512_mullo_epi64(y, w.w), _mm512_mullo_epi64(estimate, q));
  }
};

} // namespace

void forwardNttAvx512(const std::uint64_t* input, std::uint64_t* values, const NttTables& tables, bool reduce) noexcept
{
  forwardNtt(Mul64{broadcast(tables.modulus().value())}, input, values, tables, reduce);
}

void inverseNttAvx512(const std::uint64_t* input, std::uint64_t* values, const NttTables& tables, bool reduce) noexcept
{
  inverseNtt(Mul64{broadcast(tables.modulus().value())}, input, values, tables, reduce);
}

void inverseNttAddAvx512(const std::uint64_t* input, std::uint64_t* values, std::uint64_t addend,
                         const NttTables& tables) noexcept
{
  inverseNttAdd(Mul64{broadcast(tables.modulus().value())}, input, values, addend, tables);
}

void forwardNttLiftCentredAvx512(const std::uint64_t* input, std::uint64_t* values, std::uint64_t from,
                                 const NttTables& tables) noexcept
{
  forwardNttLiftCentred(Mul64{broadcast(tables.modulus().value())}, input, values, from, tables);
}

void divideByPrimeNttAvx512(const kernels::PrimeDivision& division, const NttTables& tables) noexcept
{
  divideByPrimeNtt(Mul64{broadcast(tables.modulus().value())}, division, tables);
}

} // namespace orvane::ckks::simd
