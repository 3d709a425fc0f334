// Evaluator: hybrid key switching with the special prime, and relinearisation.

#include "ckks/Evaluator.h"

#include "ckks/RnsKernels.h"
#include "ckks/Scratch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace orvane::ckks {

void Evaluator::switchKeyAdd(Ciphertext& a, const std::uint64_t* target, const KeySwitchKey& key) const
{
  // With the ciphertext at a level of k data primes and P the special prime, digit j of the
  // target is its residue polynomial modulo q_j. Each digit is lifted, centred in
  // (-q_j/2, q_j/2], to the primes q_0 … q_(k-1), P and multiplied by key digit j; the sum, an
  // encryption of P · target · t, is divided by P with rounding and added to (a0, a1). Centred
  // digits keep the noise they bring (digit times key error) free of a large mean, which would
  // otherwise pile up in the slots whose evaluation points lie near 1.
  const LevelData& level = context_->level(a.levelId());
  const LevelData& keyLevel = context_->keyLevel();
  const std::size_t n = level.polyModulusDegree();
  const std::size_t k = level.primeCount();
  const std::size_t special = keyLevel.primeCount() - 1;
  const auto keyPrimes = keyLevel.primes();
  const auto& digits = key.digits();

  // 1. Coefficient form of every digit.
  std::uint64_t* coeff = scratch(ScratchSlot::KeySwitchCoeff, k * n);
  std::memcpy(coeff, target, k * n * sizeof(std::uint64_t));
  for (std::size_t j = 0; j < k; ++j) {
    level.inverseNtt(coeff + j * n, j);
  }

  // 2. Inner products with the key digits, for each output prime r (the k data primes, then P).
  // out holds 2 components × (k + 1) blocks; block k is the special prime.
  std::uint64_t* out = scratch(ScratchSlot::KeySwitchProducts, 2 * (k + 1) * n);
  std::uint64_t* lifted = scratch(ScratchSlot::KeySwitchLifted, k * n);
  std::array<const std::uint64_t*, EncryptionParameters::MAX_PRIME_COUNT> lift{};
  std::array<const std::uint64_t*, EncryptionParameters::MAX_PRIME_COUNT> key0{};
  std::array<const std::uint64_t*, EncryptionParameters::MAX_PRIME_COUNT> key1{};
  for (std::size_t r = 0; r <= k; ++r) {
    const std::size_t keyIndex = r == k ? special : r;
    const Modulus& pr = keyPrimes[keyIndex];
    for (std::size_t j = 0; j < k; ++j) {
      key0[j] = digits[j].poly(0) + keyIndex * n;
      key1[j] = digits[j].poly(1) + keyIndex * n;
      if (r == j) {
        lift[j] = target + j * n;
        continue;
      }
      std::uint64_t* dst = lifted + j * n;
      kernels::liftCentred(coeff + j * n, dst, n, keyPrimes[j].value(), pr);
      keyLevel.forwardNttLazy(dst, keyIndex);
      lift[j] = dst;
    }
    kernels::dotProductPair(lift.data(), key0.data(), key1.data(), k, out + r * n, out + (k + 1 + r) * n, n, pr);
  }

  // 3. Division by P with rounding, added to the ciphertext.
  const Modulus& p = keyPrimes[special];
  const std::uint64_t halfP = p.value() >> 1;
  const auto invP = keyLevel.invLastMod();
  const auto halfPMod = keyLevel.halfLastMod();
  std::uint64_t* reduced = lifted;
  for (std::size_t c = 0; c < 2; ++c) {
    std::uint64_t* component = out + c * (k + 1) * n;
    std::uint64_t* specialBlock = component + k * n;
    keyLevel.inverseNtt(specialBlock, special);
    for (std::size_t t = 0; t < n; ++t) {
      specialBlock[t] = addUintMod(specialBlock[t], halfP, p);
    }
    for (std::size_t i = 0; i < k; ++i) {
      kernels::shiftedResidues(specialBlock, reduced, n, p.value(), halfPMod[i], keyPrimes[i]);
      level.forwardNttLazy(reduced, i);
      kernels::divideByPrime(component + i * n, reduced, a.poly(c) + i * n, n, invP[i], keyPrimes[i], true);
    }
  }
}

void Evaluator::relinearizeInPlace(Ciphertext& a, const RelinKeys& keys) const
{
  checkCiphertext(a);
  if (a.size() == 2) {
    return;
  }
  if (a.size() > 3) {
    throw std::invalid_argument("not enough relinearization keys");
  }
  checkKeySwitchKey(keys.key());
  switchKeyAdd(a, a.poly(2), keys.key());
  a.resizePolys(2);
}

void Evaluator::relinearize(const Ciphertext& a, const RelinKeys& keys, Ciphertext& destination) const
{
  if (&destination != &a) {
    checkCiphertext(a);
    if (a.size() > 3) {
      throw std::invalid_argument("not enough relinearization keys");
    }
    if (a.size() == 3) {
      checkKeySwitchKey(keys.key());
    }
    destination = a;
  }
  relinearizeInPlace(destination, keys);
}

} // namespace orvane::ckks
