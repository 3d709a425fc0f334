/*
 * Runs the negacyclic transforms in place on one residue block or on a whole RNS polynomial. The
 * public functions check the size, then forward or inverse picks the vector or portable kernel for
 * the tables. Portable stages let words grow to 4q (forward) or 2q (inverse) instead of reducing
 * fully after each butterfly, and the non-lazy entry points finish with a reduction to [0, q).
 */
#include "ckks/Ntt.h"

#include "ckks/NttSimd.h"

#include <stdexcept>

namespace orvane::ckks {

namespace {

// Cooley-Tukey butterfly: (x, y) -> (x + w y, x - w y), inputs and outputs in [0, 4q).
inline void forwardButterfly(std::uint64_t& x, std::uint64_t& y, std::uint64_t w, std::uint64_t wQuotient,
                             std::uint64_t q, std::uint64_t twoQ) noexcept
{
  std::uint64_t u = x;
  // Only x needs this step: the lazy Shoup product accepts any 64-bit y and returns v below 2q.
  // With u also below 2q, both outputs stay below 4q, which fits a word because q is below 2^61.
  u = u >= twoQ ? u - twoQ : u;
  const std::uint64_t v = y * w - mulHigh(y, wQuotient) * q;
  x = u + v;
  // Adding 2q keeps the difference from going negative: with q = 7, u = 0 and v = 1 it gives 13,
  // congruent to -1.
  y = u - v + twoQ;
}

// Gentleman-Sande butterfly: (x, y) -> (x + y, (x - y) w), inputs and outputs in [0, 2q).
inline void inverseButterfly(std::uint64_t& x, std::uint64_t& y, std::uint64_t w, std::uint64_t wQuotient,
                             std::uint64_t q, std::uint64_t twoQ) noexcept
{
  const std::uint64_t u = x;
  const std::uint64_t v = y;
  const std::uint64_t s = u + v;
  // The difference lies below 4q and is not reduced, since the lazy product below brings it under
  // 2q by itself. The sum has no product, so it needs the conditional subtraction.
  const std::uint64_t d = u - v + twoQ;
  x = s >= twoQ ? s - twoQ : s;
  y = d * w - mulHigh(d, wQuotient) * q;
}

// butterflyStage runs one stage of m butterfly groups of width gap, with the
// group twiddles at roots[m + i]; Butterfly is the forward or inverse butterfly.
template <void (*Butterfly)(std::uint64_t&, std::uint64_t&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t)>
inline void butterflyStage(std::uint64_t* __restrict a, std::size_t m, std::size_t gap, const std::uint64_t* roots,
                           const std::uint64_t* quotients, std::uint64_t q, std::uint64_t twoQ) noexcept
{
  // Gaps are powers of two, so one of at least 4 is a multiple of 4 and the unrolled loop leaves
  // no remainder.
  if (gap >= 4) {
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint64_t w = roots[m + i];
      const std::uint64_t wq = quotients[m + i];
      // Group i covers 2 * gap words: for gap 4, group 1 pairs words 8 to 11 with words 12 to 15.
      std::uint64_t* x = a + 2 * i * gap;
      std::uint64_t* y = x + gap;
      for (std::size_t j = 0; j < gap; j += 4) {
        Butterfly(x[j], y[j], w, wq, q, twoQ);
        Butterfly(x[j + 1], y[j + 1], w, wq, q, twoQ);
        Butterfly(x[j + 2], y[j + 2], w, wq, q, twoQ);
        Butterfly(x[j + 3], y[j + 3], w, wq, q, twoQ);
      }
    }
  } else if (gap == 2) {
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint64_t w = roots[m + i];
      const std::uint64_t wq = quotients[m + i];
      std::uint64_t* x = a + 4 * i;
      Butterfly(x[0], x[2], w, wq, q, twoQ);
      Butterfly(x[1], x[3], w, wq, q, twoQ);
    }
  } else {
    for (std::size_t i = 0; i < m; ++i) {
      std::uint64_t* x = a + 2 * i;
      Butterfly(x[0], x[1], roots[m + i], quotients[m + i], q, twoQ);
    }
  }
}

void forwardLazy(std::uint64_t* __restrict a, const NttTables& tables) noexcept
{
  const std::size_t n = tables.n();
  const std::uint64_t q = tables.modulus().value();
  const std::uint64_t twoQ = 2 * q;
  const std::uint64_t* roots = tables.rootPowers().data();
  const std::uint64_t* quotients = tables.rootPowersShoup().data();
  std::size_t gap = n >> 1;
  // The product m * gap stays n / 2. For n = 8 the stages (m, gap) are (1, 4), (2, 2), (4, 1),
  // reading roots 1, then 2 and 3, then 4 to 7; entry 0 is not used.
  for (std::size_t m = 1; m < n; m <<= 1, gap >>= 1)
    butterflyStage<forwardButterfly>(a, m, gap, roots, quotients, q, twoQ);
}

