// AVX-512 dyadic kernels: eight residues per vector, full 64x64-bit products assembled from
// 32-bit partial products, then the Barrett reduction of ProductReducer; for primes below 2^50
// the products take the 52-bit multiply-add instructions (IFMA) instead.

// GCC 12 reports its own _mm512_undefined_* placeholders as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "ckks/RnsKernelsSimd.h"

#include <immintrin.h>

#define ORVANE_AVX512 __attribute__((target("avx512f,avx512dq")))
#define ORVANE_AVX512_IFMA __attribute__((target("avx512f,avx512dq,avx512ifma")))

namespace orvane::ckks::simd {

namespace {

// The 128-bit product of two vectors of 64-bit lanes.
struct Wide
{
  __m512i lo;
  __m512i hi;
};

ORVANE_AVX512 inline Wide mulWide(__m512i a, __m512i b)
{
  const __m512i mask = _mm512_set1_epi64(0xffffffff);
  const __m512i aHigh = _mm512_srli_epi64(a, 32);
  const __m512i bHigh = _mm512_srli_epi64(b, 32);
  const __m512i ll = _mm512_mul_epu32(a, b);
  const __m512i lh = _mm512_mul_epu32(a, bHigh);
  const __m512i hl = _mm512_mul_epu32(aHigh, b);
  const __m512i hh = _mm512_mul_epu32(aHigh, bHigh);
  const __m512i t = _mm512_add_epi64(hl, _mm512_srli_epi64(ll, 32)); // below 2^64
  const __m512i u = _mm512_add_epi64(lh, _mm512_and_si512(t, mask)); // below 2^64
  const __m512i hi = _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(t, 32)), _mm512_srli_epi64(u, 32));
  const __m512i lo = _mm512_or_si512(_mm512_slli_epi64(u, 32), _mm512_and_si512(ll, mask));
  return {lo, hi};
}

// x + c for a 64-bit c, carrying into the high word.
ORVANE_AVX512 inline Wide addWide(Wide x, __m512i c)
{
  const __m512i lo = _mm512_add_epi64(x.lo, c);
  const __mmask8 carry = _mm512_cmplt_epu64_mask(lo, c);
  return {lo, _mm512_mask_add_epi64(x.hi, carry, x.hi, _mm512_set1_epi64(1))};
}

// Reduction constants of one prime, broadcast.
struct Reducer
{
  __m512i q;
  __m512i mu;
  __m128i shiftIn;   // b - 1
  __m128i shiftInC;  // 64 - (b - 1)
  __m128i shiftOut;  // b + 1
  __m128i shiftOutC; // 64 - (b + 1)
};

ORVANE_AVX512 inline Reducer makeReducer(const ProductReducer& r)
{
  return {_mm512_set1_epi64(static_cast<long long>(r.q)),
          _mm512_set1_epi64(static_cast<long long>(r.mu)),
          _mm_cvtsi64_si128(r.shift),
          _mm_cvtsi64_si128(64 - r.shift),
          _mm_cvtsi64_si128(r.shift + 2),
          _mm_cvtsi64_si128(62 - r.shift)};
}

// x mod q for x < 2^(2b), exactly as ProductReducer::reduce.
ORVANE_AVX512 inline __m512i reduce(Wide x, const Reducer& r)
{
  const __m512i high = _mm512_or_si512(_mm512_sll_epi64(x.hi, r.shiftInC), _mm512_srl_epi64(x.lo, r.shiftIn));
  const Wide p = mulWide(high, r.mu);
  const __m512i t = _mm512_or_si512(_mm512_sll_epi64(p.hi, r.shiftOutC), _mm512_srl_epi64(p.lo, r.shiftOut));
  __m512i v = _mm512_sub_epi64(x.lo, _mm512_mullo_epi64(t, r.q));
  v = _mm512_min_epu64(v, _mm512_sub_epi64(v, r.q));
  return _mm512_min_epu64(v, _mm512_sub_epi64(v, r.q));
}

// x - q when x >= q, for x < 2q.
ORVANE_AVX512 inline __m512i reduceOnce(__m512i x, __m512i q) { return _mm512_min_epu64(x, _mm512_sub_epi64(x, q)); }

// x + 1 in the lanes of mask.
ORVANE_AVX512 inline __m512i addCarry(__m512i x, __mmask8 mask)
{
  return _mm512_mask_add_epi64(x, mask, x, _mm512_set1_epi64(1));
}

