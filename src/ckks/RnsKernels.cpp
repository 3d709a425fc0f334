/*
 * Arithmetic on arrays of residues modulo one prime, word by word: sums, products, ciphertext
 * tensoring, centred lifting, key dot products and the two steps of a rounded division. Most
 * functions test the block length and CPU first and hand the whole block to an AVX-512 form;
 * otherwise a portable loop computes the same result. Products modulo small enough primes go one
 * step further, to the 52-bit kernels. No state is kept beyond cached CPU checks, so the caller
 * supplies reduced inputs and matching reduction constants.
 */
#include "ckks/RnsKernels.h"

#include "ckks/RnsKernelsSimd.h"
#include "ckks/Simd.h"

#include <algorithm>

namespace orvane::ckks::kernels {

namespace {

// The AVX-512 kernels take blocks of eight words.
bool useSimd(std::size_t n) noexcept { return n % 8 == 0 && avx512Enabled(); }

// Products modulo primes below 2^50 take the IFMA kernels where the CPU has them.
bool useIfma(const ProductReducer& q) noexcept
{
  // The CPU is queried on the first call only; the static keeps the answer for the rest of the
  // process.
  static const bool hasIfma = cpuHasAvx512Ifma();
  // ratio52 is zero for primes of more than 50 bits, so this test doubles as the width check.
  return hasIfma && q.ratio52 != 0;
}

// Products of a lazily transformed digit (below 4p < 2^62) and a key residue (below p < 2^60)
// stay below 2^122: 128-bit sums take this many before a reduction is due.
constexpr std::size_t DOT_LAZY_TERMS = 32;

// Needs a + b below 2q and no 64-bit wrap, since a single subtraction is made. With q = 17, 9 + 12
// = 21 gives 4. An operand equal to q is also fine and acts as zero, which liftCentred relies on.
inline std::uint64_t addReduced(std::uint64_t a, std::uint64_t b, std::uint64_t q) noexcept
{
  const std::uint64_t s = a + b;
  return s >= q ? s - q : s;
}

} // namespace

void addPoly(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t n,
             std::uint64_t q) noexcept
{
  if (useSimd(n)) {
    simd::addPolyAvx512(a, b, out, n, q);
    return;
  }
  for (std::size_t t = 0; t < n; ++t) {
    out[t] = addReduced(a[t], b[t], q);
  }
}

void subPoly(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t n,
             std::uint64_t q) noexcept
{
  if (useSimd(n)) {
    simd::subPolyAvx512(a, b, out, n, q);
    return;
  }
  for (std::size_t t = 0; t < n; ++t) {
    // The difference may wrap modulo 2^64, and adding q wraps it back: with q = 17, 3 - 5 becomes
    // 2^64 - 2, then 15.
    const std::uint64_t d = a[t] - b[t];
    out[t] = a[t] >= b[t] ? d : d + q;
  }
}

void negatePoly(const std::uint64_t* a, std::uint64_t* out, std::size_t n, std::uint64_t q) noexcept
{
  if (useSimd(n)) {
    simd::negatePolyAvx512(a, out, n, q);
    return;
  }
  for (std::size_t t = 0; t < n; ++t) {
    // Zero is kept apart because q - 0 = q would not be a reduced residue.
    out[t] = a[t] == 0 ? 0 : q - a[t];
  }
}

void mulPoly(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t n,
             const ProductReducer& q) noexcept
{
  if (useSimd(n)) {
    if (useIfma(q)) {
      simd::mulPolyAvx512Ifma(a, b, nullptr, out, n, q);
    } else {
      simd::mulPolyAvx512(a, b, nullptr, out, n, q);
    }
    return;
  }
  for (std::size_t t = 0; t < n; ++t) {
    out[t] = q.reduce(static_cast<Uint128>(a[t]) * b[t]);
  }
}

void mulPolyMany(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::size_t count,
                 std::size_t stride, std::size_t n, const ProductReducer& q) noexcept
{
  if (useSimd(n)) {
    if (useIfma(q)) {
      simd::mulPolyManyAvx512Ifma(a, b, out, count, stride, n, q);
    } else {
      simd::mulPolyManyAvx512(a, b, out, count, stride, n, q);
    }
    return;
  }
  // Words form the outer loop so that each b[t] is loaded once and used for every block.
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t y = b[t];
    for (std::size_t c = 0; c < count; ++c) {
      out[c * stride + t] = q.reduce(static_cast<Uint128>(a[c * stride + t]) * y);
    }
  }
}

