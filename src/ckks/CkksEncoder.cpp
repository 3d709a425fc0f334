/*
 * Turns slot values into plaintext polynomials in NTT form and back. Encoding a vector pads it
 * with zeros, runs the inverse special FFT, scales and rounds the coefficients, reduces them
 * modulo each prime and applies the NTT. Decoding goes the other way: inverse NTT on a copy,
 * composition over the primes into doubles divided by the scale, then the forward special FFT. A
 * constant skips the FFT and NTT, since its residue repeats in every position. Work buffers are
 * shared by the calls of a thread and keep old contents, so each step must write what a later one
 * reads.
 */
#include "ckks/CkksEncoder.h"

#include "ckks/CkksEncoderKernels.h"
#include "ckks/ModArith.h"
#include "ckks/Ntt.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane::ckks {

namespace {

// Per-thread work buffers, grown on demand and reused by every call of the thread.
struct EncoderScratch
{
  // The public encode and decode methods pass pointers into re and im down to encodeSlots and
  // decodeSlots. Those take only the other buffers, because growing re or im there would leave the
  // pointers dangling.
  std::vector<double> re;
  std::vector<double> im;
  std::vector<double> coeffs;
  std::vector<std::int64_t> ints;
  std::vector<std::uint64_t> shifts;
  std::vector<std::uint64_t> powers;
  std::vector<std::uint64_t> words;
};

// Scratch above this many words is released after use rather than kept by the thread.
constexpr std::size_t SCRATCH_KEPT_WORDS = std::size_t{1} << 20;

EncoderScratch& scratch()
{
  thread_local EncoderScratch s;
  return s;
}

template <typename T>
T* sized(std::vector<T>& v, std::size_t size)
{
  // Grows only, so the vector may be longer than asked and hold values of an earlier call. Growing
  // invalidates pointers handed out before for the same vector.
  if (v.size() < size) {
    v.resize(size);
  }
  return v.data();
}

void checkScale(double scale, int totalBits)
{
  // Written as !(scale > 0) so that a NaN is refused too. With 60 total bits, 2^58 passes (58 + 1
  // = 59) and 2^59 is refused (60).
  if (!(scale > 0) || !std::isfinite(scale) || static_cast<int>(std::log2(scale)) + 1 >= totalBits) {
    throw std::invalid_argument("scale out of bounds");
  }
}

// Writes the signed integers c modulo q, for |c| below 2^63.
void reduceInts(const std::int64_t* c, std::size_t n, const Modulus& modulus, std::uint64_t* out) noexcept
{
  const std::uint64_t q = modulus.value();
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t v = c[k];
    // The magnitude is formed in unsigned arithmetic, then a negative value is mirrored: for q =
    // 17, -20 gives 20 mod 17 = 3 and so 14. A remainder of 0 stays 0, since q - 0 would not be
    // below q.
    const std::uint64_t r =
        barrettReduce64(v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), modulus);
    out[k] = (v < 0 && r != 0) ? q - r : r;
  }
}

// Writes coefficients of any magnitude modulo every prime of the ring: each rounded
// coefficient is m * 2^e with |m| < 2^63, and 2^e mod q comes from a table per prime.
void reduceLargeCoefficients(const double* coeffs, std::size_t n, const RingView& ring, EncoderScratch& s,
                             std::span<std::uint64_t> destination)
{
  std::int64_t* mantissas = sized(s.ints, n);
  std::uint64_t* shifts = sized(s.shifts, n);
  std::uint64_t maxShift = 0;
  for (std::size_t c = 0; c < n; ++c) {
    const double x = std::round(coeffs[c]);
    // Below 2^62 the rounded value fits the signed integer exactly and needs no shift.
    if (std::fabs(x) < 0x1p62) {
      mantissas[c] = static_cast<std::int64_t>(x);
      shifts[c] = 0;
    } else {
      int exponent = 0;
      const double fraction = std::frexp(x, &exponent); // |fraction| in [0.5, 1)
      // A double has 53 significant bits, so this split loses nothing: 2^70 is 0.5 * 2^71, giving
      // mantissa 2^52 and shift 18. The exponent is at least 63 here, so the shift cannot be
      // negative.
      mantissas[c] = static_cast<std::int64_t>(std::ldexp(fraction, 53));
      shifts[c] = static_cast<std::uint64_t>(exponent - 53);
      maxShift = std::max(maxShift, shifts[c]);
    }
  }
  // The extra entry is the power for shift 0. Finite doubles have exponents up to 1024, so the
  // shift is at most 971 and the table stays small. It is refilled for each prime by repeated
  // doubling.
  std::uint64_t* powers = sized(s.powers, maxShift + 1);
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Modulus& q = ring.modulus(i);
    powers[0] = 1;
    for (std::uint64_t e = 1; e <= maxShift; ++e) {
      powers[e] = addUintMod(powers[e - 1], powers[e - 1], q);
    }
    std::uint64_t* out = destination.data() + i * n;
    for (std::size_t c = 0; c < n; ++c) {
      const std::int64_t m = mantissas[c];
      const std::uint64_t magnitude = m < 0 ? 0 - static_cast<std::uint64_t>(m) : static_cast<std::uint64_t>(m);
      const std::uint64_t r = multiplyUintMod(barrettReduce64(magnitude, q), powers[shifts[c]], q);
      out[c] = m < 0 ? negateUintMod(r, q) : r;
    }
  }
}

