// Evaluator: Galois automorphisms (slot rotations and conjugation).

#include "ckks/Evaluator.h"

#include "ckks/Automorphism.h"
#include "ckks/GaloisElements.h"
#include "ckks/Scratch.h"

#include <cstdlib>
#include <stdexcept>

namespace orvane::ckks {

namespace {

// Only c0 and c1 are permuted and switched below, so a third polynomial would be left under the
// wrong secret.
void requireSizeTwo(const Ciphertext& a)
{
  if (a.size() != 2) {
    throw std::invalid_argument("ciphertext size must be 2");
  }
}

} // namespace

// Expects what applyGalois and rotate establish first: a checked size-2 ciphertext, a valid elt, a
// checked key and a destination shaped by shapeForKeySwitch.
void Evaluator::applyGaloisUnchecked(const Ciphertext& a, std::uint32_t elt, const KeySwitchKey& key,
                                     Ciphertext& destination) const
{
  // (c0, c1) -> (σ(c0), 0) + switch of σ(c1) from σ(s) to s, σ being X -> X^elt. Out of place
  // σ(c0) goes straight to the destination; in place both permuted polynomials go to scratch.
  const LevelData& level = context_->level(a.levelId());
  const std::size_t n = level.polyModulusDegree();
  const std::size_t k = level.primeCount();
  std::vector<std::uint32_t> computed;
  // A null result means the context holds no table for elt. The table built instead lives in
  // `computed`, declared outside the branch so that the pointer stays valid for both permutations.
  const std::vector<std::uint32_t>* table = context_->galoisPermutation(elt);
  if (table == nullptr) {
    computed = galois::nttPermutation(elt, n);
    table = &computed;
  }
  const std::size_t words = k * n;
  std::uint64_t* permuted = scratch(ScratchSlot::GaloisPermuted, 2 * words);
  // A permutation cannot overwrite its own input, because later entries still read it. The first
  // half of the scratch block holds σ(c1), and the second half holds σ(c0) when working in place.
  std::uint64_t* c0 = &destination == &a ? permuted + words : destination.poly(0);
  applyGaloisNtt(std::span<const std::uint64_t>(a.poly(0), words), *table, std::span<std::uint64_t>(c0, words));
  applyGaloisNtt(std::span<const std::uint64_t>(a.poly(1), words), *table, std::span<std::uint64_t>(permuted, words));
  // The switched result adds to σ(c0) in the first output. The second output has no addend, since
  // σ(c1) is consumed by the switch.
  const std::uint64_t* const addends[2] = {c0, nullptr};
  std::uint64_t* const outputs[2] = {destination.poly(0), destination.poly(1)};
  switchKey(level, permuted, key, addends, outputs);
}

void Evaluator::applyGaloisInPlace(Ciphertext& a, std::uint32_t elt, const GaloisKeys& keys) const
{
  applyGalois(a, elt, keys, a);
}

void Evaluator::applyGalois(const Ciphertext& a, std::uint32_t elt, const GaloisKeys& keys,
                            Ciphertext& destination) const
{
  checkCiphertext(a);
  requireSizeTwo(a);
  if (!galois::isValidElt(elt, context_->polyModulusDegree())) {
    throw std::invalid_argument("Galois element is not valid");
  }
  const KeySwitchKey& key = keys.key(elt);
  checkKeySwitchKey(key);
  // Every check and the key lookup come before this line, so a rejected call leaves the
  // destination as it was.
  shapeForKeySwitch(a, destination);
  applyGaloisUnchecked(a, elt, key, destination);
}

void Evaluator::complexConjugateInPlace(Ciphertext& a, const GaloisKeys& keys) const
{
  // Step 0 is how eltFromStep is asked for the conjugation element 2N - 1.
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
  // Throws for |step| >= N/2, so the decomposition below sees only steps in range.
  const std::uint32_t elt = galois::eltFromStep(step, n);
  if (keys.hasKey(elt)) {
    return {elt};
  }
  const auto slots = static_cast<long long>(n / 2);
  std::vector<std::uint32_t> plan;
  for (int term : galois::nonAdjacentForm(step)) {
    // For N = 16 and step 7 the form is -1, +8. With 8 slots the +8 is dropped, and one right
    // rotation by 1 does the work. eltFromStep would reject the full turn.
    if (std::llabs(term) == slots) {
      continue;
    }
    const std::uint32_t termElt = galois::eltFromStep(term, n);
    if (!keys.hasKey(termElt)) {
      throw std::invalid_argument("Galois key not present");
    }
    plan.push_back(termElt);
  }
  // A nonzero step in range leaves at least one term, so this catches step 0, whose form is empty,
  // when no conjugation key is held.
  if (plan.empty()) {
    throw std::invalid_argument("Galois key not present");
  }
  return plan;
}

void Evaluator::rotateInPlace(Ciphertext& a, int step, const GaloisKeys& keys) const { rotate(a, step, keys, a); }

void Evaluator::rotate(const Ciphertext& a, int step, const GaloisKeys& keys, Ciphertext& destination) const
{
  checkCiphertext(a);
  requireSizeTwo(a);
  // Must come before rotationPlan, which would take step 0 for conjugation.
  if (step == 0) {
    if (&destination != &a) {
      destination = a;
    }
    return;
  }
  const std::vector<std::uint32_t> plan = rotationPlan(step, keys);
  // All keys are checked before the first pass, so a bad one cannot leave the destination, or `a`
  // itself when in place, partly rotated.
  for (std::uint32_t elt : plan) {
    checkKeySwitchKey(keys.key(elt));
  }
  shapeForKeySwitch(a, destination);
  const Ciphertext* source = &a;
  for (std::uint32_t elt : plan) {
    applyGaloisUnchecked(*source, elt, keys.key(elt), destination);
    // The first pass reads `a`; later passes work in place on the partial result.
    source = &destination;
  }
}

} // namespace orvane::ckks
