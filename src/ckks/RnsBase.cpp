/*
 * Converts between multi-word integers modulo Q and their residues. The constructor validates the
 * moduli and derives the tables that the conversions then only read. Two routes lead back from
 * residues: compose adds CRT terms in exact multi-word arithmetic, and composeCentred shifts its
 * result into the signed range, while composeCentredToDouble with several moduli takes mixed-radix
 * digits, finds the sign by comparing them with the digits of floor(Q / 2), and evaluates them in
 * floating point. decompose goes the other way, one modulus at a time.
 */
#include "ckks/RnsBase.h"

#include "ckks/Simd.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace orvane::ckks {

namespace {

// out = a * b truncated to n words.
void multiplyWordsByWord(const std::uint64_t* a, std::size_t n, std::uint64_t b, std::uint64_t* out) noexcept
{
  // Each step is at most (2^64 - 1)^2 + (2^64 - 1), below 2^128, so the carry fits in one word.
  // a[i] is read before out[i] is written, which lets the constructor multiply in place.
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Uint128 p = static_cast<Uint128>(a[i]) * b + carry;
    out[i] = static_cast<std::uint64_t>(p);
    carry = static_cast<std::uint64_t>(p >> 64);
  }
}

// a += b over n words.
void addWords(std::uint64_t* a, const std::uint64_t* b, std::size_t n) noexcept
{
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Uint128 s = static_cast<Uint128>(a[i]) + b[i] + carry;
    a[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
}

// a -= b over n words (wrapping).
void subWords(std::uint64_t* a, const std::uint64_t* b, std::size_t n) noexcept
{
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t d = a[i] - b[i];
    // A borrow comes either from a[i] < b[i] or from taking the incoming borrow out of a zero
    // difference. The two exclude each other, so OR gives the full borrow; it must be computed
    // before a[i] is overwritten.
    const std::uint64_t nextBorrow = (a[i] < b[i]) | (d < borrow);
    a[i] = d - borrow;
    borrow = nextBorrow;
  }
}

// Returns -1, 0 or 1 as a <, =, > b over n words.
int compareWords(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) noexcept
{
  // The most significant differing word decides, so the scan starts at the top.
  for (std::size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] > b[i] ? 1 : -1;
    }
  }
  return 0;
}

void checkSize(std::size_t actual, std::size_t expected, const char* what)
{
  if (actual != expected) {
    throw std::invalid_argument(what);
  }
}

} // namespace

RnsBase::RnsBase(std::span<const Modulus> primes) : moduli_(primes.begin(), primes.end())
{
  const std::size_t k = moduli_.size();
  if (k == 0) {
    throw std::invalid_argument("RNS base is empty");
  }
  if (k > 64) {
    throw std::invalid_argument("RNS base has more than 64 moduli"); // keeps Garner sums below 2^128
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (moduli_[i].isZero()) {
      throw std::invalid_argument("RNS base holds an unset modulus");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (std::gcd(moduli_[i].value(), moduli_[j].value()) != 1) {
        throw std::invalid_argument("RNS base moduli are not coprime");
      }
    }
  }

  // Q and the punctured products Q / q_i; every product of moduli fits in k words.
  product_.assign(k, 0);
  product_[0] = 1;
  puncturedProducts_.assign(k * k, 0);
  for (std::size_t i = 0; i < k; ++i) {
    puncturedProducts_[i * k] = 1;
  }
  for (std::size_t j = 0; j < k; ++j) {
    multiplyWordsByWord(product_.data(), k, moduli_[j].value(), product_.data());
    // Row i skips its own modulus, so it ends as Q / q_i: moduli 3, 5, 7 give 35, 21 and 15.
    for (std::size_t i = 0; i < k; ++i) {
      if (i != j) {
        std::uint64_t* p = &puncturedProducts_[i * k];
        multiplyWordsByWord(p, k, moduli_[j].value(), p);
      }
    }
  }
  productBitCount_ = 0;
  for (std::size_t i = k; i-- > 0;) {
    if (product_[i] != 0) {
      productBitCount_ = static_cast<int>(64 * i) + std::bit_width(product_[i]);
      break;
    }
  }
  halfProduct_ = product_;
  for (std::size_t i = 0; i < k; ++i) {
    // The low bit of the next word moves into bit 63 of this one. Going upwards is what makes this
    // work in place, since word i + 1 is still unshifted when it is read.
    halfProduct_[i] = (halfProduct_[i] >> 1) | (i + 1 < k ? halfProduct_[i + 1] << 63 : 0);
  }

  // CRT constants (Q / q_i)^-1 mod q_i and the mixed-radix (Garner) matrix.
  invPunctured_.resize(k);
  garnerMatrix_.assign(k * (k + 1) / 2, 0);
  garnerMatrixShoup_.assign(k * (k + 1) / 2, 0);
  moduliAsDouble_.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    const Modulus& qi = moduli_[i];
    std::uint64_t punctured = 1 % qi.value();
    for (std::size_t j = 0; j < k; ++j) {
      if (j != i) {
        punctured = multiplyUintMod(punctured, barrettReduce64(moduli_[j].value(), qi), qi);
      }
    }
    // The coprimality check above guarantees that this inverse exists, and likewise the one of the
    // prefix product below.
    std::uint64_t inverse = 0;
    tryInvertUintMod(punctured, qi, inverse);
    invPunctured_[i] = ShoupOperand(inverse, qi);

    // prefixes[j] = P_j mod q_i for j <= i.
    std::vector<std::uint64_t> prefixes(i + 1);
    prefixes[0] = 1 % qi.value();
    for (std::size_t j = 1; j <= i; ++j) {
      prefixes[j] = multiplyUintMod(prefixes[j - 1], barrettReduce64(moduli_[j - 1].value(), qi), qi);
    }
    std::uint64_t invPrefix = 0;
    tryInvertUintMod(prefixes[i], qi, invPrefix);
    // For moduli 3 and 5, row 1 has P_1 = 3 with inverse 2 mod 5, so it holds -(1 * 2) mod 5 = 3
    // followed by 2.
    std::uint64_t* row = &garnerMatrix_[i * (i + 1) / 2];
    for (std::size_t j = 0; j < i; ++j) {
      row[j] = negateUintMod(multiplyUintMod(prefixes[j], invPrefix, qi), qi);
    }
    row[i] = invPrefix;
    for (std::size_t j = 0; j <= i; ++j) {
      garnerMatrixShoup_[i * (i + 1) / 2 + j] = ShoupOperand(row[j], qi).quotient;
    }
    moduliAsDouble_[i] = static_cast<double>(qi.value());
  }

  // Mixed-radix digits of floor(Q / 2): a digit string above them is a negative value.
  std::vector<std::uint64_t> halfResidues(k);
  // This has to come last: mixedRadixDigits reads the finished Garner matrix. For Q = 15 the half
  // is 7, with residues (1, 2) and digits (1, 2), as 7 = 1 + 2 * 3.
  decompose(halfProduct_, halfResidues);
  halfDigits_.resize(k);
  mixedRadixDigits(halfResidues.data(), 1, halfDigits_.data());
}