// x mod q for any 64-bit x: Barrett with floor(2^64 / q), exactly as barrettReduce64.
ORVANE_AVX512 inline __m512i reduce64(__m512i x, __m512i q, __m512i ratioHigh)
{
  const __m512i r = _mm512_sub_epi64(x, _mm512_mullo_epi64(mulWide(x, ratioHigh).hi, q));
  return reduceOnce(r, q);
}

// x mod q for a 128-bit x, exactly as barrettReduce128: the quotient floor(x · R / 2^128) with
// R = floor(2^128 / q) = (ratioHigh, ratioLow) is computed exactly and is at most one short.
ORVANE_AVX512 inline __m512i reduce128(Wide x, __m512i q, __m512i ratioLow, __m512i ratioHigh)
{
  const __m512i a = mulWide(x.lo, ratioLow).hi;
  const Wide b = mulWide(x.lo, ratioHigh);
  const Wide c = mulWide(x.hi, ratioLow);
  const __m512i d = _mm512_mullo_epi64(x.hi, ratioHigh);
  const __m512i s1 = _mm512_add_epi64(a, b.lo);
  const __mmask8 c1 = _mm512_cmplt_epu64_mask(s1, b.lo);
  const __m512i s2 = _mm512_add_epi64(s1, c.lo);
  const __mmask8 c2 = _mm512_cmplt_epu64_mask(s2, c.lo);
  const __m512i quotient = addCarry(addCarry(_mm512_add_epi64(_mm512_add_epi64(d, b.hi), c.hi), c1), c2);
  const __m512i r = _mm512_sub_epi64(x.lo, _mm512_mullo_epi64(quotient, q));
  return reduceOnce(r, q);
}

// x + y for 128-bit values.
ORVANE_AVX512 inline Wide addWide(Wide x, Wide y)
{
  const __m512i lo = _mm512_add_epi64(x.lo, y.lo);
  const __mmask8 carry = _mm512_cmplt_epu64_mask(lo, y.lo);
  return {lo, addCarry(_mm512_add_epi64(x.hi, y.hi), carry)};
}

ORVANE_AVX512 inline __m512i load(const std::uint64_t* p) { return _mm512_loadu_si512(p); }

