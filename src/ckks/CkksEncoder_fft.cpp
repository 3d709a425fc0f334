/*
 * Fills the root and bit-reversal tables of the encoder's special FFT once, in the constructor,
 * and routes both transforms to loops compiled either for AVX-512 or portably. The transforms only
 * read the tables and pass them on with the caller's real and imaginary arrays, so the table
 * layout chosen here must match what the kernels expect.
 */
#include "ckks/CkksEncoder.h"

#include "ckks/CkksEncoderKernels.h"
#include "ckks/EngineLimits.h"
#include "ckks/NttTables.h"
#include "ckks/Simd.h"

#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace orvane::ckks {

CkksEncoder::CkksEncoder(std::size_t polyDegree) : n_(polyDegree), slots_(polyDegree / 2)
{
  if (polyDegree < POLY_DEGREE_MIN || polyDegree > POLY_DEGREE_MAX || !std::has_single_bit(polyDegree)) {
    throw std::invalid_argument("poly_modulus_degree is invalid");
  }
  const int logSlots = std::countr_zero(slots_);
  bitReversal_.resize(slots_);
  for (std::size_t i = 0; i < slots_; ++i) {
    bitReversal_[i] = static_cast<std::uint32_t>(reverseBits(i, logSlots));
  }
  // The stage that merges halves of length h uses zeta^((slots / 2h) 5^j), j < h:
  // a sub-transform of length 2h evaluates at the 4*2h-th roots of unity zeta^(slots / 2h).
  const std::uint64_t m = 2 * static_cast<std::uint64_t>(n_); // order of zeta
  // The stages lie end to end. The stage of half-length h starts at h - 1, because the earlier
  // ones hold 1 + 2 + ... + h/2 entries. With 8 slots they start at 0, 1 and 3 and fill 7 entries;
  // a single slot needs none.
  rootsRe_.resize(slots_ > 1 ? slots_ - 1 : 0);
  rootsIm_.resize(rootsRe_.size());
  for (std::size_t h = 1; h < slots_; h <<= 1) {
    const std::uint64_t stride = slots_ / (2 * h);
    std::uint64_t power = 1; // 5^j mod 2N
    for (std::size_t j = 0; j < h; ++j) {
      // Exponents are reduced as integers, so the angle stays below one turn. For N = 16 and h =
      // 2, stride is 2 and the powers 1 and 5 give exponents 2 and 10 of 32.
      const std::uint64_t exponent = (stride * power) % m;
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(exponent) / static_cast<double>(m);
      rootsRe_[h - 1 + j] = std::cos(angle);
      rootsIm_[h - 1 + j] = std::sin(angle);
      power = (power * 5) % m;
    }
  }
}

void CkksEncoder::forwardSpecialFft(double* re, double* im) const noexcept
{
  kernels().forwardFft(rootsRe_.data(), rootsIm_.data(), slots_, re, im);
}

void CkksEncoder::inverseSpecialFftUnscaled(double* re, double* im) const noexcept
{
  kernels().inverseFft(rootsRe_.data(), rootsIm_.data(), slots_, re, im);
}

const detail::EncoderKernels& CkksEncoder::kernels() noexcept
{
  return avx512Enabled() ? detail::AVX512_ENCODER_KERNELS : detail::PORTABLE_ENCODER_KERNELS;
}

} // namespace orvane::ckks
