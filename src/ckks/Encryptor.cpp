/*
 * Encrypts under a public key by making a fresh encryption of zero and adding the plaintext to its
 * first polynomial. The zero is computed with one prime more than the target level has and then
 * divided by that prime, which shrinks the noise. Products are taken in NTT form, while errors and
 * the division need coefficient form, so each component goes through an inverse and then a forward
 * transform. Random values live in scratch buffers of the calling thread, so calls do not share
 * working state through the object.
 */
#include "ckks/Encryptor.h"

#include "ckks/RandomSource.h"
#include "ckks/RnsKernels.h"
#include "ckks/Sampling.h"
#include "ckks/Scratch.h"
#include "ckks/SecureWipe.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace orvane::ckks {

Encryptor::Encryptor(std::shared_ptr<const Context> context, const PublicKey& publicKey)
    : context_(std::move(context)), publicKey_(publicKey)
{
  if (!context_) {
    throw std::invalid_argument("context is null");
  }
  const Ciphertext& pk = publicKey_.data();
  // The key must sit at the key level, as its blocks then cover the primes of every parent level
  // that encryptZeroAt can use.
  if (pk.levelId() != context_->keyLevel().id() || pk.size() != 2 || !pk.isValidFor(*context_)) {
    throw std::invalid_argument("public key is not valid for the context");
  }
}

void Encryptor::encrypt(const Plaintext& plain, Ciphertext& destination) const
{
  const LevelData* level = context_->getLevel(plain.levelId());
  if (level == nullptr || level->isKeyLevel() || plain.polyModulusDegree() != level->polyModulusDegree() ||
      plain.coeffModulusSize() != level->primeCount() || !std::isfinite(plain.scale()) || plain.scale() <= 0) {
    throw std::invalid_argument("plaintext is not valid for the context");
  }
  // The cast drops the fraction, so at a level of 40 bits a scale of 2^39.9 counts as 39 and
  // passes, while 2^40 is refused.
  if (static_cast<int>(std::log2(plain.scale())) >= level->totalBitCount()) {
    throw std::invalid_argument("scale out of bounds");
  }
  // This comes before the message is added because it overwrites the whole destination and sets
  // its scale to 1; the plaintext's scale is set at the end.
  encryptZeroAt(*level, destination);
  const std::size_t n = level->polyModulusDegree();
  const auto primes = level->primeValues();
  for (std::size_t i = 0; i < primes.size(); ++i) {
    std::uint64_t* c0 = destination.poly(0) + i * n;
    // A constant plaintext is read as one value per prime, at index i, instead of a block of n
    // values. Its NTT form has the same value in every position, so that value is added to the
    // whole block.
    if (plain.isConstant()) {
      kernels::addPolyScalar(c0, plain.data()[i], c0, n, primes[i], false);
    } else {
      kernels::addPoly(c0, plain.data() + i * n, c0, n, primes[i]);
    }
  }
  destination.setScale(plain.scale());
}

void Encryptor::encryptZero(const LevelId& levelId, Ciphertext& destination) const
{
  const LevelData& level = context_->level(levelId);
  // The key level has no level above it, and encryptZeroAt dereferences previous() without a
  // check.
  if (level.isKeyLevel()) {
    throw std::invalid_argument("level id is not valid for this context");
  }
  encryptZeroAt(level, destination);
}

void Encryptor::encryptZeroAt(const LevelData& level, Ciphertext& destination) const
{
  // Encrypt at the level above (one more prime p): (pk0·u + e0, pk1·u + e1), then divide by p with
  // rounding, which also divides the noise u·e + e' by p.
  const LevelData& parent = *level.previous();
  const std::size_t n = level.polyModulusDegree();
  const std::size_t k = level.primeCount();
  const std::size_t kp = k + 1;
  const auto parentPrimes = parent.primes();
  const auto parentValues = parent.primeValues();
  const Ciphertext& pk = publicKey_.data();

  PrngSeed seed = randomSeed();
  Blake2xbPrng prng(seed);
  secureWipe(std::span<std::uint64_t>(seed));

  // Work buffers of this thread; every one is wiped before returning.
  const std::span<std::uint64_t> u(scratch(ScratchSlot::EncryptTernary, kp * n), kp * n);
  const std::span<std::uint64_t> component(scratch(ScratchSlot::EncryptComponent, kp * n), kp * n);
  const std::span<std::uint64_t> error(scratch(ScratchSlot::EncryptError, kp * n), kp * n);
  // One ternary polynomial u serves both components, which is what lets the secret key cancel it
  // at decryption. It is transformed once here and reused in each pass below.
  sampleTernary(prng, parentValues, n, u);
  for (std::size_t i = 0; i < kp; ++i) {
    parent.forwardNtt(u.data() + i * n, i);
  }
  // Nothing below throws: the destination is written only now.
  destination.resize(level.id(), n, k, 2);
  destination.setNttForm(true);
  destination.setScale(1.0);
  const Modulus& last = parentPrimes[k];
  const std::uint64_t halfLast = last.value() >> 1;
  // These tables come from the parent because they describe division by the parent's last prime,
  // the one being dropped. The target level's own tables are for a different prime.
  const auto invLast = parent.invLastMod();
  const auto halfMod = parent.halfLastMod();
  for (std::size_t c = 0; c < 2; ++c) {
    // pk blocks 0 … k are the parent's primes: the key level lists the same primes first.
    for (std::size_t i = 0; i < kp; ++i) {
      std::uint64_t* block = component.data() + i * n;
      kernels::mulPoly(pk.poly(c) + i * n, u.data() + i * n, block, n, parent.reducers()[i]);
      parent.inverseNtt(block, i);
    }
    // Each component draws its own error. It is added after the inverse NTT because it is sampled
    // as coefficients.
    sampleGaussian(prng, parentValues, n, error);
    for (std::size_t i = 0; i < kp; ++i) {
      kernels::addPoly(component.data() + i * n, error.data() + i * n, component.data() + i * n, n, parentValues[i]);
    }
    std::uint64_t* lastBlock = component.data() + k * n;
    // Adding half of p turns the exact division that follows into rounding. For p = 17 and the
    // value 30, the last residue 13 becomes (13 + 8) mod 17 = 4, and (30 + 8 - 4) / 17 = 2, the
    // nearest integer to 30 / 17.
    for (std::size_t t = 0; t < n; ++t) {
      lastBlock[t] = addUintMod(lastBlock[t], halfLast, last);
    }
    std::uint64_t* shifted = error.data(); // the errors are added; reuse their buffer
    // The last block is read by every pass, so the shifted copy goes to a separate buffer and is
    // rebuilt for each remaining prime.
    for (std::size_t i = 0; i < k; ++i) {
      std::uint64_t* dst = destination.poly(c) + i * n;
      kernels::shiftedResidues(lastBlock, shifted, n, last.value(), halfMod[i], parentPrimes[i]);
      kernels::divideByPrime(component.data() + i * n, shifted, dst, n, invLast[i], parentPrimes[i], false);
      // The quotient is in coefficient form, so this transform is what makes the NTT flag set
      // above true.
      level.forwardNtt(dst, i);
    }
  }
  // u and the errors would reveal the message; component holds pk · u.
  secureWipe(u);
  secureWipe(error);
  secureWipe(component);
}

} // namespace orvane::ckks