ORVANE_AVX512 inline void store(std::uint64_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// Products modulo q < 2^50 (b = bits of q <= 50) with the 52-bit multiply-add instructions. A
// value V below 2^(b + 51), such as a product or a sum of two products of residues, is reduced
// from its low 52 bits (as a sum of low words) and x = floor(V / 2^(b-1)) or one less: for a
// product y · z, x is the high word of the 52-bit product (2y) · (z · 2^(52-b)). The Barrett
// quotient t = floor(x · floor(2^(51+b) / q) / 2^52) is at most three short of floor(V / q), so
// V - t q, computed modulo 2^52, lies in [0, 4q).
struct Reducer52
{
  __m512i q;
  __m512i twoQ;
  __m512i negQ;  // 2^52 - q
  __m512i mask;  // 2^52 - 1
  __m512i ratio; // floor(2^(51+b) / q)
  __m128i up;    // 52 - b
  __m128i down;  // b - 1
};

ORVANE_AVX512_IFMA inline Reducer52 makeReducer52(const ProductReducer& r)
{
  constexpr std::uint64_t twoTo52 = std::uint64_t{1} << 52;
  return {_mm512_set1_epi64(static_cast<long long>(r.q)),
          _mm512_set1_epi64(static_cast<long long>(2 * r.q)),
          _mm512_set1_epi64(static_cast<long long>(twoTo52 - r.q)),
          _mm512_set1_epi64(static_cast<long long>(twoTo52 - 1)),
          _mm512_set1_epi64(static_cast<long long>(r.ratio52)),
          _mm_cvtsi64_si128(51 - r.shift),
          _mm_cvtsi64_si128(r.shift)};
}

// z · 2^(52-b), the second factor of the high products with z.
ORVANE_AVX512_IFMA inline __m512i raised(__m512i z, const Reducer52& r) { return _mm512_sll_epi64(z, r.up); }

// The low 52 bits of y · z added to acc.
ORVANE_AVX512_IFMA inline __m512i mulLow(__m512i acc, __m512i y, __m512i z) { return _mm512_madd52lo_epu64(acc, y, z); }

// floor(y · z / 2^(b-1)) added to acc, for y2 = 2y and zUp = raised(z).
ORVANE_AVX512_IFMA inline __m512i mulHighShifted(__m512i acc, __m512i y2, __m512i zUp)
{
  return _mm512_madd52hi_epu64(acc, y2, zUp);
}

// V mod q from its low word `low` (V mod 2^52 plus multiples of 2^52) and x (see Reducer52).
ORVANE_AVX512_IFMA inline __m512i reduce52(__m512i low, __m512i x, const Reducer52& r)
{
  const __m512i t = _mm512_madd52hi_epu64(_mm512_setzero_si512(), x, r.ratio);
  const __m512i v = _mm512_and_si512(_mm512_madd52lo_epu64(low, t, r.negQ), r.mask);
  return reduceOnce(reduceOnce(v, r.twoQ), r.q);
}

// x mod q in [0, 4q) for words x below 2^(b + 51): the step of reduce52 with x's own low word.
ORVANE_AVX512_IFMA inline __m512i reduceWord52(__m512i x, const Reducer52& r, unsigned shift)
{
  const __m512i t = _mm512_madd52hi_epu64(_mm512_setzero_si512(), _mm512_srli_epi64(x, shift), r.ratio);
  return _mm512_and_si512(_mm512_madd52lo_epu64(x, t, r.negQ), r.mask);
}

// (hi · 2^52 + lo) mod q for lo, hi below 2^(b + 51), with factor = 2^52 mod q and its 52-bit
// Shoup quotient.
ORVANE_AVX512_IFMA inline __m512i reduceSplitSum(__m512i lo, __m512i hi, const Reducer52& r, unsigned shift,
                                                 __m512i factor, __m512i factorQuotient)
{
  const __m512i zero = _mm512_setzero_si512();
  const __m512i h = reduceWord52(hi, r, shift); // [0, 4q)
  // h · 2^52 mod q in [0, 2q).
  const __m512i estimate = _mm512_madd52hi_epu64(zero, h, factorQuotient);
  const __m512i product =
      _mm512_and_si512(_mm512_madd52lo_epu64(_mm512_madd52lo_epu64(zero, h, factor), estimate, r.negQ), r.mask);
  const __m512i sum = _mm512_add_epi64(product, reduceWord52(lo, r, shift)); // [0, 6q)
  return reduceOnce(reduceOnce(reduceOnce(sum, _mm512_add_epi64(r.twoQ, r.twoQ)), r.twoQ), r.q);
}

} // namespace

ORVANE_AVX512 void addPolyAvx512(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t n,
                                 std::uint64_t q) noexcept
{
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i s = _mm512_add_epi64(load(a + t), load(b + t));
    store(out + t, _mm512_min_epu64(s, _mm512_sub_epi64(s, vq)));
  }
}

ORVANE_AVX512 void subPolyAvx512(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t n,
                                 std::uint64_t q) noexcept
{
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i d = _mm512_sub_epi64(load(a + t), load(b + t));
    store(out + t, _mm512_min_epu64(d, _mm512_add_epi64(d, vq)));
  }
}

ORVANE_AVX512 void negatePolyAvx512(const std::uint64_t* a, std::uint64_t* out, std::size_t n, std::uint64_t q) noexcept
{
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i x = load(a + t);
    const __mmask8 nonZero = _mm512_cmpneq_epu64_mask(x, zero);
    store(out + t, _mm512_maskz_sub_epi64(nonZero, vq, x));
  }
}

ORVANE_AVX512 void mulPolyAvx512(const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c,
                                 std::uint64_t* out, std::size_t n, const ProductReducer& q) noexcept
{
  const Reducer r = makeReducer(q);
  for (std::size_t t = 0; t < n; t += 8) {
    Wide x = mulWide(load(a + t), load(b + t));
    if (c != nullptr) {
      x = addWide(x, load(c + t));
    }
    store(out + t, reduce(x, r));
  }
}

ORVANE_AVX512 void mulPolyManyAvx512(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out,
                                     std::size_t count, std::size_t stride, std::size_t n,
                                     const ProductReducer& q) noexcept
{
  const Reducer r = makeReducer(q);
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i y = load(b + t);
    for (std::size_t c = 0; c < count; ++c) {
      store(out + c * stride + t, reduce(mulWide(load(a + c * stride + t), y), r));
    }
  }
}

