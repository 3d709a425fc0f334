/*
 * Precomputes the twiddle factors of one prime and degree. The constructor checks the degree,
 * takes psi from minimalPrimitiveRoot, which rejects unsuitable moduli, and fills the forward and
 * inverse tables in one pass. The factors of the last inverse stage come afterwards, since they
 * read the filled inverse table.
 */
#include "ckks/NttTables.h"

#include "ckks/EngineLimits.h"

#include <bit>
#include <stdexcept>

namespace orvane::ckks {

std::uint64_t minimalPrimitiveRoot(std::size_t twoN, const Modulus& modulus)
{
  const std::uint64_t q = modulus.value();
  if (modulus.isZero() || !modulus.isPrime() || twoN < 2 || !std::has_single_bit(twoN) || (q - 1) % twoN != 0) {
    throw std::invalid_argument("modulus is not a prime congruent to 1 modulo 2N");
  }
  // x^((q-1)/2N) has order dividing 2N; it is primitive exactly when its N-th power is -1.
  const std::uint64_t cofactor = (q - 1) / twoN;
  std::uint64_t root = 0;
  // The N-th power of a candidate is x^((q-1)/2), so the search stops at the first quadratic
  // non-residue. For q = 17 and twoN = 8, x = 2 fails and x = 3 gives root 9.
  for (std::uint64_t x = 2; x < q; ++x) {
    const std::uint64_t candidate = exponentiateUintMod(x, cofactor, modulus);
    if (exponentiateUintMod(candidate, twoN / 2, modulus) == q - 1) {
      root = candidate;
      break;
    }
  }
  // The primitive roots are the odd powers of any one of them; keep the smallest.
  const std::uint64_t square = multiplyUintMod(root, root, modulus);
  std::uint64_t current = root;
  std::uint64_t smallest = root;
  // Multiplying by the square steps through the odd exponents: for that root 9 the values are 9,
  // 15, 8, 2, so 2 is returned.
  for (std::size_t k = 1; k < twoN; k += 2) {
    smallest = current < smallest ? current : smallest;
    current = multiplyUintMod(current, square, modulus);
  }
  return smallest;
}

NttTables::NttTables(std::size_t n, const Modulus& modulus) : n_(n), logN_(std::countr_zero(n)), modulus_(modulus)
{
  if (n < POLY_DEGREE_MIN || n > POLY_DEGREE_MAX || !std::has_single_bit(n)) {
    throw std::invalid_argument("NTT degree is invalid");
  }
  root_ = minimalPrimitiveRoot(2 * n, modulus);
  std::uint64_t invRoot = 0;
  // A root of unity is nonzero modulo the prime, so its inverse exists.
  tryInvertUintMod(root_, modulus, invRoot);

  rootPowers_.resize(n);
  rootPowersShoup_.resize(n);
  invRootPowers_.resize(n);
  invRootPowersShoup_.resize(n);
  std::uint64_t power = 1;
  std::uint64_t invPower = 1;
  for (std::size_t k = 0; k < n; ++k) {
    // Powers are computed in natural order but stored bit-reversed: with n = 8, k = 3 (011) lands
    // at index 6 (110).
    const std::size_t index = reverseBits(k, logN_);
    const ShoupOperand w(power, modulus);
    const ShoupOperand invW(invPower, modulus);
    rootPowers_[index] = w.value;
    rootPowersShoup_[index] = w.quotient;
    invRootPowers_[index] = invW.value;
    invRootPowersShoup_[index] = invW.quotient;
    power = multiplyUintMod(power, root_, modulus);
    invPower = multiplyUintMod(invPower, invRoot, modulus);
  }

  std::uint64_t invN = 0;
  tryInvertUintMod(n, modulus, invN);
  invDegree_ = ShoupOperand(invN, modulus);
  // Entry 1 holds psi^-(N/2), because reversing 1 over log2 N bits gives N/2.
  invDegreeRoot_ = ShoupOperand(multiplyUintMod(invN, invRootPowers_[1], modulus), modulus);
}

} // namespace orvane::ckks
