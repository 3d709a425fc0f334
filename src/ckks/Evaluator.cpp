/*
 * Validates the operands of the evaluator's operations and stores the context they share. A check
 * on a ciphertext or plaintext finds the level by the operand's id, compares the shape with it and
 * hands the level back, so that the caller takes primes and degree from there. Result scales and
 * key-switching keys have checks of their own, and a failed check throws.
 */
#include "ckks/Evaluator.h"

#include <cmath>
#include <stdexcept>

namespace orvane::ckks {

Evaluator::Evaluator(std::shared_ptr<const Context> context) : context_(std::move(context))
{
  if (!context_) {
    throw std::invalid_argument("context is null");
  }
}

const LevelData& Evaluator::checkCiphertext(const Ciphertext& a) const
{
  const LevelData* level = context_->getLevel(a.levelId());
  if (level == nullptr || level->isKeyLevel() || !a.isNttForm() || a.size() < 2 || a.size() > Ciphertext::MAX_SIZE ||
      a.polyModulusDegree() != level->polyModulusDegree() || a.coeffModulusSize() != level->primeCount() ||
      !std::isfinite(a.scale()) || a.scale() <= 0) {
    throw std::invalid_argument("ciphertext is not valid for the context");
  }
  return *level;
}

const LevelData& Evaluator::checkPlaintext(const Plaintext& p) const
{
  const LevelData* level = context_->getLevel(p.levelId());
  if (level == nullptr || level->isKeyLevel() || p.polyModulusDegree() != level->polyModulusDegree() ||
      p.coeffModulusSize() != level->primeCount() || !std::isfinite(p.scale()) || p.scale() <= 0) {
    throw std::invalid_argument("plaintext is not valid for the context");
  }
  return *level;
}

void Evaluator::checkScaleBound(double scale, const LevelData& level) const
{
  // The negated comparison also turns away NaN, and finiteness is tested before the cast because
  // converting infinity to int is undefined. The logarithm is truncated: with 100 total bits,
  // 2^99.5 passes as 99 and 2^100 is refused.
  if (!(scale > 0) || !std::isfinite(scale) || static_cast<int>(std::log2(scale)) >= level.totalBitCount()) {
    throw std::invalid_argument("scale out of bounds");
  }
}

void Evaluator::checkKeySwitchKey(const KeySwitchKey& key) const
{
  const LevelData& keyLevel = context_->keyLevel();
  const auto& digits = key.digits();
  // The last key-level prime is the special one and has no digit of its own, hence the minus one.
  bool valid = digits.size() == keyLevel.primeCount() - 1;
  for (std::size_t j = 0; valid && j < digits.size(); ++j) {
    const Ciphertext& d = digits[j];
    valid = d.levelId() == keyLevel.id() && d.size() == 2 && d.coeffModulusSize() == keyLevel.primeCount() &&
            d.polyModulusDegree() == keyLevel.polyModulusDegree();
  }
  if (!valid) {
    throw std::invalid_argument("key-switching key is not valid for the context");
  }
}

} // namespace orvane::ckks