void mulPolyScalarMany(const std::uint64_t* a, const ShoupOperand& w, std::uint64_t* out, std::size_t count,
                       std::size_t stride, std::size_t n, const Modulus& q) noexcept
{
  const std::uint64_t p = q.value();
  for (std::size_t c = 0; c < count; ++c) {
    const std::uint64_t* in = a + c * stride;
    std::uint64_t* dst = out + c * stride;
    for (std::size_t t = 0; t < n; ++t) {
      // The lazy product lies in [0, 2p), so the one conditional subtraction below completes the
      // reduction.
      const std::uint64_t r = multiplyUintModShoupLazy(in[t], w, p);
      dst[t] = r >= p ? r - p : r;
    }
  }
}

void addPolyScalar(const std::uint64_t* a, std::uint64_t c, std::uint64_t* out, std::size_t n, std::uint64_t q,
                   bool subtract) noexcept
{
  // a - c = a + (q - c) mod q.
  const std::uint64_t add = subtract && c != 0 ? q - c : c;
  // Subtraction has already become an addition, so one loop serves both cases: with q = 17 and c =
  // 5, add is 12 and a = 3 gives 15.
  for (std::size_t t = 0; t < n; ++t) {
    out[t] = addReduced(a[t], add, q);
  }
}

void mulAddPoly(const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c, std::uint64_t* out,
                std::size_t n, const ProductReducer& q) noexcept
{
  if (useSimd(n)) {
    if (useIfma(q)) {
      simd::mulPolyAvx512Ifma(a, b, c, out, n, q);
    } else {
      simd::mulPolyAvx512(a, b, c, out, n, q);
    }
    return;
  }
  for (std::size_t t = 0; t < n; ++t) {
    // The addend needs no reduction of its own: (q - 1)^2 + (q - 1) is still below q^2, within the
    // range of reduce.
    out[t] = q.reduce(static_cast<Uint128>(a[t]) * b[t] + c[t]);
  }
}

void tensorPoly(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0, const std::uint64_t* b1,
                std::uint64_t* d0, std::uint64_t* d1, std::uint64_t* d2, std::size_t n,
                const ProductReducer& q) noexcept
{
  if (useSimd(n)) {
    if (useIfma(q)) {
      simd::tensorPolyAvx512Ifma(a0, a1, b0, b1, d0, d1, d2, n, q);
    } else {
      simd::tensorPolyAvx512(a0, a1, b0, b1, d0, d1, d2, n, q);
    }
    return;
  }
  for (std::size_t t = 0; t < n; ++t) {
    // All four inputs are copied before any output is written, which lets outputs overwrite
    // inputs.
    const std::uint64_t x0 = a0[t], x1 = a1[t], y0 = b0[t], y1 = b1[t];
    const std::uint64_t cross = q.reduce(static_cast<Uint128>(x0) * y1);
    d0[t] = q.reduce(static_cast<Uint128>(x0) * y0);
    // Two raw products could exceed the 2^(2b) limit of reduce: for q = 13, b = 4, they reach 288
    // against 256. With cross reduced first, the sum is at most 144 + 12 = 156.
    d1[t] = q.reduce(static_cast<Uint128>(x1) * y0 + cross);
    d2[t] = q.reduce(static_cast<Uint128>(x1) * y1);
  }
}

void squarePoly(const std::uint64_t* a0, const std::uint64_t* a1, std::uint64_t* d0, std::uint64_t* d1,
                std::uint64_t* d2, std::size_t n, const ProductReducer& q) noexcept
{
  if (useSimd(n)) {
    if (useIfma(q)) {
      simd::squarePolyAvx512Ifma(a0, a1, d0, d1, d2, n, q);
    } else {
      simd::squarePolyAvx512(a0, a1, d0, d1, d2, n, q);
    }
    return;
  }
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t x0 = a0[t], x1 = a1[t];
    const std::uint64_t cross = q.reduce(static_cast<Uint128>(x0) * x1);
    d0[t] = q.reduce(static_cast<Uint128>(x0) * x0);
    // Doubling the reduced cross term replaces a second multiplication.
    d1[t] = addReduced(cross, cross, q.q);
    d2[t] = q.reduce(static_cast<Uint128>(x1) * x1);
  }
}

void liftCentred(const std::uint64_t* a, std::uint64_t* out, std::size_t n, std::uint64_t from,
                 const Modulus& q) noexcept
{
  if (useSimd(n)) {
    simd::liftCentredAvx512(a, out, n, from, q);
    return;
  }
  const std::uint64_t half = from >> 1;
  const std::uint64_t minusFrom = q.value() - barrettReduce64(from, q); // -from mod q, or q
  // Words below from are then already below q, so the Barrett step is skipped. With from = 7 and q
  // = 17, half is 3 and minusFrom 10: a = 5 stands for -2 and gives 15.
  if (from <= q.value()) {
    for (std::size_t t = 0; t < n; ++t) {
      out[t] = a[t] > half ? addReduced(a[t], minusFrom, q.value()) : a[t];
    }
  } else {
    for (std::size_t t = 0; t < n; ++t) {
      const std::uint64_t r = barrettReduce64(a[t], q);
      // The sign is decided on the original word, not on r, which has lost its position relative
      // to half.
      out[t] = a[t] > half ? addReduced(r, minusFrom, q.value()) : r;
    }
  }
}