ORVANE_AVX512 void tensorPolyAvx512(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0,
                                    const std::uint64_t* b1, std::uint64_t* d0, std::uint64_t* d1, std::uint64_t* d2,
                                    std::size_t n, const ProductReducer& q) noexcept
{
  const Reducer r = makeReducer(q);
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i x0 = load(a0 + t);
    const __m512i x1 = load(a1 + t);
    const __m512i y0 = load(b0 + t);
    const __m512i y1 = load(b1 + t);
    const __m512i cross = reduce(mulWide(x0, y1), r);
    store(d0 + t, reduce(mulWide(x0, y0), r));
    store(d1 + t, reduce(addWide(mulWide(x1, y0), cross), r));
    store(d2 + t, reduce(mulWide(x1, y1), r));
  }
}

ORVANE_AVX512 void squarePolyAvx512(const std::uint64_t* a0, const std::uint64_t* a1, std::uint64_t* d0,
                                    std::uint64_t* d1, std::uint64_t* d2, std::size_t n,
                                    const ProductReducer& q) noexcept
{
  const Reducer r = makeReducer(q);
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i x0 = load(a0 + t);
    const __m512i x1 = load(a1 + t);
    const __m512i cross = reduce(mulWide(x0, x1), r);
    const __m512i doubled = _mm512_add_epi64(cross, cross);
    store(d0 + t, reduce(mulWide(x0, x0), r));
    store(d1 + t, _mm512_min_epu64(doubled, _mm512_sub_epi64(doubled, r.q)));
    store(d2 + t, reduce(mulWide(x1, x1), r));
  }
}

ORVANE_AVX512_IFMA void mulPolyAvx512Ifma(const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c,
                                          std::uint64_t* out, std::size_t n, const ProductReducer& q) noexcept
{
  // With an addend c < q: V = a b + c below q^2, and floor(c / 2^(b-1)) joins the high word.
  const Reducer52 r = makeReducer52(q);
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i x = load(a + t);
    const __m512i y = load(b + t);
    __m512i low = zero;
    __m512i high = zero;
    if (c != nullptr) {
      low = load(c + t);
      high = _mm512_srl_epi64(low, r.down);
    }
    low = mulLow(low, x, y);
    high = mulHighShifted(high, _mm512_add_epi64(x, x), raised(y, r));
    store(out + t, reduce52(low, high, r));
  }
}

ORVANE_AVX512_IFMA void mulPolyManyAvx512Ifma(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out,
                                              std::size_t count, std::size_t stride, std::size_t n,
                                              const ProductReducer& q) noexcept
{
  const Reducer52 r = makeReducer52(q);
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i y = load(b + t);
    const __m512i yUp = raised(y, r);
    for (std::size_t c = 0; c < count; ++c) {
      const __m512i x = load(a + c * stride + t);
      const __m512i low = mulLow(zero, x, y);
      const __m512i high = mulHighShifted(zero, _mm512_add_epi64(x, x), yUp);
      store(out + c * stride + t, reduce52(low, high, r));
    }
  }
}

ORVANE_AVX512_IFMA void tensorPolyAvx512Ifma(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0,
                                             const std::uint64_t* b1, std::uint64_t* d0, std::uint64_t* d1,
                                             std::uint64_t* d2, std::size_t n, const ProductReducer& q) noexcept
{
  // The middle term a0 b1 + a1 b0 < 2 q^2 is reduced once: its high word, the sum of two, is
  // at most one short.
  const Reducer52 r = makeReducer52(q);
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i x0 = load(a0 + t);
    const __m512i x1 = load(a1 + t);
    const __m512i y0 = load(b0 + t);
    const __m512i y1 = load(b1 + t);
    const __m512i x0Twice = _mm512_add_epi64(x0, x0);
    const __m512i x1Twice = _mm512_add_epi64(x1, x1);
    const __m512i y0Up = raised(y0, r);
    const __m512i y1Up = raised(y1, r);
    const __m512i low0 = mulLow(zero, x0, y0);
    const __m512i high0 = mulHighShifted(zero, x0Twice, y0Up);
    const __m512i low1 = mulLow(mulLow(zero, x0, y1), x1, y0);
    const __m512i high1 = mulHighShifted(mulHighShifted(zero, x0Twice, y1Up), x1Twice, y0Up);
    const __m512i low2 = mulLow(zero, x1, y1);
    const __m512i high2 = mulHighShifted(zero, x1Twice, y1Up);
    store(d0 + t, reduce52(low0, high0, r));
    store(d1 + t, reduce52(low1, high1, r));
    store(d2 + t, reduce52(low2, high2, r));
  }
}

