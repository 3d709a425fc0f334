// Evaluator: hybrid key switching with the special prime, and relinearisation.

#include "ckks/Evaluator.h"

#include "ckks/NttKernels.h"
#include "ckks/RnsKernels.h"
#include "ckks/Scratch.h"

#include <array>
#include <stdexcept>

namespace orvane::ckks {

void Evaluator::switchKey(const LevelData& level, const std::uint64_t* target, const KeySwitchKey& key,
                          const std::uint64_t* const addends[2], std::uint64_t* const outputs[2]) const
{
  // With the ciphertext at a level of k data primes and P the special prime, digit j of the
  // target is its residue polynomial modulo q_j. Each digit is lifted, centred in
  // (-q_j/2, q_j/2], to the primes q_0 … q_(k-1), P and multiplied by key digit j; the sum, an
  // encryption of P · target · t, is divided by P with rounding. Centred digits keep the noise
  // they bring (digit times key error) free of a large mean, which would otherwise pile up in the
  // slots whose evaluation points lie near 1.
  const LevelData& keyLevel = context_->keyLevel();
  const std::size_t n = level.polyModulusDegree();
  const std::size_t k = level.primeCount();
  const std::size_t special = keyLevel.primeCount() - 1;
  const auto keyPrimes = keyLevel.primeValues();
  const auto& digits = key.digits();

  // 1. Coefficient form of every digit.
  std::uint64_t* coeff = scratch(ScratchSlot::KeySwitchCoeff, k * n);
  for (std::size_t j = 0; j < k; ++j) {
    kernels::inverseNttAdd(target + j * n, coeff + j * n, 0, level.ntt(j));
  }

  // 2. Inner products with the key digits, for each output prime r (the k data primes, then P).
  // Digit r is already in NTT form at its own prime; the others are lifted and transformed.
  // products holds 2 components × (k + 1) blocks; block k is the special prime.
  std::uint64_t* products = scratch(ScratchSlot::KeySwitchProducts, 2 * (k + 1) * n);
  std::uint64_t* lifted = scratch(ScratchSlot::KeySwitchLifted, k * n);
  std::array<const std::uint64_t*, EncryptionParameters::MAX_PRIME_COUNT> lift{};
  std::array<const std::uint64_t*, EncryptionParameters::MAX_PRIME_COUNT> key0{};
  std::array<const std::uint64_t*, EncryptionParameters::MAX_PRIME_COUNT> key1{};
  for (std::size_t r = 0; r <= k; ++r) {
    const std::size_t keyIndex = r == k ? special : r;
    for (std::size_t j = 0; j < k; ++j) {
      key0[j] = digits[j].poly(0) + keyIndex * n;
      key1[j] = digits[j].poly(1) + keyIndex * n;
      if (r == j) {
        lift[j] = target + j * n;
        continue;
      }
      kernels::forwardNttLiftCentred(coeff + j * n, lifted + j * n, keyPrimes[j], keyLevel.ntt(keyIndex));
      lift[j] = lifted + j * n;
    }
    kernels::dotProductPair(lift.data(), key0.data(), key1.data(), k, products + r * n, products + (k + 1 + r) * n, n,
                            keyLevel.primes()[keyIndex]);
  }

  // 3. Division by P with rounding: one inverse transform of the special block, then one forward
  // transform per data prime carrying the subtraction, the product and the addition.
  const std::uint64_t p = keyPrimes[special];
  const auto invP = keyLevel.invLastMod();
  const auto halfPMod = keyLevel.halfLastMod();
  for (std::size_t c = 0; c < 2; ++c) {
    std::uint64_t* component = products + c * (k + 1) * n;
    std::uint64_t* remainder = component + k * n;
    kernels::inverseNttAdd(remainder, remainder, p >> 1, keyLevel.ntt(special));
    for (std::size_t i = 0; i < k; ++i) {
      kernels::PrimeDivision division;
      division.remainder = remainder;
      division.bound = p;
      division.halfMod = halfPMod[i];
      division.invP = invP[i];
      division.dividend = component + i * n;
      division.addend = addends[c] == nullptr ? nullptr : addends[c] + i * n;
      division.output = outputs[c] + i * n;
      division.work = lifted;
      kernels::divideByPrimeNtt(division, level.ntt(i));
    }
  }
}

void Evaluator::shapeForKeySwitch(const Ciphertext& a, Ciphertext& destination)
{
  if (&destination != &a) {
    destination.resize(a.levelId(), a.polyModulusDegree(), a.coeffModulusSize(), 2);
    destination.setScale(a.scale());
    destination.setNttForm(true);
  }
}

void Evaluator::relinearizeInPlace(Ciphertext& a, const RelinKeys& keys) const { relinearize(a, keys, a); }

void Evaluator::relinearize(const Ciphertext& a, const RelinKeys& keys, Ciphertext& destination) const
{
  const LevelData& level = checkCiphertext(a);
  if (a.size() > 3) {
    throw std::invalid_argument("not enough relinearization keys");
  }
  if (a.size() == 2) {
    if (&destination != &a) {
      destination = a;
    }
    return;
  }
  checkKeySwitchKey(keys.key());
  // (c0, c1, c2) -> (c0, c1) + switch of c2 from s^2 to s, written straight to the destination.
  shapeForKeySwitch(a, destination);
  const std::uint64_t* const addends[2] = {a.poly(0), a.poly(1)};
  std::uint64_t* const outputs[2] = {destination.poly(0), destination.poly(1)};
  switchKey(level, a.poly(2), keys.key(), addends, outputs);
  if (&destination == &a) {
    destination.resizePolys(2);
  }
}

} // namespace orvane::ckks