void inverseLazy(std::uint64_t* __restrict a, const NttTables& tables) noexcept
{
  const std::size_t n = tables.n();
  const std::uint64_t q = tables.modulus().value();
  const std::uint64_t twoQ = 2 * q;
  const std::uint64_t* roots = tables.invRootPowers().data();
  const std::uint64_t* quotients = tables.invRootPowersShoup().data();
  std::size_t gap = 1;
  // Walks the forward stages backwards but stops before m = 1, whose gap of n / 2 is handled
  // below. For n = 8 it runs (4, 1) and (2, 2).
  for (std::size_t m = n >> 1; m > 1; m >>= 1, gap <<= 1)
    butterflyStage<inverseButterfly>(a, m, gap, roots, quotients, q, twoQ);
  // Last stage, merged with the scaling by N^-1.
  const ShoupOperand invN = tables.invDegree();
  const ShoupOperand invNRoot = tables.invDegreeRoot();
  const std::size_t half = n >> 1;
  std::uint64_t* x = a;
  std::uint64_t* y = a + half;
  for (std::size_t j = 0; j < half; ++j) {
    const std::uint64_t u = x[j];
    const std::uint64_t v = y[j];
    // The sum may reach 4q, which the lazy product accepts, so no reduction is needed before it.
    // Folding the scaling into this stage's products saves a separate pass over the block.
    x[j] = multiplyUintModShoupLazy(u + v, invN, q);
    y[j] = multiplyUintModShoupLazy(u - v + twoQ, invNRoot, q);
  }
}

void checkBlock(std::span<std::uint64_t> values, const NttTables& tables)
{
  // The kernels take a raw pointer and access n words without a bounds check, so the size must be
  // settled here.
  if (values.size() != tables.n()) {
    throw std::invalid_argument("values size mismatch");
  }
}

void checkPoly(std::span<std::uint64_t> poly, const RingView& ring)
{
  if (poly.size() != ring.wordCount()) {
    throw std::invalid_argument("polynomial size mismatch");
  }
}

// Brings values from [0, bound * q) to [0, q), bound being 2 or 4.
template <int Bound>
void reduceFully(std::uint64_t* a, std::size_t n, std::uint64_t q) noexcept
{
  const std::uint64_t twoQ = 2 * q;
  for (std::size_t j = 0; j < n; ++j) {
    std::uint64_t x = a[j];
    // Values below 4q need two conditional subtractions: with q = 7, 27 becomes 13, then 6. For
    // bound 2 the second one is enough.
    if constexpr (Bound == 4) {
      x = x >= twoQ ? x - twoQ : x;
    }
    a[j] = x >= q ? x - q : x;
  }
}

void forward(std::uint64_t* a, const NttTables& tables, bool reduce) noexcept
{
  switch (simd::nttKernelFor(tables)) {
  case simd::NttKernel::AVX512_IFMA: simd::forwardNttAvx512Ifma(a, a, tables, reduce); return;
  case simd::NttKernel::AVX512: simd::forwardNttAvx512(a, a, tables, reduce); return;
  case simd::NttKernel::PORTABLE:
    forwardLazy(a, tables);
    // The vector kernels receive reduce as an argument; the portable path reduces in a pass of its
    // own, with bound 4 to match the forward butterfly's range.
    if (reduce) {
      reduceFully<4>(a, tables.n(), tables.modulus().value());
    }
    return;
  }
}

void inverse(std::uint64_t* a, const NttTables& tables, bool reduce) noexcept
{
  switch (simd::nttKernelFor(tables)) {
  case simd::NttKernel::AVX512_IFMA: simd::inverseNttAvx512Ifma(a, a, tables, reduce); return;
  case simd::NttKernel::AVX512: simd::inverseNttAvx512(a, a, tables, reduce); return;
  case simd::NttKernel::PORTABLE:
    inverseLazy(a, tables);
    if (reduce) {
      // Bound 2 suffices because the last inverse stage ends in lazy products, which lie below 2q.
      reduceFully<2>(a, tables.n(), tables.modulus().value());
    }
    return;
  }
}

} // namespace

void nttNegacyclicHarveyLazy(std::span<std::uint64_t> values, const NttTables& tables)
{
  checkBlock(values, tables);
  // The words left here may be as large as 4q - 1, so they cannot go straight to helpers such as
  // addUintMod that expect operands below q.
  forward(values.data(), tables, false);
}

void nttNegacyclicHarvey(std::span<std::uint64_t> values, const NttTables& tables)
{
  checkBlock(values, tables);
  forward(values.data(), tables, true);
}

void inverseNttNegacyclicHarveyLazy(std::span<std::uint64_t> values, const NttTables& tables)
{
  checkBlock(values, tables);
  // Inputs must be below 2q, a tighter limit than the forward transform's. Output of the lazy
  // forward transform can exceed it and must be reduced before it comes here.
  inverse(values.data(), tables, false);
}

void inverseNttNegacyclicHarvey(std::span<std::uint64_t> values, const NttTables& tables)
{
  checkBlock(values, tables);
  inverse(values.data(), tables, true);
}

void nttNegacyclicHarvey(std::span<std::uint64_t> poly, const RingView& ring)
{
  checkPoly(poly, ring);
  for (std::size_t i = 0; i < ring.size(); ++i) {
    // Block i starts at word i * n and uses the tables of prime i; with n = 8, block 2 is words 16
    // to 23. The size check above keeps the subspans within poly.
    nttNegacyclicHarvey(poly.subspan(i * ring.n(), ring.n()), ring.ntt(i));
  }
}

void inverseNttNegacyclicHarvey(std::span<std::uint64_t> poly, const RingView& ring)
{
  checkPoly(poly, ring);
  for (std::size_t i = 0; i < ring.size(); ++i) {
    inverseNttNegacyclicHarvey(poly.subspan(i * ring.n(), ring.n()), ring.ntt(i));
  }
}

} // namespace orvane::ckks
