/*
 * Joins a negacyclic transform with the element-wise steps beside it. Each function asks
 * nttKernelFor for a family; a vector family does the whole job and returns, while PORTABLE leaves
 * the switch and runs scalar steps one after another. Results go to caller-owned buffers, and
 * nothing is kept between calls.
 */
#include "ckks/NttKernels.h"

#include "ckks/Ntt.h"
#include "ckks/NttSimd.h"
#include "ckks/RnsKernels.h"

#include <cstring>

namespace orvane::ckks::kernels {

void inverseNttAdd(const std::uint64_t* input, std::uint64_t* output, std::uint64_t addend,
                   const NttTables& tables) noexcept
{
  switch (simd::nttKernelFor(tables)) {
  case simd::NttKernel::AVX512_IFMA: simd::inverseNttAddAvx512Ifma(input, output, addend, tables); return;
  case simd::NttKernel::AVX512: simd::inverseNttAddAvx512(input, output, addend, tables); return;
  case simd::NttKernel::PORTABLE: break;
  }
  const std::size_t n = tables.n();
  // The transform works in place, so the input is copied first; memcpy must not be given
  // overlapping buffers, hence the test.
  if (output != input) {
    std::memcpy(output, input, n * sizeof(std::uint64_t));
  }
  inverseNttNegacyclicHarvey(std::span<std::uint64_t>(output, n), tables);
  for (std::size_t t = 0; t < n; ++t) {
    output[t] = addUintMod(output[t], addend, tables.modulus());
  }
}

void forwardNttLiftCentred(const std::uint64_t* input, std::uint64_t* output, std::uint64_t from,
                           const NttTables& tables) noexcept
{
  switch (simd::nttKernelFor(tables)) {
  case simd::NttKernel::AVX512_IFMA: simd::forwardNttLiftCentredAvx512Ifma(input, output, from, tables); return;
  case simd::NttKernel::AVX512: simd::forwardNttLiftCentredAvx512(input, output, from, tables); return;
  case simd::NttKernel::PORTABLE: break;
  }
  const std::size_t n = tables.n();
  liftCentred(input, output, n, from, tables.modulus());
  nttNegacyclicHarveyLazy(std::span<std::uint64_t>(output, n), tables);
}

void divideByPrimeNtt(const PrimeDivision& division, const NttTables& tables) noexcept
{
  switch (simd::nttKernelFor(tables)) {
  case simd::NttKernel::AVX512_IFMA: simd::divideByPrimeNttAvx512Ifma(division, tables); return;
  case simd::NttKernel::AVX512: simd::divideByPrimeNttAvx512(division, tables); return;
  case simd::NttKernel::PORTABLE: break;
  }
  const std::size_t n = tables.n();
  const Modulus& q = tables.modulus();
  std::uint64_t* r = division.work;
  // Subtracting P/2 again turns the remainder into a centred one, which makes the quotient round.
  // With P = 7 and c = 12: [12 + 3] mod 7 = 1, 1 - 3 = -2, and (12 + 2) / 7 = 2.
  shiftedResidues(division.remainder, r, n, division.bound, division.halfMod, q);
  nttNegacyclicHarveyLazy(std::span<std::uint64_t>(r, n), tables);
  // The lazy transform leaves r below 4q, so adding 4q keeps the unsigned difference from
  // wrapping. With q = 17, dividend 3 and r = 60: 3 + 68 - 60 = 11, which is -57 mod 17.
  const std::uint64_t fourQ = 4 * q.value();
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t v = multiplyUintModShoup(division.dividend[t] + fourQ - r[t], division.invP, q);
    division.output[t] = division.addend == nullptr ? v : addUintMod(v, division.addend[t], q);
  }
}

} // namespace orvane::ckks::kernels