// tooManyValues is the refusal of more values than slots, with both counts.
std::invalid_argument tooManyValues(std::size_t values, std::size_t slots)
{
  return std::invalid_argument(
      "values_size is too large: " + std::to_string(values) + " values for " + std::to_string(slots) +
      " slots; give at most " + std::to_string(slots) +
      " values per ciphertext (or use a context with more slots), or encode larger data with a TTEncoder, "
      "which spreads "
      "it over several tiles");
}

} // namespace

void CkksEncoder::checkRing(const RingView& ring, std::span<const std::uint64_t> poly) const
{
  if (ring.n() != n_) {
    throw std::invalid_argument("ring degree mismatch");
  }
  // Callers use ring.rns() without a test of their own, so this check has to run before they ask
  // for the bit count or compose coefficients.
  if (ring.size() == 0 || ring.rns() == nullptr) {
    throw std::invalid_argument("ring has no RNS base");
  }
  if (poly.size() != ring.wordCount()) {
    throw std::invalid_argument("plaintext size mismatch");
  }
}

void CkksEncoder::encode(std::span<const std::complex<double>> values, const RingView& ring, double scale,
                         std::span<std::uint64_t> destination) const
{
  // Refused before copying, because re and im are only guaranteed to hold slots_ values.
  if (values.size() > slots_) {
    throw tooManyValues(values.size(), slots_);
  }
  EncoderScratch& s = scratch();
  double* re = sized(s.re, slots_);
  double* im = sized(s.im, slots_);
  for (std::size_t j = 0; j < values.size(); ++j) {
    re[j] = values[j].real();
    im[j] = values[j].imag();
  }
  // Clears what an earlier call of this thread left behind the given values; otherwise it would be
  // encoded into the unused slots.
  std::fill(re + values.size(), re + slots_, 0.0);
  std::fill(im + values.size(), im + slots_, 0.0);
  encodeSlots(re, im, ring, scale, destination);
}

void CkksEncoder::encode(std::span<const double> values, const RingView& ring, double scale,
                         std::span<std::uint64_t> destination) const
{
  if (values.size() > slots_) {
    throw tooManyValues(values.size(), slots_);
  }
  EncoderScratch& s = scratch();
  double* re = sized(s.re, slots_);
  double* im = sized(s.im, slots_);
  std::copy(values.begin(), values.end(), re);
  std::fill(re + values.size(), re + slots_, 0.0);
  std::fill(im, im + slots_, 0.0);
  encodeSlots(re, im, ring, scale, destination);
}

void CkksEncoder::encodeSlots(double* re, double* im, const RingView& ring, double scale,
                              std::span<std::uint64_t> destination) const
{
  checkRing(ring, destination);
  const int totalBits = ring.rns()->productBitCount();
  checkScale(scale, totalBits);
  EncoderScratch& s = scratch();
  // Works in place, so the slot values are gone afterwards. The result is in bit-reversed order
  // and N/2 times too large; slotsToCoefficients puts right both.
  inverseSpecialFftUnscaled(re, im);

  // Coefficients c_k = Re u_k, c_(k+N/2) = Im u_k, times scale / (N/2); u is bit-reversed.
  const detail::EncoderKernels& loops = kernels();
  // Folds the missing 1/(N/2) into the scale, for one multiplication per coefficient: 4096 slots
  // and a scale of 2^40 give 2^28.
  const double factor = scale / static_cast<double>(slots_);
  double* coeffs = sized(s.coeffs, n_);
  const double maxAbs = loops.slotsToCoefficients(re, im, bitReversal_.data(), slots_, factor, coeffs);
  // One test covers NaN or infinite inputs and overflow in the transform, since the kernel's
  // maximum ranks non-finite values above all finite ones.
  if (!std::isfinite(maxAbs)) {
    throw std::invalid_argument("encoded values are not finite");
  }
  // The floor of 1.0 keeps the logarithm from going negative or infinite when all coefficients are
  // tiny or zero. A largest magnitude of 1000 gives 10 bits.
  const int maxBits = static_cast<int>(std::ceil(std::log2(std::max(maxAbs, 1.0))));
  if (maxBits >= totalBits) {
    throw std::invalid_argument("encoded values are too large");
  }

  const std::size_t k = ring.size();
  // Up to 62 bits, every rounded coefficient fits a signed 64-bit integer and is rounded once for
  // all primes. Larger ones need the mantissa and shift form.
  if (maxBits <= 62) {
    std::int64_t* ints = sized(s.ints, n_);
    loops.roundCoefficients(coeffs, n_, ints);
    for (std::size_t i = 0; i < k; ++i) {
      // Rounded magnitudes are at most 2^maxBits, below an odd prime of more bits.
      const Modulus& q = ring.modulus(i);
      // Chosen per prime: with maxBits = 45, a 50-bit prime needs at most one addition of q, while
      // a 40-bit prime needs the full reduction.
      if (maxBits < q.bitCount()) {
        loops.reduceSmallInts(ints, n_, q.value(), destination.data() + i * n_);
      } else {
        reduceInts(ints, n_, q, destination.data() + i * n_);
      }
    }
  } else {
    reduceLargeCoefficients(coeffs, n_, ring, s, destination);
  }
  // Until here destination holds coefficients; this turns them into NTT form in place.
  nttNegacyclicHarvey(destination, ring);
}

