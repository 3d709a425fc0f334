#pragma once

// The stage loops of the AVX-512 negacyclic NTT, shared by the kernel files
// Ntt_avx512.cpp and Ntt_avx512ifma.cpp, which include this header after
// selecting their instruction set with #pragma GCC target. Templated on the
// modular multiplier, which provides
//   Twiddle twiddle(__m512i w, __m512i shoupQuotient64) const
//   __m512i mulLazy(__m512i y, const Twiddle& w) const      // y * w mod q in [0, 2q)
// Everything has internal linkage: each kernel file gets its own copy. Kernel
// files include every other header before their #pragma GCC target, so that no
// inline function of a shared header is compiled for their instruction set.

#include "ckks/NttTables.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace orvane::ckks::simd {
namespace {

// x - bound when x >= bound, for x < 2 bound (unsigned minimum of x and x - bound).
inline __m512i reduceOnce(__m512i x, __m512i bound) { return _mm512_min_epu64(x, _mm512_sub_epi64(x, bound)); }

inline __m512i broadcast(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }

inline __m512i indices(long long a, long long b, long long c, long long d, long long e, long long f, long long g,
                       long long h)
{
  return _mm512_setr_epi64(a, b, c, d, e, f, g, h);
}

// (x, y) -> (x + w y, x - w y), inputs and outputs in [0, 4q).
template <typename Mul>
inline void forwardButterfly(const Mul& mul, __m512i& x, __m512i& y, const typename Mul::Twiddle& w, __m512i twoQ)
{
  const __m512i u = reduceOnce(x, twoQ);
  const __m512i v = mul.mulLazy(y, w);
  x = _mm512_add_epi64(u, v);
  y = _mm512_add_epi64(_mm512_sub_epi64(u, v), twoQ);
}

// (x, y) -> (x + y, (x - y) w), inputs and outputs in [0, 2q).
template <typename Mul>
inline void inverseButterfly(const Mul& mul, __m512i& x, __m512i& y, const typename Mul::Twiddle& w, __m512i twoQ)
{
  const __m512i s = reduceOnce(_mm512_add_epi64(x, y), twoQ);
  const __m512i d = _mm512_add_epi64(_mm512_sub_epi64(x, y), twoQ);
  x = s;
  y = mul.mulLazy(d, w);
}

// Lane layouts of the stages whose butterflies span fewer than eight values: two
// vectors A, B of 16 consecutive values give the x and y operands of eight
// butterflies and are rebuilt from them afterwards.
struct SmallStage
{
  __m512i xFrom;  // x = permute(A, B)
  __m512i yFrom;  // y = permute(A, B)
  __m512i aFrom;  // A = permute(x, y)
  __m512i bFrom;  // B = permute(x, y)
  __m512i spread; // twiddle lanes from 8 / gap consecutive twiddles
};

inline SmallStage smallStage(std::size_t gap)
{
  if (gap == 4) {
    return {indices(0, 1, 2, 3, 8, 9, 10, 11), indices(4, 5, 6, 7, 12, 13, 14, 15), indices(0, 1, 2, 3, 8, 9, 10, 11),
            indices(4, 5, 6, 7, 12, 13, 14, 15), indices(0, 0, 0, 0, 1, 1, 1, 1)};
  }
  if (gap == 2) {
    return {indices(0, 1, 4, 5, 8, 9, 12, 13), indices(2, 3, 6, 7, 10, 11, 14, 15), indices(0, 1, 8, 9, 2, 3, 10, 11),
            indices(4, 5, 12, 13, 6, 7, 14, 15), indices(0, 0, 1, 1, 2, 2, 3, 3)};
  }
  return {indices(0, 2, 4, 6, 8, 10, 12, 14), indices(1, 3, 5, 7, 9, 11, 13, 15), indices(0, 8, 1, 9, 2, 10, 3, 11),
          indices(4, 12, 5, 13, 6, 14, 7, 15), indices(0, 1, 2, 3, 4, 5, 6, 7)};
}

// One stage with butterflies of span gap < 8 over all n values (m = n / 2gap twiddles).
// The forward stage of span 1 can finish the reduction to [0, q).
template <bool Forward, typename Mul>
inline void smallStageLoop(const Mul& mul, std::uint64_t* a, std::size_t n, std::size_t gap, const std::uint64_t* roots,
                           const std::uint64_t* quotients, __m512i q, __m512i twoQ, bool reduce)
{
  const SmallStage layout = smallStage(gap);
  const std::size_t m = n / (2 * gap);
  const std::size_t perStep = 8 / gap;
  const auto twiddleMask = static_cast<__mmask8>((1u << perStep) - 1);
  for (std::size_t i = 0, offset = 0; i < m; i += perStep, offset += 16) {
    const __m512i w = _mm512_permutexvar_epi64(layout.spread, _mm512_maskz_loadu_epi64(twiddleMask, roots + m + i));
    const __m512i wq =
        _mm512_permutexvar_epi64(layout.spread, _mm512_maskz_loadu_epi64(twiddleMask, quotients + m + i));
    const typename Mul::Twiddle tw = mul.twiddle(w, wq);
    const __m512i va = _mm512_loadu_si512(a + offset);
    const __m512i vb = _mm512_loadu_si512(a + offset + 8);
    __m512i x = _mm512_permutex2var_epi64(va, layout.xFrom, vb);
    __m512i y = _mm512_permutex2var_epi64(va, layout.yFrom, vb);
    if constexpr (Forward) {
      forwardButterfly(mul, x, y, tw, twoQ);
      if (reduce) {
        x = reduceOnce(reduceOnce(x, twoQ), q);
        y = reduceOnce(reduceOnce(y, twoQ), q);
      }
    } else {
      inverseButterfly(mul, x, y, tw, twoQ);
    }
    _mm512_storeu_si512(a + offset, _mm512_permutex2var_epi64(x, layout.aFrom, y));
    _mm512_storeu_si512(a + offset + 8, _mm512_permutex2var_epi64(x, layout.bFrom, y));
  }
}

// Forward transform of n >= 16 values in [0, 4q); output in [0, q) when reduce, else [0, 4q).
template <typename Mul>
inline void forwardStages(const Mul& mul, std::uint64_t* a, const NttTables& tables, bool reduce)
{
  const std::size_t n = tables.n();
  const __m512i q = broadcast(tables.modulus().value());
  const __m512i twoQ = _mm512_add_epi64(q, q);
  const std::uint64_t* roots = tables.rootPowers().data();
  const std::uint64_t* quotients = tables.rootPowersShoup().data();
  std::size_t gap = n >> 1;
  for (std::size_t m = 1; gap >= 8; m <<= 1, gap >>= 1) {
    for (std::size_t i = 0; i < m; ++i) {
      const typename Mul::Twiddle w = mul.twiddle(broadcast(roots[m + i]), broadcast(quotients[m + i]));
      std::uint64_t* xs = a + 2 * i * gap;
      std::uint64_t* ys = xs + gap;
      for (std::size_t j = 0; j < gap; j += 8) {
        __m512i x = _mm512_loadu_si512(xs + j);
        __m512i y = _mm512_loadu_si512(ys + j);
        forwardButterfly(mul, x, y, w, twoQ);
        _mm512_storeu_si512(xs + j, x);
        _mm512_storeu_si512(ys + j, y);
      }
    }
  }
  smallStageLoop<true>(mul, a, n, 4, roots, quotients, q, twoQ, false);
  smallStageLoop<true>(mul, a, n, 2, roots, quotients, q, twoQ, false);
  smallStageLoop<true>(mul, a, n, 1, roots, quotients, q, twoQ, reduce);
}

// Inverse transform of n >= 16 values in [0, 2q); output in [0, q) when reduce, else [0, 2q).
template <typename Mul>
inline void inverseStages(const Mul& mul, std::uint64_t* a, const NttTables& tables, bool reduce)
{
  const std::size_t n = tables.n();
  const __m512i q = broadcast(tables.modulus().value());
  const __m512i twoQ = _mm512_add_epi64(q, q);
  const std::uint64_t* roots = tables.invRootPowers().data();
  const std::uint64_t* quotients = tables.invRootPowersShoup().data();
  smallStageLoop<false>(mul, a, n, 1, roots, quotients, q, twoQ, false);
  smallStageLoop<false>(mul, a, n, 2, roots, quotients, q, twoQ, false);
  smallStageLoop<false>(mul, a, n, 4, roots, quotients, q, twoQ, false);
  std::size_t gap = 8;
  for (std::size_t m = n >> 4; m > 1; m >>= 1, gap <<= 1) {
    for (std::size_t i = 0; i < m; ++i) {
      const typename Mul::Twiddle w = mul.twiddle(broadcast(roots[m + i]), broadcast(quotients[m + i]));
      std::uint64_t* xs = a + 2 * i * gap;
      std::uint64_t* ys = xs + gap;
      for (std::size_t j = 0; j < gap; j += 8) {
        __m512i x = _mm512_loadu_si512(xs + j);
        __m512i y = _mm512_loadu_si512(ys + j);
        inverseButterfly(mul, x, y, w, twoQ);
        _mm512_storeu_si512(xs + j, x);
        _mm512_storeu_si512(ys + j, y);
      }
    }
  }
  // Last stage, merged with the scaling by N^-1.
  const typename Mul::Twiddle invN =
      mul.twiddle(broadcast(tables.invDegree().value), broadcast(tables.invDegree().quotient));
  const typename Mul::Twiddle invNRoot =
      mul.twiddle(broadcast(tables.invDegreeRoot().value), broadcast(tables.invDegreeRoot().quotient));
  const std::size_t half = n >> 1;
  for (std::size_t j = 0; j < half; j += 8) {
    const __m512i u = _mm512_loadu_si512(a + j);
    const __m512i v = _mm512_loadu_si512(a + half + j);
    __m512i x = mul.mulLazy(_mm512_add_epi64(u, v), invN);
    __m512i y = mul.mulLazy(_mm512_add_epi64(_mm512_sub_epi64(u, v), twoQ), invNRoot);
    if (reduce) {
      x = reduceOnce(x, q);
      y = reduceOnce(y, q);
    }
    _mm512_storeu_si512(a + j, x);
    _mm512_storeu_si512(a + half + j, y);
  }
}

} // namespace
} // namespace orvane::ckks::simd