void RnsBase::mixedRadixDigits(const std::uint64_t* residues, std::size_t stride, std::uint64_t* digits) const noexcept
{
  const std::size_t k = size();
  const std::uint64_t* row = garnerMatrix_.data();
  // i is incremented before row moves, so row advances by the length of the row just used. Digits
  // must be found in ascending order because each one depends on all the lower ones.
  for (std::size_t i = 0; i < k; ++i, row += i) {
    // At most 64 products below 2^122 each: the sum fits in 128 bits.
    Uint128 sum = static_cast<Uint128>(residues[i * stride]) * row[i];
    for (std::size_t j = 0; j < i; ++j) {
      sum += static_cast<Uint128>(digits[j]) * row[j];
    }
    digits[i] = barrettReduce128(sum, moduli_[i]);
  }
}

void RnsBase::decompose(std::span<const std::uint64_t> value, std::span<std::uint64_t> residues) const
{
  const std::size_t k = size();
  checkSize(value.size(), k, "value size mismatch");
  checkSize(residues.size(), k, "residues size mismatch");
  for (std::size_t i = 0; i < k; ++i) {
    std::uint64_t r = 0;
    for (std::size_t w = k; w-- > 0;) {
      // Horner's rule from the top word down. r stays below the modulus, so shifting it by 64 bits
      // cannot overflow 128 bits.
      r = barrettReduce128((static_cast<Uint128>(r) << 64) | value[w], moduli_[i]);
    }
    residues[i] = r;
  }
}

void RnsBase::decomposeDouble(double value, std::span<std::uint64_t> residues) const
{
  checkSize(residues.size(), size(), "residues size mismatch");
  for (std::size_t i = 0; i < size(); ++i) {
    residues[i] = reduceDoubleMod(value, moduli_[i]);
  }
}

void RnsBase::compose(std::span<const std::uint64_t> residues, std::span<std::uint64_t> value) const
{
  const std::size_t k = size();
  checkSize(residues.size(), k, "residues size mismatch");
  checkSize(value.size(), k, "value size mismatch");
  // value is cleared before residues is read, so the two spans must not overlap.
  std::fill(value.begin(), value.end(), 0);
  std::uint64_t t[64]; // k <= 64
  // x = sum_i [r_i (Q/q_i)^-1 mod q_i] (Q/q_i), reduced after each term; the sum stays below 2Q < 2^(64k).
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint64_t x = multiplyUintModShoup(residues[i], invPunctured_[i], moduli_[i]);
    multiplyWordsByWord(&puncturedProducts_[i * k], k, x, t);
    addWords(value.data(), t, k);
    // The running sum and the new term are each below Q, so one subtraction is enough. With moduli
    // 3 and 5, residues (2, 3) add 5 and then 3, giving 8.
    if (compareWords(value.data(), product_.data(), k) >= 0) {
      subWords(value.data(), product_.data(), k);
    }
  }
}

