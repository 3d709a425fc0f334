#pragma once

// The passes of the AVX-512 negacyclic NTT, shared by the kernel files Ntt_avx512.cpp and
// Ntt_avx512ifma.cpp, which include this header after selecting their instruction set with
// #pragma GCC target. Templated on the modular multiplier, which provides
//   Twiddle twiddle(__m512i w, __m512i shoupQuotient64) const
//   __m512i mulLazy(__m512i y, const Twiddle& w) const      // y * w mod q in [0, 2q)
//   static constexpr bool PAIRED_STAGES                     // run the wide stages two at a time
// Everything has internal linkage: each kernel file gets its own copy. Kernel files include
// every other header before their #pragma GCC target, so that no inline function of a shared
// header is compiled for their instruction set.
//
// A transform of N values makes few passes over memory: the stages of span 16 and below run in
// registers on blocks of 32 values (one pass), stage by stage over two blocks so that the
// out-of-order core finds independent butterflies; the wider stages run two at a time (radix 4,
// with one radix-2 pass where their count is odd) when products are cheap enough for memory
// traffic to matter, else one per pass (more independent butterflies in flight). The first pass
// may read from another buffer through an input map, and the last pass hands its results to an
// output map, so the element-wise steps around a transform cost no pass of their own.
//   input map:  __m512i operator()(__m512i v) const, applied to the values the first pass loads
//   output map: void operator()(std::size_t offset, __m512i v) const, given the final values of
//               positions offset … offset + 7 (forward: in [0, 4q), inverse: in [0, 2q))

#include "ckks/ModArith.h"
#include "ckks/NttKernels.h"
#include "ckks/NttTables.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace orvane::ckks::simd {
namespace {

// x - bound when x >= bound, for x < 2 bound (unsigned minimum of x and x - bound).
inline __m512i reduceOnce(__m512i x, __m512i bound) { return _mm512_min_epu64(x, _mm512_sub_epi64(x, bound)); }

inline __m512i broadcast(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }

inline __m512i load(const std::uint64_t* p) { return _mm512_loadu_si512(p); }

inline void store(std::uint64_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

inline __m512i indices(long long a, long long b, long long c, long long d, long long e, long long f, long long g,
                       long long h)
{
  return _mm512_setr_epi64(a, b, c, d, e, f, g, h);
}

// The high words of the 64 x 64-bit products a · b, from 32-bit partial products.
inline __m512i mulHigh64(__m512i a, __m512i b)
{
  const __m512i aHigh = _mm512_srli_epi64(a, 32);
  const __m512i bHigh = _mm512_srli_epi64(b, 32);
  const __m512i ll = _mm512_mul_epu32(a, b);
  const __m512i lh = _mm512_mul_epu32(a, bHigh);
  const __m512i hl = _mm512_mul_epu32(aHigh, b);
  const __m512i hh = _mm512_mul_epu32(aHigh, bHigh);
  const __m512i t = _mm512_add_epi64(hl, _mm512_srli_epi64(ll, 32)); // below 2^64
  const __m512i u = _mm512_add_epi64(lh, _mm512_and_si512(t, _mm512_set1_epi64(0xffffffff)));
  return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(t, 32)), _mm512_srli_epi64(u, 32));
}

