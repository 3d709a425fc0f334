// AVX-512 composition of centred values to doubles: the mixed-radix digits of
// eight coefficients at a time, with lazy Shoup products, then the same sign
// test and Horner evaluation as the portable code (identical results).

// GCC 12 reports its own _mm512_undefined_* placeholders as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ckks/RnsBase.h"

#include <immintrin.h>

#define ORVANE_AVX512 __attribute__((target("avx512f,avx512dq")))

namespace orvane::ckks {

namespace {

// floor(y * w / 2^64) per lane for a broadcast w given as its 32-bit halves.
ORVANE_AVX512 inline __m512i mulHigh(__m512i y, __m512i wLow, __m512i wHigh)
{
  const __m512i yHigh = _mm512_srli_epi64(y, 32);
  const __m512i ll = _mm512_mul_epu32(y, wLow);
  const __m512i lh = _mm512_mul_epu32(y, wHigh);
  const __m512i hl = _mm512_mul_epu32(yHigh, wLow);
  const __m512i hh = _mm512_mul_epu32(yHigh, wHigh);
  const __m512i t = _mm512_add_epi64(hl, _mm512_srli_epi64(ll, 32));
  const __m512i u = _mm512_add_epi64(lh, _mm512_and_si512(t, _mm512_set1_epi64(0xffffffff)));
  return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(t, 32)), _mm512_srli_epi64(u, 32));
}

// y * w mod q in [0, 2q) for any y; quotient = floor(w * 2^64 / q).
ORVANE_AVX512 inline __m512i mulShoupLazy(__m512i y, std::uint64_t w, std::uint64_t quotient, __m512i q)
{
  const __m512i wq = _mm512_set1_epi64(static_cast<long long>(quotient));
  const __m512i estimate = mulHigh(y, wq, _mm512_srli_epi64(wq, 32));
  return _mm512_sub_epi64(_mm512_mullo_epi64(y, _mm512_set1_epi64(static_cast<long long>(w))),
                          _mm512_mullo_epi64(estimate, q));
}

ORVANE_AVX512 inline __m512i reduceOnce(__m512i x, __m512i bound)
{
  return _mm512_min_epu64(x, _mm512_sub_epi64(x, bound));
}

} // namespace

ORVANE_AVX512 void RnsBase::composeCentredToDoubleAvx512(const std::uint64_t* poly, std::size_t n, double* out,
                                                         double factor) const noexcept
{
  const std::size_t k = size();
  const __m512d scale = _mm512_set1_pd(factor);
  const __m512d minusOne = _mm512_set1_pd(-1.0);
  __m512i digits[64];
  for (std::size_t c = 0; c + 8 <= n; c += 8) {
    // Digit i = r_i c_ii + sum_{j<i} a_j c_ij mod q_i, summed in [0, 2q_i).
    const std::uint64_t* row = garnerMatrix_.data();
    const std::uint64_t* rowShoup = garnerMatrixShoup_.data();
    for (std::size_t i = 0; i < k; ++i, row += i, rowShoup += i) {
      const __m512i q = _mm512_set1_epi64(static_cast<long long>(moduli_[i].value()));
      const __m512i twoQ = _mm512_add_epi64(q, q);
      const __m512i r = _mm512_loadu_si512(poly + i * n + c);
      __m512i sum = mulShoupLazy(r, row[i], rowShoup[i], q);
      for (std::size_t j = 0; j < i; ++j) {
        sum = reduceOnce(_mm512_add_epi64(sum, mulShoupLazy(digits[j], row[j], rowShoup[j], q)), twoQ);
      }
      digits[i] = reduceOnce(sum, q);
    }
    // Lexicographic comparison with the digits of floor(Q/2), from the top.
    __mmask8 negative = 0;
    __mmask8 undecided = 0xff;
    for (std::size_t i = k; i-- > 0 && undecided != 0;) {
      const __m512i half = _mm512_set1_epi64(static_cast<long long>(halfDigits_[i]));
      const __mmask8 above = _mm512_cmpgt_epu64_mask(digits[i], half);
      const __mmask8 below = _mm512_cmplt_epu64_mask(digits[i], half);
      negative = static_cast<__mmask8>(negative | (undecided & above));
      undecided = static_cast<__mmask8>(undecided & ~(above | below));
    }
    // Horner over the digits, complemented (q_i - 1 - a_i) in negative lanes.
    __m512d v = _mm512_setzero_pd();
    for (std::size_t i = k; i-- > 0;) {
      const __m512i top = _mm512_set1_epi64(static_cast<long long>(moduli_[i].value() - 1));
      const __m512i d = _mm512_mask_sub_epi64(digits[i], negative, top, digits[i]);
      v = _mm512_add_pd(_mm512_mul_pd(v, _mm512_set1_pd(moduliAsDouble_[i])), _mm512_cvtepu64_pd(d));
    }
    v = _mm512_mask_sub_pd(v, negative, minusOne, v); // -(v + 1)
    _mm512_storeu_pd(out + c, _mm512_mul_pd(v, scale));
  }
}

} // namespace orvane::ckks
