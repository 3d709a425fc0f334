// Evaluator: moving down the modulus chain (rescaling and modulus switching).

#include "ckks/Evaluator.h"

#include "ckks/RnsKernels.h"
#include "ckks/Scratch.h"

#include <cstring>
#include <stdexcept>

namespace orvane::ckks {

namespace {

const LevelData& nextLevelOf(const LevelData& level)
{
  if (level.next() == nullptr) {
    throw std::invalid_argument("end of modulus switching chain reached");
  }
  return *level.next();
}

} // namespace

void Evaluator::rescaleToNextInPlace(Ciphertext& a) const
{
  const LevelData& level = checkCiphertext(a);
  const LevelData& next = nextLevelOf(level);
  const double scale = a.scale() / static_cast<double>(level.primeValues().back());
  checkScaleBound(scale, next);
  rescaleUnchecked(a, level);
  a.setScale(scale);
}

void Evaluator::rescaleToNext(const Ciphertext& a, Ciphertext& destination) const
{
  if (&destination != &a) {
    checkCiphertext(a);
    destination = a;
  }
  rescaleToNextInPlace(destination);
}

void Evaluator::rescaleUnchecked(Ciphertext& a, const LevelData& level) const
{
  // For every polynomial c: c_i <- (c_i - [c]_last) · last^-1 mod q_i, with [c]_last taken in
  // (-last/2, last/2] so that the division rounds to nearest.
  const std::size_t n = level.polyModulusDegree();
  const std::size_t k = level.primeCount();
  const std::size_t lastIndex = k - 1;
  const Modulus& last = level.primes()[lastIndex];
  const std::uint64_t halfLast = last.value() >> 1;
  const auto primes = level.primes();
  const auto invLast = level.invLastMod();
  const auto halfMod = level.halfLastMod();
  std::uint64_t* lastBlock = scratch(ScratchSlot::RescaleLast, n);
  std::uint64_t* reduced = scratch(ScratchSlot::RescaleReduced, n);
  for (std::size_t c = 0; c < a.size(); ++c) {
    std::uint64_t* poly = a.poly(c);
    std::memcpy(lastBlock, poly + lastIndex * n, n * sizeof(std::uint64_t));
    level.inverseNtt(lastBlock, lastIndex);
    for (std::size_t t = 0; t < n; ++t) {
      lastBlock[t] = addUintMod(lastBlock[t], halfLast, last);
    }
    for (std::size_t i = 0; i < lastIndex; ++i) {
      kernels::shiftedResidues(lastBlock, reduced, n, last.value(), halfMod[i], primes[i]);
      level.forwardNttLazy(reduced, i);
      kernels::divideByPrime(poly + i * n, reduced, poly + i * n, n, invLast[i], primes[i], false);
    }
  }
  a.dropPrimes(nextLevelOf(level).id(), lastIndex);
}

void Evaluator::modSwitchToNextInPlace(Ciphertext& a) const
{
  const LevelData& level = checkCiphertext(a);
  const LevelData& next = nextLevelOf(level);
  a.dropPrimes(next.id(), next.primeCount());
}

void Evaluator::modSwitchToNext(const Ciphertext& a, Ciphertext& destination) const
{
  if (&destination != &a) {
    checkCiphertext(a);
    destination = a;
  }
  modSwitchToNextInPlace(destination);
}

void Evaluator::modSwitchToNextInPlace(Plaintext& p) const
{
  const LevelData& level = checkPlaintext(p);
  const LevelData& next = nextLevelOf(level);
  p.dropPrimes(next.id(), next.primeCount());
}

void Evaluator::modSwitchToNext(const Plaintext& p, Plaintext& destination) const
{
  if (&destination != &p) {
    checkPlaintext(p);
    destination = p;
  }
  modSwitchToNextInPlace(destination);
}

void Evaluator::modSwitchToInPlace(Ciphertext& a, const LevelId& levelId) const
{
  const LevelData& level = checkCiphertext(a);
  const LevelData& target = context_->level(levelId);
  if (target.isKeyLevel() || target.chainIndex() > level.chainIndex()) {
    throw std::invalid_argument("cannot switch to a higher level");
  }
  a.dropPrimes(target.id(), target.primeCount());
}

void Evaluator::modSwitchTo(const Ciphertext& a, const LevelId& levelId, Ciphertext& destination) const
{
  if (&destination != &a) {
    const LevelData& level = checkCiphertext(a);
    const LevelData& target = context_->level(levelId);
    if (target.isKeyLevel() || target.chainIndex() > level.chainIndex()) {
      throw std::invalid_argument("cannot switch to a higher level");
    }
    destination = a;
  }
  modSwitchToInPlace(destination, levelId);
}

void Evaluator::modSwitchToInPlace(Plaintext& p, const LevelId& levelId) const
{
  const LevelData& level = checkPlaintext(p);
  const LevelData& target = context_->level(levelId);
  if (target.isKeyLevel() || target.chainIndex() > level.chainIndex()) {
    throw std::invalid_argument("cannot switch to a higher level");
  }
  p.dropPrimes(target.id(), target.primeCount());
}

void Evaluator::modSwitchTo(const Plaintext& p, const LevelId& levelId, Plaintext& destination) const
{
  if (&destination != &p) {
    const LevelData& level = checkPlaintext(p);
    const LevelData& target = context_->level(levelId);
    if (target.isKeyLevel() || target.chainIndex() > level.chainIndex()) {
      throw std::invalid_argument("cannot switch to a higher level");
    }
    destination = p;
  }
  modSwitchToInPlace(destination, levelId);
}

} // namespace orvane::ckks