void RnsBase::composeCentred(std::span<const std::uint64_t> residues, std::span<std::uint64_t> value) const
{
  compose(residues, value);
  // Subtracting Q from a smaller value wraps into the two's complement negative: for Q = 15, 7
  // stays and 8 becomes -7.
  if (compareWords(value.data(), halfProduct_.data(), size()) > 0) {
    subWords(value.data(), product_.data(), size());
  }
}

void RnsBase::composeCentredArray(std::span<const std::uint64_t> poly, std::span<std::uint64_t> values) const
{
  const std::size_t k = size();
  const std::size_t n = poly.size() / k;
  // The division above rounds down, so this check rejects a polynomial whose length is not a
  // multiple of k.
  checkSize(poly.size(), n * k, "polynomial size mismatch");
  checkSize(values.size(), n * k, "values size mismatch");
  std::vector<std::uint64_t> residues(k);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t i = 0; i < k; ++i) {
      residues[i] = poly[i * n + c];
    }
    composeCentred(residues, values.subspan(c * k, k));
  }
}

void RnsBase::composeCentredToDouble(std::span<const std::uint64_t> poly, std::span<double> out, double factor) const
{
  const std::size_t k = size();
  const std::size_t n = out.size();
  checkSize(poly.size(), n * k, "polynomial size mismatch");
  if (k == 1) {
    const std::uint64_t q = moduli_[0].value();
    const std::uint64_t half = q >> 1;
    for (std::size_t c = 0; c < n; ++c) {
      const std::uint64_t r = poly[c];
      // The subtraction is done on integers, so only the conversion to double can round. For q =
      // 17, 8 stays 8 and 9 becomes -8.
      const double v = r > half ? -static_cast<double>(q - r) : static_cast<double>(r);
      out[c] = v * factor;
    }
    return;
  }
  std::size_t first = 0;
  if (avx512Enabled()) {
    // The vector routine covers whole groups of eight and the scalar loop finishes the rest: n =
    // 20 leaves coefficients 16 to 19.
    first = n - n % 8;
    composeCentredToDoubleAvx512(poly.data(), n, out.data(), factor);
  }
  std::uint64_t digits[64];
  for (std::size_t c = first; c < n; ++c) {
    // value = sum_i a_i q_0 .. q_(i-1) with digits a_i in [0, q_i).
    mixedRadixDigits(poly.data() + c, n, digits);
    // Digit strings compare like the values; above floor(Q/2) the centred value is
    // x - Q = -(sum_i (q_i - 1 - a_i) q_0 .. q_(i-1) + 1).
    bool negative = false;
    // The highest differing digit decides; equal strings mean exactly floor(Q / 2), which stays
    // positive. For moduli 3 and 5, x = 8 has digits (2, 2) against (1, 2), so it is negative.
    for (std::size_t i = k; i-- > 0;) {
      if (digits[i] != halfDigits_[i]) {
        negative = digits[i] > halfDigits_[i];
        break;
      }
    }
    double v = 0.0;
    for (std::size_t i = k; i-- > 0;) {
      // Complementing the digits avoids subtracting two large, nearly equal doubles when x is
      // close to Q. Continuing with x = 8, the digits become (0, 2), v is 6 and the result is -(6
      // + 1) = -7.
      const std::uint64_t d = negative ? moduli_[i].value() - 1 - digits[i] : digits[i];
      v = v * moduliAsDouble_[i] + static_cast<double>(d);
    }
    out[c] = (negative ? -(v + 1.0) : v) * factor;
  }
}

double RnsBase::wordsToDouble(std::span<const std::uint64_t> words, bool isSigned) noexcept
{
  const std::size_t n = words.size();
  if (n == 0) {
    return 0.0;
  }
  const bool negative = isSigned && (words[n - 1] >> 63) != 0;
  // Two's complement negation word by word: words below the lowest non-zero one stay
  // zero, that one is negated, the ones above are complemented.
  std::size_t lowestNonZero = 0;
  while (lowestNonZero < n && words[lowestNonZero] == 0) {
    ++lowestNonZero;
  }
  double v = 0.0;
  for (std::size_t i = n; i-- > 0;) {
    std::uint64_t w = words[i];
    if (negative) {
      // The magnitude is formed without a carry chain or a copy of the words. For the words (0,
      // 2^64 - 1), the upper one becomes 1 and the lower stays 0, giving -2^64.
      w = i > lowestNonZero ? ~w : (i == lowestNonZero ? ~w + 1 : 0);
    }
    v = v * 0x1p64 + static_cast<double>(w);
  }
  return negative ? -v : v;
}

} // namespace orvane::ckks