void dotProductPair(const std::uint64_t* const* digits, const std::uint64_t* const* key0,
                    const std::uint64_t* const* key1, std::size_t count, std::uint64_t* out0, std::uint64_t* out1,
                    std::size_t n, const Modulus& p) noexcept
{
  if (useSimd(n)) {
    static const bool hasIfma = cpuHasAvx512Ifma();
    // Digits below 4p must fit 52 bits, hence the 2^50 limit. Up to 64 low halves sum to less than
    // 2^58, within the 2^(b + 51) the final reduction accepts once p has 8 bits.
    if (hasIfma && p.value() < (std::uint64_t{1} << 50) && p.bitCount() >= 8 && count <= 64) {
      simd::dotProductPairAvx512Ifma(digits, key0, key1, count, out0, out1, n, p);
    } else {
      simd::dotProductPairAvx512(digits, key0, key1, count, out0, out1, n, p);
    }
    return;
  }
  // Tiles keep the 128-bit sums in L1. barrettReduce128 computes floor(x · floor(2^128 / p) / 2^128)
  // exactly, at most one short of floor(x / p) for every x below 2^128, so it reduces these sums.
  constexpr std::size_t TILE = 256;
  Uint128 acc0[TILE];
  Uint128 acc1[TILE];
  for (std::size_t t0 = 0; t0 < n; t0 += TILE) {
    // The last tile may be short: n = 600 gives 256, 256 and 88.
    const std::size_t len = std::min(TILE, n - t0);
    std::fill(acc0, acc0 + len, Uint128{0});
    std::fill(acc1, acc1 + len, Uint128{0});
    for (std::size_t j = 0; j < count; ++j) {
      // Thirty-two products stay below 2^127, leaving room for the residue carried over from the
      // previous reduction.
      if (j != 0 && j % DOT_LAZY_TERMS == 0) {
        for (std::size_t t = 0; t < len; ++t) {
          acc0[t] = barrettReduce128(acc0[t], p);
          acc1[t] = barrettReduce128(acc1[t], p);
        }
      }
      const std::uint64_t* d = digits[j] + t0;
      const std::uint64_t* k0 = key0[j] + t0;
      const std::uint64_t* k1 = key1[j] + t0;
      for (std::size_t t = 0; t < len; ++t) {
        const Uint128 x = d[t];
        acc0[t] += x * k0[t];
        acc1[t] += x * k1[t];
      }
    }
    // Outputs are written only after the tile's inputs have been read for every digit. A count of
    // zero leaves zeros.
    for (std::size_t t = 0; t < len; ++t) {
      out0[t0 + t] = barrettReduce128(acc0[t], p);
      out1[t0 + t] = barrettReduce128(acc1[t], p);
    }
  }
}

void shiftedResidues(const std::uint64_t* x, std::uint64_t* out, std::size_t n, std::uint64_t bound, std::uint64_t h,
                     const Modulus& q) noexcept
{
  if (useSimd(n)) {
    simd::shiftedResiduesAvx512(x, out, n, bound, h, q);
    return;
  }
  // Adding q - h instead of subtracting h avoids a negative value. Results are left below 2q: with
  // q = 17 and h = 5, x = 9 gives 21, congruent to 4.
  const std::uint64_t shift = q.value() - h;
  if (bound <= q.value()) {
    for (std::size_t t = 0; t < n; ++t) {
      out[t] = x[t] + shift;
    }
  } else {
    for (std::size_t t = 0; t < n; ++t) {
      out[t] = barrettReduce64(x[t], q) + shift;
    }
  }
}

void divideByPrime(const std::uint64_t* c, const std::uint64_t* r, std::uint64_t* out, std::size_t n,
                   const ShoupOperand& invP, const Modulus& q, bool accumulate) noexcept
{
  if (useSimd(n)) {
    simd::divideByPrimeAvx512(c, r, out, n, invP, q, accumulate);
    return;
  }
  // Since r is below 4q, adding 4q first keeps the difference positive: q = 17, c = 3, r = 60
  // gives 11, congruent to -57.
  const std::uint64_t fourQ = 4 * q.value();
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t v = multiplyUintModShoup(c[t] + fourQ - r[t], invP, q);
    // When accumulating, out must already hold residues below q; otherwise its old content is not
    // read.
    out[t] = accumulate ? addReduced(out[t], v, q.value()) : v;
  }
}

} // namespace orvane::ckks::kernels
