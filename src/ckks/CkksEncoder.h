#pragma once

#include "ckks/RingView.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::ckks {

namespace detail {
struct EncoderKernels;
}

// CkksEncoder maps vectors of N/2 complex slot values to plaintext polynomials
// of Z_Q[X]/(X^N + 1) and back. Slot j holds the evaluation at zeta^(5^j)
// (zeta = exp(i pi / N)), and the conjugate slot value sits at zeta^(-5^j), so
// the automorphism X -> X^(5^k) rotates the slots left by k and X -> X^(2N-1)
// conjugates them. Plaintexts are in NTT form, prime-major. The encoder holds
// only constant tables: every method may run from many threads at once.
class CkksEncoder
{
public:
  /// Precomputes the transform tables for degree N.
  /// @param polyDegree N, a power of two in 2..131072
  /// @throws std::invalid_argument if the degree is invalid
  explicit CkksEncoder(std::size_t polyDegree);

  /// Returns N.
  std::size_t polyDegree() const noexcept { return n_; }

  /// Returns the number of slots, N/2.
  std::size_t slotCount() const noexcept { return slots_; }

  /// Encodes complex values into the first slots (the others zero) at a scale.
  /// @param ring the level: its primes, NTT tables and RNS base (required)
  /// @param destination k * N words, receives the plaintext in NTT form
  /// @throws std::invalid_argument "values_size is too large: <n> values for <slots> slots; give at most ..." for more
  /// values than slots,
  ///         "scale out of bounds" unless 0 < scale and floor(log2 scale) + 1 is below the
  ///         bit count of Q, "encoded values are too large" when a coefficient needs as
  ///         many bits as Q, "encoded values are not finite" for infinite or NaN values,
  ///         and for a ring or destination that does not fit
  void encode(std::span<const std::complex<double>> values, const RingView& ring, double scale,
              std::span<std::uint64_t> destination) const;

  /// Encodes real values into the first slots (the others zero) at a scale.
  /// @throws std::invalid_argument as the complex form
  void encode(std::span<const double> values, const RingView& ring, double scale,
              std::span<std::uint64_t> destination) const;

  /// Encodes a real constant into every slot: round(value * scale) in coefficient 0,
  /// which in NTT form is that residue in every position.
  /// @throws std::invalid_argument "scale out of bounds" as above, "encoded values are too
  ///         large" when floor(log2 |value * scale|) + 2 reaches the bit count of Q,
  ///         "encoded values are not finite", and for a ring or destination that does not fit
  void encode(double value, const RingView& ring, double scale, std::span<std::uint64_t> destination) const;

  /// The compact form of encode(double): the one residue per prime that the NTT form repeats.
  /// @param residues one word per prime of the ring
  /// @throws std::invalid_argument as encode(double)
  void encodeConstant(double value, const RingView& ring, double scale, std::span<std::uint64_t> residues) const;

  /// Decodes a plaintext in NTT form into N/2 complex slot values.
  /// @param plaintext k * N words in NTT form, reduced modulo the primes
  /// @param scale the plaintext's scale, positive
  /// @param destination N/2 values
  /// @throws std::invalid_argument for a non-positive scale and for a ring, plaintext or
  ///         destination that does not fit
  void decode(std::span<const std::uint64_t> plaintext, const RingView& ring, double scale,
              std::span<std::complex<double>> destination) const;

  /// Decodes a plaintext in NTT form into the real parts of the N/2 slot values.
  /// @throws std::invalid_argument as the complex form
  void decode(std::span<const std::uint64_t> plaintext, const RingView& ring, double scale,
              std::span<double> destination) const;

private:
  // Evaluates the slots of a polynomial given as u_k = c_k + i c_(k+N/2): slot j becomes
  // sum_k u_k zeta^(5^j k). Input in bit-reversed order, output in natural order.
  void forwardSpecialFft(double* re, double* im) const noexcept;

  // Inverse of forwardSpecialFft without its factor 1/(N/2): natural-order slots in,
  // bit-reversed (N/2) u out.
  void inverseSpecialFftUnscaled(double* re, double* im) const noexcept;

  // The portable or the AVX-512 compilation of the loops (Simd.h).
  static const detail::EncoderKernels& kernels() noexcept;
  void checkRing(const RingView& ring, std::span<const std::uint64_t> poly) const;
  // Encodes the N/2 slot values held in re and im, which serve as scratch.
  void encodeSlots(double* re, double* im, const RingView& ring, double scale,
                   std::span<std::uint64_t> destination) const;
  void decodeSlots(std::span<const std::uint64_t> plaintext, const RingView& ring, double scale, double* re,
                   double* im) const;

  std::size_t n_;
  std::size_t slots_;
  // Twiddles zeta^((N/2 / len) 5^j) of the stage of length len at offset len/2 - 1.
  std::vector<double> rootsRe_;
  std::vector<double> rootsIm_;
  std::vector<std::uint32_t> bitReversal_;
};

} // namespace orvane::ckks
