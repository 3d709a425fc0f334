// Evaluator: moving down the modulus chain (rescaling and modulus switching).

#include "ckks/Evaluator.h"

#include "ckks/ModArith.h"
#include "ckks/NttKernels.h"
#include "ckks/Scratch.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace orvane::ckks {

namespace {

// Guards the steps that remove one prime: the lowest level has no successor, so the request is
// refused here instead of following a null pointer.
const LevelData& nextLevelOf(const LevelData& level)
{
  if (level.next() == nullptr) {
    throw std::invalid_argument("end of modulus switching chain reached");
  }
  return *level.next();
}

} // namespace

void Evaluator::rescaleToNextInPlace(Ciphertext& a) const { rescaleToNext(a, a); }

void Evaluator::rescaleToNext(const Ciphertext& a, Ciphertext& destination) const
{
  const LevelData& level = checkCiphertext(a);
  const LevelData& next = nextLevelOf(level);
  // Dividing the ciphertext by the last prime divides the encoded values too, so the scale must
  // follow: 2^80 over a prime near 2^40 leaves about 2^40. The bound is that of the next level,
  // where the result will live and fewer bits are available.
  const double scale = a.scale() / static_cast<double>(level.primeValues().back());
  checkScaleBound(scale, next);
  const std::size_t size = a.size();
  const std::size_t n = level.polyModulusDegree();
  if (&destination != &a) {
    destination.resize(next.id(), n, next.primeCount(), size);
  }
  // In place the quotients overwrite blocks already read: polynomial c moves from offset c·k·N to
  // c·(k - 1)·N, and shrinking the ciphertext afterwards keeps those leading words.
  rescaleUnchecked(a.data(), size, destination.data(), level);
  if (&destination == &a) {
    destination.resize(next.id(), n, next.primeCount(), size);
  }
  destination.setScale(scale);
  destination.setNttForm(true);
}

void Evaluator::rescaleUnchecked(const std::uint64_t* input, std::size_t size, std::uint64_t* output,
                                 const LevelData& level) const
{
  // For every polynomial c: c_i <- (c_i - [c]_last) · last^-1 mod q_i, with [c]_last taken in
  // (-last/2, last/2] so that the division rounds to nearest: one inverse transform of the last
  // block (adding last/2), then one forward transform per other prime carrying the subtraction
  // and the product.
  const std::size_t n = level.polyModulusDegree();
  const std::size_t k = level.primeCount();
  // Serves both as the index of the prime divided out and as the number of primes that remain,
  // hence the block count of an output polynomial.
  const std::size_t lastIndex = k - 1;
  const std::uint64_t last = level.primeValues()[lastIndex];
  const auto invLast = level.invLastMod();
  const auto halfMod = level.halfLastMod();
  std::uint64_t* remainder = scratch(ScratchSlot::RescaleLast, n);
  std::uint64_t* work = scratch(ScratchSlot::RescaleReduced, n);
  for (std::size_t c = 0; c < size; ++c) {
    const std::uint64_t* in = input + c * k * n;
    // Writing never overtakes reading when output is input. With k = 3, polynomial 1 is read from
    // blocks 3 to 5 and written to blocks 2 and 3: block 3 is consumed before it is overwritten,
    // and block 5 has already gone to the remainder buffer.
    std::uint64_t* out = output + c * lastIndex * n;
    // Adding half before reducing, and taking it off again later, centres the remainder. With last
    // = 7 and c = 12, (12 + 3) mod 7 = 1 and 1 - 3 = -2, so the quotient is (12 + 2) / 7 = 2, the
    // nearest integer to 12/7.
    kernels::inverseNttAdd(in + lastIndex * n, remainder, last >> 1, level.ntt(lastIndex));
    for (std::size_t i = 0; i < lastIndex; ++i) {
      kernels::PrimeDivision division;
      division.remainder = remainder;
      division.bound = last;
      division.halfMod = halfMod[i];
      division.invP = invLast[i];
      division.dividend = in + i * n;
      division.output = out + i * n;
      division.work = work;
      kernels::divideByPrimeNtt(division, level.ntt(i));
    }
  }
}