ORVANE_AVX512_IFMA void squarePolyAvx512Ifma(const std::uint64_t* a0, const std::uint64_t* a1, std::uint64_t* d0,
                                             std::uint64_t* d1, std::uint64_t* d2, std::size_t n,
                                             const ProductReducer& q) noexcept
{
  // The middle term 2 a0 a1 < 2 q^2 as the product of 2 a0 and a1 (4 a0 < 2^52 in the high word).
  const Reducer52 r = makeReducer52(q);
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i x0 = load(a0 + t);
    const __m512i x1 = load(a1 + t);
    const __m512i x0Twice = _mm512_add_epi64(x0, x0);
    const __m512i x1Twice = _mm512_add_epi64(x1, x1);
    const __m512i x0Up = raised(x0, r);
    const __m512i x1Up = raised(x1, r);
    const __m512i low0 = mulLow(zero, x0, x0);
    const __m512i high0 = mulHighShifted(zero, x0Twice, x0Up);
    const __m512i low1 = mulLow(zero, x0Twice, x1);
    const __m512i high1 = mulHighShifted(zero, _mm512_add_epi64(x0Twice, x0Twice), x1Up);
    const __m512i low2 = mulLow(zero, x1, x1);
    const __m512i high2 = mulHighShifted(zero, x1Twice, x1Up);
    store(d0 + t, reduce52(low0, high0, r));
    store(d1 + t, reduce52(low1, high1, r));
    store(d2 + t, reduce52(low2, high2, r));
  }
}

ORVANE_AVX512 void liftCentredAvx512(const std::uint64_t* a, std::uint64_t* out, std::size_t n, std::uint64_t from,
                                     const Modulus& q) noexcept
{
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q.value()));
  const __m512i ratioHigh = _mm512_set1_epi64(static_cast<long long>(q.barrettRatio()[1]));
  const __m512i half = _mm512_set1_epi64(static_cast<long long>(from >> 1));
  const __m512i minusFrom = _mm512_set1_epi64(static_cast<long long>(q.value() - barrettReduce64(from, q)));
  const bool reduceFirst = from > q.value();
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i x = load(a + t);
    const __m512i r = reduceFirst ? reduce64(x, vq, ratioHigh) : x;
    const __mmask8 negative = _mm512_cmpgt_epu64_mask(x, half);
    store(out + t, reduceOnce(_mm512_mask_add_epi64(r, negative, r, minusFrom), vq));
  }
}

ORVANE_AVX512 void dotProductPairAvx512(const std::uint64_t* const* digits, const std::uint64_t* const* key0,
                                        const std::uint64_t* const* key1, std::size_t count, std::uint64_t* out0,
                                        std::uint64_t* out1, std::size_t n, const Modulus& p) noexcept
{
  // Products stay below 2^122 (digit below 4p < 2^62, key below p < 2^60): 32 of them fit the
  // 128-bit sums, which are reduced before more are added.
  constexpr std::size_t LAZY_TERMS = 32;
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(p.value()));
  const __m512i ratioLow = _mm512_set1_epi64(static_cast<long long>(p.barrettRatio()[0]));
  const __m512i ratioHigh = _mm512_set1_epi64(static_cast<long long>(p.barrettRatio()[1]));
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t t = 0; t < n; t += 8) {
    Wide acc0{zero, zero};
    Wide acc1{zero, zero};
    for (std::size_t j = 0; j < count; ++j) {
      if (j != 0 && j % LAZY_TERMS == 0) {
        acc0 = {reduce128(acc0, vq, ratioLow, ratioHigh), zero};
        acc1 = {reduce128(acc1, vq, ratioLow, ratioHigh), zero};
      }
      const __m512i d = load(digits[j] + t);
      acc0 = addWide(acc0, mulWide(d, load(key0[j] + t)));
      acc1 = addWide(acc1, mulWide(d, load(key1[j] + t)));
    }
    store(out0 + t, reduce128(acc0, vq, ratioLow, ratioHigh));
    store(out1 + t, reduce128(acc1, vq, ratioLow, ratioHigh));
  }
}