// x mod q for any 64-bit x, with ratioHigh = floor(2^64 / q) (exactly as barrettReduce64).
inline __m512i reduce64(__m512i x, __m512i q, __m512i ratioHigh)
{
  return reduceOnce(_mm512_sub_epi64(x, _mm512_mullo_epi64(mulHigh64(x, ratioHigh), q)), q);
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

// Twiddles reads the twiddle factors of one direction: one broadcast to all lanes, or the
// consecutive factors of the narrow stages spread over the lanes of their butterflies.
template <typename Mul>
struct Twiddles
{
  const Mul& mul;
  const std::uint64_t* roots;
  const std::uint64_t* quotients;

  typename Mul::Twiddle at(std::size_t i) const { return mul.twiddle(broadcast(roots[i]), broadcast(quotients[i])); }

  // Factors i, i + 1 in lanes 0-3 and 4-7 (span 4).
  typename Mul::Twiddle pair(std::size_t i) const { return spread(i, 0x3, indices(0, 0, 0, 0, 1, 1, 1, 1)); }

  // Factors i … i + 3, each in two adjacent lanes (span 2).
  typename Mul::Twiddle quad(std::size_t i) const { return spread(i, 0xf, indices(0, 0, 1, 1, 2, 2, 3, 3)); }

  // Factors i … i + 7, one per lane (span 1).
  typename Mul::Twiddle row(std::size_t i) const { return mul.twiddle(load(roots + i), load(quotients + i)); }

  typename Mul::Twiddle spread(std::size_t i, __mmask8 mask, __m512i pattern) const
  {
    return mul.twiddle(_mm512_permutexvar_epi64(pattern, _mm512_maskz_loadu_epi64(mask, roots + i)),
                       _mm512_permutexvar_epi64(pattern, _mm512_maskz_loadu_epi64(mask, quotients + i)));
  }
};

struct CopyInput
{
  __m512i operator()(__m512i v) const { return v; }
};

// Stores the final values at their positions of `values`, reduced to [0, q) when reduce (from
// [0, Bound · q)).
template <int Bound>
struct StoreOutput
{
  std::uint64_t* values;
  __m512i q;
  bool reduce;

  void operator()(std::size_t offset, __m512i v) const
  {
    if (reduce) {
      if constexpr (Bound == 4) {
        v = reduceOnce(v, _mm512_add_epi64(q, q));
      }
      v = reduceOnce(v, q);
    }
    store(values + offset, v);
  }
};

// ---- Forward transform (Cooley-Tukey, natural order in, bit-reversed order out) ----

// The stages of span 8, 4, 2 and 1 on K blocks of 16 values, blocks c … c + K - 1: x[2k] holds
// the first eight values of block c + k, x[2k + 1] the others. Stage by stage over the blocks,
// so that the out-of-order core sees K independent chains at once.
template <std::size_t K, typename Mul>
inline void forwardBlocks16(const Mul& mul, __m512i* x, const Twiddles<Mul>& tw, std::size_t n, std::size_t c,
                            __m512i twoQ)
{
  for (std::size_t k = 0; k < K; ++k) {
    forwardButterfly(mul, x[2 * k], x[2 * k + 1], tw.at(n / 16 + c + k), twoQ);
  }
  // Span 4: values 0-3 and 8-11 against 4-7 and 12-15.
  for (std::size_t k = 0; k < K; ++k) {
    __m512i a = _mm512_shuffle_i64x2(x[2 * k], x[2 * k + 1], 0x44);
    __m512i b = _mm512_shuffle_i64x2(x[2 * k], x[2 * k + 1], 0xee);
    forwardButterfly(mul, a, b, tw.pair(n / 8 + 2 * (c + k)), twoQ);
    x[2 * k] = a;
    x[2 * k + 1] = b;
  }
  // Span 2: values 0, 1, 4, 5, 8, 9, 12, 13 against 2, 3, 6, 7, 10, 11, 14, 15.
  for (std::size_t k = 0; k < K; ++k) {
    __m512i e = _mm512_permutex2var_epi64(x[2 * k], indices(0, 1, 8, 9, 4, 5, 12, 13), x[2 * k + 1]);
    __m512i f = _mm512_permutex2var_epi64(x[2 * k], indices(2, 3, 10, 11, 6, 7, 14, 15), x[2 * k + 1]);
    forwardButterfly(mul, e, f, tw.quad(n / 4 + 4 * (c + k)), twoQ);
    x[2 * k] = e;
    x[2 * k + 1] = f;
  }
  // Span 1: even values against odd ones; then back to natural order.
  for (std::size_t k = 0; k < K; ++k) {
    __m512i g = _mm512_unpacklo_epi64(x[2 * k], x[2 * k + 1]);
    __m512i h = _mm512_unpackhi_epi64(x[2 * k], x[2 * k + 1]);
    forwardButterfly(mul, g, h, tw.row(n / 2 + 8 * (c + k)), twoQ);
    x[2 * k] = _mm512_permutex2var_epi64(g, indices(0, 8, 1, 9, 2, 10, 3, 11), h);
    x[2 * k + 1] = _mm512_permutex2var_epi64(g, indices(4, 12, 5, 13, 6, 14, 7, 15), h);
  }
}

// One stage of m groups of span gap >= 8, from src to a.
template <typename Mul, typename In>
inline void forwardRadix2(const Mul& mul, const std::uint64_t* src, std::uint64_t* a, std::size_t m, std::size_t gap,
                          const Twiddles<Mul>& tw, __m512i twoQ, const In& in)
{
  for (std::size_t i = 0; i < m; ++i) {
    const typename Mul::Twiddle w = tw.at(m + i);
    const std::size_t base = 2 * i * gap;
    for (std::size_t j = base; j < base + gap; j += 8) {
      __m512i x = in(load(src + j));
      __m512i y = in(load(src + j + gap));
      forwardButterfly(mul, x, y, w, twoQ);
      store(a + j, x);
      store(a + j + gap, y);
    }
  }
}

// The stages (m groups, span gap) and (2m groups, span gap / 2 >= 8) in one pass, from src to a.
template <typename Mul, typename In>
inline void forwardRadix4(const Mul& mul, const std::uint64_t* src, std::uint64_t* a, std::size_t m, std::size_t gap,
                          const Twiddles<Mul>& tw, __m512i twoQ, const In& in)
{
  const std::size_t half = gap / 2;
  for (std::size_t i = 0; i < m; ++i) {
    const typename Mul::Twiddle w1 = tw.at(m + i);
    const typename Mul::Twiddle w2 = tw.at(2 * m + 2 * i);
    const typename Mul::Twiddle w3 = tw.at(2 * m + 2 * i + 1);
    const std::size_t base = 2 * i * gap;
    for (std::size_t j = base; j < base + half; j += 8) {
      __m512i x0 = in(load(src + j));
      __m512i x1 = in(load(src + j + half));
      __m512i x2 = in(load(src + j + gap));
      __m512i x3 = in(load(src + j + gap + half));
      forwardButterfly(mul, x0, x2, w1, twoQ);
      forwardButterfly(mul, x1, x3, w1, twoQ);
      forwardButterfly(mul, x0, x1, w2, twoQ);
      forwardButterfly(mul, x2, x3, w3, twoQ);
      store(a + j, x0);
      store(a + j + half, x1);
      store(a + j + gap, x2);
      store(a + j + gap + half, x3);
    }
  }
}

// The stages of span 16 down to 1 on Blocks blocks of 32 values, starting at block b.
template <std::size_t Blocks, typename Mul, typename In, typename Out>
inline void forwardTailBlocks(const Mul& mul, const std::uint64_t* src, std::size_t n, std::size_t b,
                              const Twiddles<Mul>& tw, __m512i twoQ, const In& in, const Out& out)
{
  __m512i x[4 * Blocks];
  for (std::size_t v = 0; v < 4 * Blocks; ++v) {
    x[v] = in(load(src + 32 * b + 8 * v));
  }
  for (std::size_t k = 0; k < Blocks; ++k) {
    const typename Mul::Twiddle w = tw.at(n / 32 + b + k);
    forwardButterfly(mul, x[4 * k], x[4 * k + 2], w, twoQ);
    forwardButterfly(mul, x[4 * k + 1], x[4 * k + 3], w, twoQ);
  }
  forwardBlocks16<2 * Blocks>(mul, x, tw, n, 2 * b, twoQ);
  for (std::size_t v = 0; v < 4 * Blocks; ++v) {
    out(32 * b + 8 * v, x[v]);
  }
}

// The stages of span 16 down to 1 on blocks of 32 values (n >= 32), from src to the output map.
template <typename Mul, typename In, typename Out>
inline void forwardTail(const Mul& mul, const std::uint64_t* src, std::size_t n, const Twiddles<Mul>& tw, __m512i twoQ,
                        const In& in, const Out& out)
{
  if (n == 32) {
    forwardTailBlocks<1>(mul, src, n, 0, tw, twoQ, in, out);
    return;
  }
  for (std::size_t b = 0; b < n / 32; b += 2) {
    forwardTailBlocks<2>(mul, src, n, b, tw, twoQ, in, out);
  }
}

// Forward transform of n >= 16 values in [0, 4q) (after the input map) from input to the output
// map; a is the working buffer of n words (may be input).
template <typename Mul, typename In, typename Out>
inline void forwardTransform(const Mul& mul, const std::uint64_t* input, std::uint64_t* a, const NttTables& tables,
                             const In& in, const Out& out)
{
  const std::size_t n = tables.n();
  const __m512i twoQ = broadcast(2 * tables.modulus().value());
  const Twiddles<Mul> tw{mul, tables.rootPowers().data(), tables.rootPowersShoup().data()};
  if (n == 16) {
    __m512i x[2] = {in(load(input)), in(load(input + 8))};
    forwardBlocks16<1>(mul, x, tw, n, 0, twoQ);
    out(0, x[0]);
    out(8, x[1]);
    return;
  }
  // The stages of span n/2 down to 32: the first pass reads input, the others work in place.
  std::size_t m = 1;
  std::size_t gap = n / 2;
  bool first = true;
  const bool oddCount = (tables.logN() - 5) % 2 == 1;
  while (gap >= 32) {
    const bool radix4 = Mul::PAIRED_STAGES && gap >= 64 && !(first && oddCount);
    if (radix4) {
      if (first) {
        forwardRadix4(mul, input, a, m, gap, tw, twoQ, in);
      } else {
        forwardRadix4(mul, a, a, m, gap, tw, twoQ, CopyInput{});
      }
    } else if (first) {
      forwardRadix2(mul, input, a, m, gap, tw, twoQ, in);
    } else {
      forwardRadix2(mul, a, a, m, gap, tw, twoQ, CopyInput{});
    }
    first = false;
    m <<= radix4 ? 2 : 1;
    gap >>= radix4 ? 2 : 1;
  }
  if (first) {
    forwardTail(mul, input, n, tw, twoQ, in, out);
  } else {
    forwardTail(mul, a, n, tw, twoQ, CopyInput{}, out);
  }
}

// ---- Inverse transform (Gentleman-Sande, bit-reversed order in, natural order out) ----

// The stages of span 1, 2, 4 (and 8 when span8) on K blocks of 16 values, blocks c … c + K - 1,
// laid out as for forwardBlocks16, stage by stage over the blocks.
template <std::size_t K, typename Mul>
inline void inverseBlocks16(const Mul& mul, __m512i* x, const Twiddles<Mul>& tw, std::size_t n, std::size_t c,
                            __m512i twoQ, bool span8)
{
  // Span 1: even values against odd ones.
  for (std::size_t k = 0; k < K; ++k) {
    __m512i g = _mm512_permutex2var_epi64(x[2 * k], indices(0, 2, 4, 6, 8, 10, 12, 14), x[2 * k + 1]);
    __m512i h = _mm512_permutex2var_epi64(x[2 * k], indices(1, 3, 5, 7, 9, 11, 13, 15), x[2 * k + 1]);
    inverseButterfly(mul, g, h, tw.row(n / 2 + 8 * (c + k)), twoQ);
    x[2 * k] = g;
    x[2 * k + 1] = h;
  }
  // Span 2: values 0, 1, 4, 5, 8, 9, 12, 13 against 2, 3, 6, 7, 10, 11, 14, 15.
  for (std::size_t k = 0; k < K; ++k) {
    __m512i e = _mm512_unpacklo_epi64(x[2 * k], x[2 * k + 1]);
    __m512i f = _mm512_unpackhi_epi64(x[2 * k], x[2 * k + 1]);
    inverseButterfly(mul, e, f, tw.quad(n / 4 + 4 * (c + k)), twoQ);
    x[2 * k] = e;
    x[2 * k + 1] = f;
  }
  // Span 4: values 0-3 and 8-11 against 4-7 and 12-15; then back to natural order.
  for (std::size_t k = 0; k < K; ++k) {
    __m512i a = _mm512_permutex2var_epi64(x[2 * k], indices(0, 1, 8, 9, 4, 5, 12, 13), x[2 * k + 1]);
    __m512i b = _mm512_permutex2var_epi64(x[2 * k], indices(2, 3, 10, 11, 6, 7, 14, 15), x[2 * k + 1]);
    inverseButterfly(mul, a, b, tw.pair(n / 8 + 2 * (c + k)), twoQ);
    x[2 * k] = _mm512_shuffle_i64x2(a, b, 0x44);
    x[2 * k + 1] = _mm512_shuffle_i64x2(a, b, 0xee);
  }
  if (span8) {
    for (std::size_t k = 0; k < K; ++k) {
      inverseButterfly(mul, x[2 * k], x[2 * k + 1], tw.at(n / 16 + c + k), twoQ);
    }
  }
}

// The last stage, merged with the scaling by N^-1: (x, y) -> ((x + y) / N, (x - y) psi^-1 / N).
template <typename Mul>
struct LastStage
{
  const Mul& mul;
  typename Mul::Twiddle invN;
  typename Mul::Twiddle invNRoot;
  __m512i twoQ;

  void operator()(__m512i& x, __m512i& y) const
  {
    const __m512i s = _mm512_add_epi64(x, y);
    const __m512i d = _mm512_add_epi64(_mm512_sub_epi64(x, y), twoQ);
    x = mul.mulLazy(s, invN);
    y = mul.mulLazy(d, invNRoot);
  }
};

// The stages of span 16 and below on blocks of 32 values (n >= 64), two blocks at a time, from src
// (through the input map) to a.
template <typename Mul, typename In>
inline void inverseHead(const Mul& mul, const std::uint64_t* src, std::uint64_t* a, std::size_t n,
                        const Twiddles<Mul>& tw, __m512i twoQ, const In& in)
{
  for (std::size_t b = 0; b < n / 32; b += 2) {
    __m512i x[8];
    for (std::size_t v = 0; v < 8; ++v) {
      x[v] = in(load(src + 32 * b + 8 * v));
    }
    inverseBlocks16<4>(mul, x, tw, n, 2 * b, twoQ, true);
    for (std::size_t k = 0; k < 2; ++k) {
      const typename Mul::Twiddle w = tw.at(n / 32 + b + k);
      inverseButterfly(mul, x[4 * k], x[4 * k + 2], w, twoQ);
      inverseButterfly(mul, x[4 * k + 1], x[4 * k + 3], w, twoQ);
    }
    for (std::size_t v = 0; v < 8; ++v) {
      store(a + 32 * b + 8 * v, x[v]);
    }
  }
}

// The stage of span gap >= 8, in place.
template <typename Mul>
inline void inverseRadix2(const Mul& mul, std::uint64_t* a, std::size_t n, std::size_t gap, const Twiddles<Mul>& tw,
                          __m512i twoQ)
{
  const std::size_t m = n / (2 * gap);
  for (std::size_t i = 0; i < m; ++i) {
    const typename Mul::Twiddle w = tw.at(m + i);
    const std::size_t base = 2 * i * gap;
    for (std::size_t j = base; j < base + gap; j += 8) {
      __m512i x = load(a + j);
      __m512i y = load(a + j + gap);
      inverseButterfly(mul, x, y, w, twoQ);
      store(a + j, x);
      store(a + j + gap, y);
    }
  }
}

// The stages of span gap >= 32 and 2 gap in one pass, in place.
template <typename Mul>
inline void inverseRadix4(const Mul& mul, std::uint64_t* a, std::size_t n, std::size_t gap, const Twiddles<Mul>& tw,
                          __m512i twoQ)
{
  const std::size_t m = n / (2 * gap); // groups of the first of the two stages
  for (std::size_t i = 0; i < m / 2; ++i) {
    const typename Mul::Twiddle w1 = tw.at(m + 2 * i);
    const typename Mul::Twiddle w2 = tw.at(m + 2 * i + 1);
    const typename Mul::Twiddle w3 = tw.at(m / 2 + i);
    const std::size_t base = 4 * i * gap;
    for (std::size_t j = base; j < base + gap; j += 8) {
      __m512i x0 = load(a + j);
      __m512i x1 = load(a + j + gap);
      __m512i x2 = load(a + j + 2 * gap);
      __m512i x3 = load(a + j + 3 * gap);
      inverseButterfly(mul, x0, x1, w1, twoQ);
      inverseButterfly(mul, x2, x3, w2, twoQ);
      inverseButterfly(mul, x0, x2, w3, twoQ);
      inverseButterfly(mul, x1, x3, w3, twoQ);
      store(a + j, x0);
      store(a + j + gap, x1);
      store(a + j + 2 * gap, x2);
      store(a + j + 3 * gap, x3);
    }
  }
}

// Inverse transform of n >= 16 values in [0, 2q) (after the input map) from input to the output
// map; a is the working buffer of n words (may be input).
template <typename Mul, typename In, typename Out>
inline void inverseTransform(const Mul& mul, const std::uint64_t* input, std::uint64_t* a, const NttTables& tables,
                             const In& in, const Out& out)
{
  const std::size_t n = tables.n();
  const __m512i twoQ = broadcast(2 * tables.modulus().value());
  const Twiddles<Mul> tw{mul, tables.invRootPowers().data(), tables.invRootPowersShoup().data()};
  const LastStage<Mul> last{
      mul, mul.twiddle(broadcast(tables.invDegree().value), broadcast(tables.invDegree().quotient)),
      mul.twiddle(broadcast(tables.invDegreeRoot().value), broadcast(tables.invDegreeRoot().quotient)), twoQ};
  if (n <= 32) {
    // One pass: blocks of 16, then the last stage (span n / 2).
    __m512i x[4];
    for (std::size_t v = 0; v < n / 8; ++v) {
      x[v] = in(load(input + 8 * v));
    }
    if (n == 32) {
      inverseBlocks16<2>(mul, x, tw, n, 0, twoQ, true);
    } else {
      inverseBlocks16<1>(mul, x, tw, n, 0, twoQ, false);
    }
    const std::size_t h = n / 16; // vectors per half
    for (std::size_t v = 0; v < h; ++v) {
      last(x[v], x[v + h]);
    }
    for (std::size_t v = 0; v < n / 8; ++v) {
      out(8 * v, x[v]);
    }
    return;
  }
  inverseHead(mul, input, a, n, tw, twoQ, in);
  // The stages of span 32 up to n / 4, two at a time with paired stages; when their count is odd
  // the last pair is (n / 4, n / 2) with the scaling, else the last stage runs alone.
  const bool pairLast = Mul::PAIRED_STAGES && (tables.logN() - 6) % 2 == 1;
  for (std::size_t gap = 32; gap < (pairLast ? n / 4 : n / 2);) {
    if constexpr (Mul::PAIRED_STAGES) {
      inverseRadix4(mul, a, n, gap, tw, twoQ);
      gap <<= 2;
    } else {
      inverseRadix2(mul, a, n, gap, tw, twoQ);
      gap <<= 1;
    }
  }
  if (pairLast) {
    const std::size_t quarter = n / 4;
    const typename Mul::Twiddle w1 = tw.at(2);
    const typename Mul::Twiddle w2 = tw.at(3);
    for (std::size_t j = 0; j < quarter; j += 8) {
      __m512i x0 = load(a + j);
      __m512i x1 = load(a + j + quarter);
      __m512i x2 = load(a + j + 2 * quarter);
      __m512i x3 = load(a + j + 3 * quarter);
      inverseButterfly(mul, x0, x1, w1, twoQ);
      inverseButterfly(mul, x2, x3, w2, twoQ);
      last(x0, x2);
      last(x1, x3);
      out(j, x0);
      out(j + quarter, x1);
      out(j + 2 * quarter, x2);
      out(j + 3 * quarter, x3);
    }
  } else {
    const std::size_t half = n / 2;
    for (std::size_t j = 0; j < half; j += 8) {
      __m512i x = load(a + j);
      __m512i y = load(a + j + half);
      last(x, y);
      out(j, x);
      out(j + half, y);
    }
  }
}

// ---- Element-wise steps fused into the first and last passes ----

// Reduces words below a bound modulo q lazily: to [0, 2q), or fully where the bound is large.
struct BoundedReduction
{
  enum class Kind
  {
    NONE,  // bound <= 2q: the words themselves
    HALVE, // bound <= 4q: minus 2q where at least 2q
    FULL   // Barrett reduction of 64-bit words
  };

  Kind kind;
  __m512i q;
  __m512i twoQ;
  __m512i ratioHigh; // floor(2^64 / q)

  static BoundedReduction make(std::uint64_t bound, const Modulus& q)
  {
    const Kind kind = bound <= 2 * q.value() ? Kind::NONE : bound <= 4 * q.value() ? Kind::HALVE : Kind::FULL;
    return {kind, broadcast(q.value()), broadcast(2 * q.value()), broadcast(q.barrettRatio()[1])};
  }

  __m512i operator()(__m512i x) const
  {
    switch (kind) {
    case Kind::HALVE: return reduceOnce(x, twoQ);
    case Kind::FULL: return reduce64(x, q, ratioHigh);
    case Kind::NONE: break;
    }
    return x;
  }
};

// The centred lift to q of words below `from` (residues modulo another prime), congruent to
// kernels::liftCentred (x when x <= from / 2, else x - from), in [0, 3q).
struct LiftCentredInput
{
  BoundedReduction reduction; // of words below from
  __m512i half;               // from / 2
  __m512i minusFrom;          // -from mod q, or q

  __m512i operator()(__m512i x) const
  {
    const __m512i r = reduction(x);
    return _mm512_mask_add_epi64(r, _mm512_cmpgt_epu64_mask(x, half), r, minusFrom);
  }
};

// Words congruent to ([x]_q - h) mod q, in [0, 3q), for words x below a bound (as
// kernels::shiftedResidues up to multiples of q).
struct ShiftedInput
{
  BoundedReduction reduction; // of words below the bound
  __m512i shift;              // q - h

  __m512i operator()(__m512i x) const { return _mm512_add_epi64(reduction(x), shift); }
};

// The last step of a division by a prime P: output = (c - r) · P^-1 (+ addend) mod q for the
// transformed r in [0, 4q).
template <typename Mul>
struct DivideOutput
{
  const Mul& mul;
  typename Mul::Twiddle invP;
  __m512i q;
  const std::uint64_t* dividend;
  const std::uint64_t* addend;
  std::uint64_t* output;

  void operator()(std::size_t offset, __m512i r) const
  {
    const __m512i twoQ = _mm512_add_epi64(q, q);
    // c + 2q - r in (0, 3q) once r is below 2q.
    const __m512i d = _mm512_sub_epi64(_mm512_add_epi64(load(dividend + offset), twoQ), reduceOnce(r, twoQ));
    __m512i v = reduceOnce(mul.mulLazy(d, invP), q);
    if (addend != nullptr) {
      v = reduceOnce(_mm512_add_epi64(v, load(addend + offset)), q);
    }
    store(output + offset, v);
  }
};

// values = (v mod q) + addend mod q for the inverse transform's outputs v in [0, 2q).
struct AddOutput
{
  std::uint64_t* values;
  __m512i q;
  __m512i addend;

  void operator()(std::size_t offset, __m512i v) const
  {
    store(values + offset, reduceOnce(_mm512_add_epi64(reduceOnce(v, q), addend), q));
  }
};

// ---- The kernels of NttSimd.h, for one multiplier ----

template <typename Mul>
inline void forwardNtt(const Mul& mul, const std::uint64_t* input, std::uint64_t* values, const NttTables& tables,
                       bool reduce)
{
  forwardTransform(mul, input, values, tables, CopyInput{},
                   StoreOutput<4>{values, broadcast(tables.modulus().value()), reduce});
}

template <typename Mul>
inline void inverseNtt(const Mul& mul, const std::uint64_t* input, std::uint64_t* values, const NttTables& tables,
                       bool reduce)
{
  inverseTransform(mul, input, values, tables, CopyInput{},
                   StoreOutput<2>{values, broadcast(tables.modulus().value()), reduce});
}

template <typename Mul>
inline void inverseNttAdd(const Mul& mul, const std::uint64_t* input, std::uint64_t* values, std::uint64_t addend,
                          const NttTables& tables)
{
  inverseTransform(mul, input, values, tables, CopyInput{},
                   AddOutput{values, broadcast(tables.modulus().value()), broadcast(addend)});
}

template <typename Mul>
inline void forwardNttLiftCentred(const Mul& mul, const std::uint64_t* input, std::uint64_t* values, std::uint64_t from,
                                  const NttTables& tables)
{
  const Modulus& q = tables.modulus();
  const LiftCentredInput lift{BoundedReduction::make(from, q), broadcast(from >> 1),
                              broadcast(q.value() - barrettReduce64(from, q))};
  forwardTransform(mul, input, values, tables, lift, StoreOutput<4>{values, broadcast(q.value()), false});
}

template <typename Mul>
inline void divideByPrimeNtt(const Mul& mul, const kernels::PrimeDivision& d, const NttTables& tables)
{
  const Modulus& q = tables.modulus();
  const ShiftedInput shifted{BoundedReduction::make(d.bound, q), broadcast(q.value() - d.halfMod)};
  const DivideOutput<Mul> divide{mul,
                                 mul.twiddle(broadcast(d.invP.value), broadcast(d.invP.quotient)),
                                 broadcast(q.value()),
                                 d.dividend,
                                 d.addend,
                                 d.output};
  forwardTransform(mul, d.remainder, d.work, tables, shifted, divide);
}

} // namespace
} // namespace orvane::ckks::simd