void Evaluator::modSwitchToNextInPlace(Ciphertext& a) const
{
  const LevelData& level = checkCiphertext(a);
  const LevelData& next = nextLevelOf(level);
  // No residue is recomputed: the decryption relation holds modulo each prime separately, so it
  // still holds for the primes that stay.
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
  // A larger chain index means more primes, which dropping cannot supply. The current level itself
  // is accepted and drops nothing. The key level is ruled out separately because no ciphertext may
  // live there.
  if (target.isKeyLevel() || target.chainIndex() > level.chainIndex()) {
    throw std::invalid_argument("cannot switch to a higher level");
  }
  a.dropPrimes(target.id(), target.primeCount());
}

void Evaluator::modSwitchTo(const Ciphertext& a, const LevelId& levelId, Ciphertext& destination) const
{
  // The whole request is checked before the copy, so a refused one leaves the destination as it
  // was. The in-place call then repeats the checks on the copy.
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
  // Same order as for ciphertexts: validate against the source, copy, then drop primes in the
  // copy.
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

void Evaluator::raiseModulusInPlace(Ciphertext& a, std::size_t chainIndex) const { raiseModulus(a, chainIndex, a); }

void Evaluator::raiseModulus(const Ciphertext& a, std::size_t chainIndex, Ciphertext& destination) const
{
  const LevelData& level = checkCiphertext(a);
  if (level.chainIndex() != 0) {
    throw std::invalid_argument("modulus raising needs a ciphertext at chain index 0");
  }
  // Tested before the index is used for the lookup. A target of 0 is allowed: the loop over
  // further primes then does not run and the result equals the input.
  if (chainIndex > context_->topChainIndex()) {
    throw std::invalid_argument("modulus raising target above the top data level");
  }
  const LevelData& target = context_->levelAt(chainIndex);
  const std::size_t n = level.polyModulusDegree();
  const std::size_t size = a.size();
  const std::size_t k = target.primeCount();
  const double scale = a.scale();
  // The residues mod p0, in NTT and in coefficient form, kept aside while the destination grows
  // (at chain index 0 a ciphertext holds one block per polynomial, contiguously).
  const std::vector<std::uint64_t> nttLow(a.data(), a.data() + size * n);
  std::vector<std::uint64_t> coeffLow(nttLow);
  for (std::size_t c = 0; c < size; ++c) {
    // The lift to other primes works on integer coefficients, and NTT values modulo p0 say nothing
    // directly about values modulo another prime, so the transform has to be undone first.
    level.inverseNtt(coeffLow.data() + c * n, 0);
  }
  destination.resize(target.id(), n, k, size);
  const std::uint64_t p0 = level.primeValues()[0];
  const std::uint64_t half = p0 >> 1;
  const auto primes = target.primes();
  for (std::size_t c = 0; c < size; ++c) {
    const std::uint64_t* coeffs = coeffLow.data() + c * n;
    std::uint64_t* poly = destination.poly(c);
    // Centring changes a coefficient by 0 or p0, which is nothing modulo p0. The first block can
    // therefore be taken over in NTT form without another transform.
    std::copy(nttLow.data() + c * n, nttLow.data() + (c + 1) * n, poly);
    for (std::size_t i = 1; i < k; ++i) {
      const Modulus& q = primes[i];
      const std::uint64_t p0ModQ = barrettReduce64(p0, q);
      std::uint64_t* out = poly + i * n;
      for (std::size_t j = 0; j < n; ++j) {
        // A residue above p0/2 stands for the negative integer x - p0.
        const std::uint64_t x = coeffs[j];
        // p0 may be larger than q, so x is reduced before the modular subtraction. With p0 = 7,
        // half = 3 and q = 11, x = 5 stands for -2: r = 5, and 5 - 7 modulo 11 gives 9, which is
        // -2.
        const std::uint64_t r = barrettReduce64(x, q);
        out[j] = x > half ? subUintMod(r, p0ModQ, q) : r;
      }
      // Returns the lifted block to NTT form at its own prime, matching the first block and the
      // flag set at the end.
      target.forwardNtt(out, i);
    }
  }
  destination.setScale(scale);
  destination.setNttForm(true);
}

} // namespace orvane::ckks
