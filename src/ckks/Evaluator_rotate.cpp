// Evaluator: Galois automorphisms (slot rotations and conjugation).

#include "ckks/Evaluator.h"

#include "ckks/Automorphism.h"
#include "ckks/GaloisElements.h"
#include "ckks/Scratch.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvane::ckks {

namespace {

void requireSizeTwo(const Ciphertext& a)
{
  if (a.size() != 2) {
    throw std::invalid_argument("ciphertext size must be 2");
  }
}

} // namespace

void Evaluator::applyGaloisUnchecked(Ciphertext& a, std::uint32_t elt, const KeySwitchKey& key) const
{
  // (c0, c1) -> (σ(c0), 0) + switch of σ(c1) from σ(s) to s, σ being X -> X^elt.
  const LevelData& level = context_->level(a.levelId());
  const std::size_t n = level.polyModulusDegree();
  const std::size_t k = level.primeCount();
  std::vector<std::uint32_t> computed;
  const std::vector<std::uint32_t>* table = context_->galoisPermutation(elt);
  if (table == nullptr) {
    computed = galois::nttPermutation(elt, n);
    table = &computed;
  }
  std::uint64_t* permuted = scratch(ScratchSlot::GaloisPermuted, 2 * k * n);
  applyGaloisNtt(std::span<const std::uint64_t>(a.data(), 2 * k * n), *table,
                 std::span<std::uint64_t>(permuted, 2 * k * n));
  std::memcpy(a.poly(0), permuted, k * n * sizeof(std::uint64_t));
  std::memset(a.poly(1), 0, k * n * sizeof(std::uint64_t));
  switchKeyAdd(a, permuted + k * n, key);
}

void Evaluator::applyGaloisInPlace(Ciphertext& a, std::uint32_t elt, const GaloisKeys& keys) const
{
  checkCiphertext(a);
  requireSizeTwo(a);
  if (!galois::isValidElt(elt, context_->polyModulusDegree())) {
    throw std::invalid_argument("Galois element is not valid");
  }
  const KeySwitchKey& key = keys.key(elt);
  checkKeySwitchKey(key);
  applyGaloisUnchecked(a, elt, key);
}

void Evaluator::applyGalois(const Ciphertext& a, std::uint32_t elt, const GaloisKeys& keys,
                            Ciphertext& destination) const
{
  if (&destination != &a) {
    checkCiphertext(a);
    requireSizeTwo(a);
    if (!galois::isValidElt(elt, context_->polyModulusDegree())) {
      throw std::invalid_argument("Galois element is not valid");
    }
    checkKeySwitchKey(keys.key(elt));
    destination = a;
  }
  applyGaloisInPlace(destination, elt, keys);
}

void Evaluator::complexConjugateInPlace(Ciphertext& a, const GaloisKeys& keys) const
{
  applyGaloisInPlace(a, galois::eltFromStep(0, context_->polyModulusDegree()), keys);
}

void Evaluator::complexConjugate(const Ciphertext& a, const GaloisKeys& keys, Ciphertext& destination) const
{
  applyGalois(a, galois::eltFromStep(0, context_->polyModulusDegree()), keys, destination);
}

std::vector<std::uint32_t> Evaluator::rotationPlan(int step, const GaloisKeys& keys) const
{
  // The key of the step itself when present; otherwise the signed powers of two of its
  // non-adjacent form (a term ±N/2 is a full turn and is skipped). Every key must be present.
  const std::size_t n = context_->polyModulusDegree();
  const std::uint32_t elt = galois::eltFromStep(step, n);
  if (keys.hasKey(elt)) {
    return {elt};
  }
  const auto slots = static_cast<long long>(n / 2);
  std::vector<std::uint32_t> plan;
  for (int term : galois::nonAdjacentForm(step)) {
    if (std::llabs(term) == slots) {
      continue;
    }
    const std::uint32_t termElt = galois::eltFromStep(term, n);
    if (!keys.hasKey(termElt)) {
      throw std::invalid_argument("Galois key not present");
    }
    plan.push_back(termElt);
  }
  if (plan.empty()) {
    throw std::invalid_argument("Galois key not present");
  }
  return plan;
}

void Evaluator::rotateInPlace(Ciphertext& a, int step, const GaloisKeys& keys) const
{
  checkCiphertext(a);
  requireSizeTwo(a);
  if (step == 0) {
    return;
  }
  const std::vector<std::uint32_t> plan = rotationPlan(step, keys);
  for (std::uint32_t elt : plan) {
    checkKeySwitchKey(keys.key(elt));
  }
  for (std::uint32_t elt : plan) {
    applyGaloisUnchecked(a, elt, keys.key(elt));
  }
}

void Evaluator::rotate(const Ciphertext& a, int step, const GaloisKeys& keys, Ciphertext& destination) const
{
  if (&destination != &a) {
    checkCiphertext(a);
    requireSizeTwo(a);
    if (step != 0) {
      for (std::uint32_t elt : rotationPlan(step, keys)) {
        checkKeySwitchKey(keys.key(elt));
      }
    }
    destination = a;
  }
  rotateInPlace(destination, step, keys);
}

} // namespace orvane::ckks