ORVANE_AVX512_IFMA void dotProductPairAvx512Ifma(const std::uint64_t* const* digits, const std::uint64_t* const* key0,
                                                 const std::uint64_t* const* key1, std::size_t count,
                                                 std::uint64_t* out0, std::uint64_t* out1, std::size_t n,
                                                 const Modulus& p) noexcept
{
  // With p < 2^50 every digit (below 4p) and key residue fits 52 bits: the sum is kept as the sums
  // of the low and high 52-bit halves of the products, lo below count · 2^52 <= 2^58 and hi below
  // count · 2^50 <= 2^56. The result is (hi mod p) · (2^52 mod p) + lo mod p: hi and lo reduced
  // by the Barrett step of Reducer52 (both below 2^(b + 51) for p of at least 8 bits), the
  // product by Shoup multiplication with 2^52 mod p.
  const ProductReducer reducer(p);
  const Reducer52 r = makeReducer52(reducer);
  const auto shift = static_cast<unsigned>(p.bitCount() - 1);
  const std::uint64_t c = static_cast<std::uint64_t>((Uint128{1} << 52) % p.value());
  const __m512i factor = _mm512_set1_epi64(static_cast<long long>(c));
  const __m512i factorQuotient = _mm512_set1_epi64(static_cast<long long>((static_cast<Uint128>(c) << 52) / p.value()));
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t t = 0; t < n; t += 8) {
    __m512i lo0 = zero, hi0 = zero, lo1 = zero, hi1 = zero;
    for (std::size_t j = 0; j < count; ++j) {
      const __m512i d = load(digits[j] + t);
      const __m512i k0 = load(key0[j] + t);
      const __m512i k1 = load(key1[j] + t);
      lo0 = _mm512_madd52lo_epu64(lo0, d, k0);
      hi0 = _mm512_madd52hi_epu64(hi0, d, k0);
      lo1 = _mm512_madd52lo_epu64(lo1, d, k1);
      hi1 = _mm512_madd52hi_epu64(hi1, d, k1);
    }
    store(out0 + t, reduceSplitSum(lo0, hi0, r, shift, factor, factorQuotient));
    store(out1 + t, reduceSplitSum(lo1, hi1, r, shift, factor, factorQuotient));
  }
}

ORVANE_AVX512 void shiftedResiduesAvx512(const std::uint64_t* x, std::uint64_t* out, std::size_t n, std::uint64_t bound,
                                         std::uint64_t h, const Modulus& q) noexcept
{
  const __m512i shift = _mm512_set1_epi64(static_cast<long long>(q.value() - h));
  if (bound <= q.value()) {
    for (std::size_t t = 0; t < n; t += 8) {
      store(out + t, _mm512_add_epi64(load(x + t), shift));
    }
    return;
  }
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q.value()));
  const __m512i ratioHigh = _mm512_set1_epi64(static_cast<long long>(q.barrettRatio()[1]));
  for (std::size_t t = 0; t < n; t += 8) {
    store(out + t, _mm512_add_epi64(reduce64(load(x + t), vq, ratioHigh), shift));
  }
}

ORVANE_AVX512 void divideByPrimeAvx512(const std::uint64_t* c, const std::uint64_t* r, std::uint64_t* out,
                                       std::size_t n, const ShoupOperand& invP, const Modulus& q,
                                       bool accumulate) noexcept
{
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q.value()));
  const __m512i fourQ = _mm512_set1_epi64(static_cast<long long>(4 * q.value()));
  const __m512i w = _mm512_set1_epi64(static_cast<long long>(invP.value));
  const __m512i wQuotient = _mm512_set1_epi64(static_cast<long long>(invP.quotient));
  for (std::size_t t = 0; t < n; t += 8) {
    const __m512i v = _mm512_sub_epi64(_mm512_add_epi64(load(c + t), fourQ), load(r + t));
    const __m512i quotient = mulWide(v, wQuotient).hi;
    __m512i result = _mm512_sub_epi64(_mm512_mullo_epi64(v, w), _mm512_mullo_epi64(quotient, vq));
    result = reduceOnce(result, vq);
    if (accumulate) {
      result = reduceOnce(_mm512_add_epi64(result, load(out + t)), vq);
    }
    store(out + t, result);
  }
}

} // namespace orvane::ckks::simd
