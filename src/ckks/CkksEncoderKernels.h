#pragma once

// The loops of the CKKS encoder, compiled twice: portably (CkksEncoder_kernels.cpp)
// and for AVX-512 (CkksEncoder_avx512.cpp, after its #pragma GCC target, so that
// the compiler vectorises them with wider registers). Both give identical results:
// the engine is built without floating-point contraction (-ffp-contract=off) and
// nothing is reassociated. The file that
// includes this header defines ORVANE_ENCODER_KERNELS_NAME, the name of its table.

#include <cstddef>
#include <cstdint>

namespace orvane::ckks::detail {

// EncoderKernels is the table of one compilation of the encoder's loops.
struct EncoderKernels
{
  // Special FFT over slots values (see CkksEncoder::forwardSpecialFft).
  void (*forwardFft)(const double* rootsRe, const double* rootsIm, std::size_t slots, double* re, double* im);
  // Its inverse without the factor 1 / slots.
  void (*inverseFft)(const double* rootsRe, const double* rootsIm, std::size_t slots, double* re, double* im);
  // coeffs[k] = factor Re u[bitrev k], coeffs[k + slots] = factor Im u[bitrev k]; returns the
  // largest magnitude, an infinity or a NaN when a value is not finite.
  double (*slotsToCoefficients)(const double* re, const double* im, const std::uint32_t* bitReversal, std::size_t slots,
                                double factor, double* coeffs);
  // The inverse placement: u[bitrev k] = coeffs[k] + i coeffs[k + slots].
  void (*coefficientsToSlots)(const double* coeffs, const std::uint32_t* bitReversal, std::size_t slots, double* re,
                              double* im);
  // ints[c] = coeffs[c] rounded to the nearest integer, halves away from zero (|coeffs| < 2^62).
  void (*roundCoefficients)(const double* coeffs, std::size_t n, std::int64_t* ints);
  // out[c] = ints[c] mod q for |ints[c]| < q.
  void (*reduceSmallInts)(const std::int64_t* ints, std::size_t n, std::uint64_t q, std::uint64_t* out);
};

extern const EncoderKernels PORTABLE_ENCODER_KERNELS;
extern const EncoderKernels AVX512_ENCODER_KERNELS;

} // namespace orvane::ckks::detail

#ifdef ORVANE_ENCODER_KERNELS_NAME

namespace orvane::ckks::detail {
namespace {

// One butterfly group of the forward transform: (x, y) -> (x + w y, x - w y) over h
// pairs. Restrict-qualified parameters let the compiler vectorise it.
void forwardGroup(const double* __restrict wr, const double* __restrict wi, std::size_t h, double* __restrict xr,
                  double* __restrict xi, double* __restrict yr, double* __restrict yi)
{
  for (std::size_t j = 0; j < h; ++j) {
    const double tr = yr[j] * wr[j] - yi[j] * wi[j];
    const double ti = yr[j] * wi[j] + yi[j] * wr[j];
    const double ar = xr[j];
    const double ai = xi[j];
    xr[j] = ar + tr;
    xi[j] = ai + ti;
    yr[j] = ar - tr;
    yi[j] = ai - ti;
  }
}

// One butterfly group of the inverse transform: (x, y) -> (x + y, (x - y) conj(w)).
void inverseGroup(const double* __restrict wr, const double* __restrict wi, std::size_t h, double* __restrict xr,
                  double* __restrict xi, double* __restrict yr, double* __restrict yi)
{
  for (std::size_t j = 0; j < h; ++j) {
    const double ar = xr[j];
    const double ai = xi[j];
    const double dr = ar - yr[j];
    const double di = ai - yi[j];
    xr[j] = ar + yr[j];
    xi[j] = ai + yi[j];
    yr[j] = dr * wr[j] + di * wi[j];
    yi[j] = di * wr[j] - dr * wi[j];
  }
}

void forwardFft(const double* rootsRe, const double* rootsIm, std::size_t slots, double* re, double* im)
{
  for (std::size_t h = 1; h < slots; h <<= 1) {
    for (std::size_t i = 0; i < slots; i += 2 * h) {
      forwardGroup(rootsRe + h - 1, rootsIm + h - 1, h, re + i, im + i, re + i + h, im + i + h);
    }
  }
}

void inverseFft(const double* rootsRe, const double* rootsIm, std::size_t slots, double* re, double* im)
{
  for (std::size_t h = slots >> 1; h >= 1; h >>= 1) {
    for (std::size_t i = 0; i < slots; i += 2 * h) {
      inverseGroup(rootsRe + h - 1, rootsIm + h - 1, h, re + i, im + i, re + i + h, im + i + h);
    }
  }
}

double slotsToCoefficients(const double* __restrict re, const double* __restrict im,
                           const std::uint32_t* __restrict bitReversal, std::size_t slots, double factor,
                           double* __restrict coeffs)
{
  // Magnitudes compared as bit patterns, which order non-negative doubles, with
  // infinities and NaNs above every finite value.
  constexpr std::uint64_t MAGNITUDE = ~(std::uint64_t{1} << 63);
  std::uint64_t maxBits = 0;
  for (std::size_t k = 0; k < slots; ++k) {
    const std::uint32_t r = bitReversal[k];
    const double a = re[r] * factor;
    const double b = im[r] * factor;
    coeffs[k] = a;
    coeffs[k + slots] = b;
    const std::uint64_t bitsA = __builtin_bit_cast(std::uint64_t, a) & MAGNITUDE;
    const std::uint64_t bitsB = __builtin_bit_cast(std::uint64_t, b) & MAGNITUDE;
    maxBits = bitsA > maxBits ? bitsA : maxBits;
    maxBits = bitsB > maxBits ? bitsB : maxBits;
  }
  return __builtin_bit_cast(double, maxBits);
}

void coefficientsToSlots(const double* __restrict coeffs, const std::uint32_t* __restrict bitReversal,
                         std::size_t slots, double* __restrict re, double* __restrict im)
{
  // Bit reversal is an involution: gather (cheap) rather than scatter (slow on some CPUs).
  for (std::size_t j = 0; j < slots; ++j) {
    const std::uint32_t k = bitReversal[j];
    re[j] = coeffs[k];
    im[j] = coeffs[k + slots];
  }
}

void roundCoefficients(const double* __restrict coeffs, std::size_t n, std::int64_t* __restrict ints)
{
  for (std::size_t c = 0; c < n; ++c) {
    const double x = coeffs[c];
    const auto t = static_cast<std::int64_t>(x); // truncation toward zero
    const double fraction = x - static_cast<double>(t);
    ints[c] = t + static_cast<std::int64_t>(fraction >= 0.5) - static_cast<std::int64_t>(fraction <= -0.5);
  }
}

void reduceSmallInts(const std::int64_t* __restrict ints, std::size_t n, std::uint64_t q, std::uint64_t* __restrict out)
{
  for (std::size_t c = 0; c < n; ++c) {
    out[c] = static_cast<std::uint64_t>(ints[c]) + (ints[c] < 0 ? q : 0);
  }
}

} // namespace

const EncoderKernels ORVANE_ENCODER_KERNELS_NAME = {forwardFft,          inverseFft,        slotsToCoefficients,
                                                    coefficientsToSlots, roundCoefficients, reduceSmallInts};

} // namespace orvane::ckks::detail

#endif // ORVANE_ENCODER_KERNELS_NAME