void CkksEncoder::encode(double value, const RingView& ring, double scale, std::span<std::uint64_t> destination) const
{
  // Checks the destination size, which encodeConstant cannot do because it sees only the residues.
  checkRing(ring, destination);
  std::vector<std::uint64_t> residues(ring.size());
  encodeConstant(value, ring, scale, residues);
  // The constant polynomial c is c at every evaluation point: its NTT form is constant too.
  for (std::size_t i = 0; i < ring.size(); ++i) {
    // Storage is prime-major, so prime i owns the n_ words starting at i * n_.
    std::fill_n(destination.begin() + static_cast<std::ptrdiff_t>(i * n_), n_, residues[i]);
  }
}

void CkksEncoder::encodeConstant(double value, const RingView& ring, double scale,
                                 std::span<std::uint64_t> residues) const
{
  if (ring.n() != n_) {
    throw std::invalid_argument("ring degree mismatch");
  }
  if (ring.size() == 0 || ring.rns() == nullptr) {
    throw std::invalid_argument("ring has no RNS base");
  }
  if (residues.size() != ring.size()) {
    throw std::invalid_argument("residue count mismatch");
  }
  const int totalBits = ring.rns()->productBitCount();
  checkScale(scale, totalBits);
  const double scaled = value * scale;
  if (!std::isfinite(scaled)) {
    throw std::invalid_argument("encoded values are not finite");
  }
  // Zero is excluded because its logarithm is minus infinity, which cannot be converted to int.
  // With 60 total bits, 2^57 passes (57 + 2 = 59) and 2^58 is refused (60).
  if (scaled != 0.0 && static_cast<int>(std::log2(std::fabs(scaled))) + 2 >= totalBits) {
    throw std::invalid_argument("encoded values are too large");
  }
  for (std::size_t i = 0; i < ring.size(); ++i) {
    residues[i] = reduceDoubleMod(scaled, ring.modulus(i));
  }
}

void CkksEncoder::decodeSlots(std::span<const std::uint64_t> plaintext, const RingView& ring, double scale, double* re,
                              double* im) const
{
  checkRing(ring, plaintext);
  // Unlike encoding, decoding sets no upper limit from the bit count of Q; the scale must only be
  // positive and finite.
  if (!(scale > 0) || !std::isfinite(scale)) {
    throw std::invalid_argument("scale out of bounds");
  }
  EncoderScratch& s = scratch();
  std::uint64_t* words = sized(s.words, plaintext.size());
  // The inverse NTT overwrites its input, and the caller's plaintext is read-only, so it runs on a
  // copy.
  std::copy(plaintext.begin(), plaintext.end(), words);
  const std::span<std::uint64_t> poly(words, plaintext.size());
  inverseNttNegacyclicHarvey(poly, ring);
  double* coeffs = sized(s.coeffs, n_);
  ring.rns()->composeCentredToDouble(poly, std::span<double>(coeffs, n_), 1.0 / scale);
  if (s.words.size() > SCRATCH_KEPT_WORDS) {
    s.words = {};
  }
  // Places the coefficients in the bit-reversed order that forwardSpecialFft expects; the slots
  // then come out in natural order.
  kernels().coefficientsToSlots(coeffs, bitReversal_.data(), slots_, re, im);
  forwardSpecialFft(re, im);
}

void CkksEncoder::decode(std::span<const std::uint64_t> plaintext, const RingView& ring, double scale,
                         std::span<std::complex<double>> destination) const
{
  // The size must match exactly, while encode also accepts fewer values than slots.
  if (destination.size() != slots_) {
    throw std::invalid_argument("destination size mismatch");
  }
  EncoderScratch& s = scratch();
  double* re = sized(s.re, slots_);
  double* im = sized(s.im, slots_);
  decodeSlots(plaintext, ring, scale, re, im);
  for (std::size_t j = 0; j < slots_; ++j) {
    destination[j] = {re[j], im[j]};
  }
}

void CkksEncoder::decode(std::span<const std::uint64_t> plaintext, const RingView& ring, double scale,
                         std::span<double> destination) const
{
  if (destination.size() != slots_) {
    throw std::invalid_argument("destination size mismatch");
  }
  EncoderScratch& s = scratch();
  // The imaginary parts are needed by the transform even though only the real parts are copied
  // out.
  double* re = sized(s.re, slots_);
  double* im = sized(s.im, slots_);
  decodeSlots(plaintext, ring, scale, re, im);
  std::copy(re, re + slots_, destination.begin());
}

} // namespace orvane::ckks
