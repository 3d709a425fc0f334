#pragma once

#include "ckks/CoeffModulus.h"
#include "ckks/NttTables.h"
#include "ckks/RingView.h"
#include "ckks/RnsBase.h"
#include "ckks/Simd.h"

#include <cstddef>
#include <vector>

namespace orvane::ckks::test {

// CoreTestRing owns the primes, NTT tables and RNS base of one ring for tests of
// the arithmetic core.
struct CoreTestRing
{
  CoreTestRing(std::size_t degree, const std::vector<int>& bitSizes)
      : n(degree), moduli(CoeffModulus::create(degree, bitSizes)), rns(moduli)
  {
    ntt.reserve(moduli.size());
    for (const Modulus& q : moduli) {
      ntt.emplace_back(degree, q);
    }
  }

  RingView view() const { return RingView(n, ntt, &rns); }

  std::size_t n;
  std::vector<Modulus> moduli;
  std::vector<NttTables> ntt;
  RnsBase rns;
};

// ScopedKernels selects the AVX-512 or the portable kernels for one scope.
class ScopedKernels
{
public:
  explicit ScopedKernels(bool avx512) : previous_(setAvx512Enabled(avx512)) {}
  ~ScopedKernels() { setAvx512Enabled(previous_); }
  ScopedKernels(const ScopedKernels&) = delete;
  ScopedKernels& operator=(const ScopedKernels&) = delete;

private:
  bool previous_;
};

} // namespace orvane::ckks::test
