// Evaluator: additions, negation and products (no key switching).

#include "ckks/Evaluator.h"

#include "ckks/RnsKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orvane::ckks {

namespace {

// scalesClose tells whether two scales agree within 2^-52 relatively (absolutely below 1).
bool scalesClose(double a, double b) noexcept
{
  // The floor of 1.0 makes the tolerance absolute for small scales. Above 1 it admits adjacent
  // doubles but nothing further apart: 2^40 and 2^40 + 2^-12 differ by 2^-12, just under the
  // bound, while a gap of 2^-11 fails.
  const double factor = std::max({std::fabs(a), std::fabs(b), 1.0});
  return std::fabs(a - b) < std::numeric_limits<double>::epsilon() * factor;
}

void requireSameLevel(const LevelId& a, const LevelId& b)
{
  if (a != b) {
    throw std::invalid_argument("level mismatch");
  }
}

void requireCloseScales(double a, double b)
{
  if (!scalesClose(a, b)) {
    throw std::invalid_argument("scale mismatch");
  }
}

// Shapes `destination` like `a` with `size` polynomials; keeps its data when it is `a` itself.
void shapeLike(const Ciphertext& a, Ciphertext& destination, std::size_t size)
{
  // In place, resizePolys changes the polynomial count and keeps the leading polynomials, which
  // the caller still has to read. Callers fetch their poly() pointers after this call, so none is
  // held across the resize.
  if (&destination == &a) {
    destination.resizePolys(size);
  } else {
    destination.resize(a.levelId(), a.polyModulusDegree(), a.coeffModulusSize(), size);
  }
}

} // namespace

void Evaluator::negateInPlace(Ciphertext& a) const { negate(a, a); }

void Evaluator::negate(const Ciphertext& a, Ciphertext& destination) const
{
  const LevelData& level = checkCiphertext(a);
  const double scale = a.scale();
  shapeLike(a, destination, a.size());
  const std::size_t n = level.polyModulusDegree();
  const auto primes = level.primeValues();
  for (std::size_t p = 0; p < a.size(); ++p) {
    for (std::size_t i = 0; i < primes.size(); ++i) {
      kernels::negatePoly(a.poly(p) + i * n, destination.poly(p) + i * n, n, primes[i]);
    }
  }
  destination.setScale(scale);
  destination.setNttForm(true);
}

void Evaluator::addInPlace(Ciphertext& a, const Ciphertext& b) const { add(a, b, a); }

void Evaluator::subInPlace(Ciphertext& a, const Ciphertext& b) const { sub(a, b, a); }

void Evaluator::add(const Ciphertext& a, const Ciphertext& b, Ciphertext& destination) const
{
  addOrSub(a, b, destination, false);
}

void Evaluator::sub(const Ciphertext& a, const Ciphertext& b, Ciphertext& destination) const
{
  addOrSub(a, b, destination, true);
}

void Evaluator::addOrSub(const Ciphertext& a, const Ciphertext& b, Ciphertext& destination, bool subtract) const
{
  const LevelData& level = checkCiphertext(a);
  // The returned level is not needed: once the ids are known to be equal, the level of a describes
  // both operands.
  checkCiphertext(b);
  requireSameLevel(a.levelId(), b.levelId());
  requireCloseScales(a.scale(), b.scale());
  // The scale and both sizes are copied out before the destination is shaped. If the destination
  // is the shorter operand, its size() grows with the resize, and the loops below could no longer
  // tell which polynomials it really had. The result carries a's scale even when b's differs in
  // the last bit.
  const double scale = a.scale();
  const std::size_t sizeA = a.size();
  const std::size_t sizeB = b.size();
  const std::size_t common = std::min(sizeA, sizeB);
  const std::size_t n = level.polyModulusDegree();
  const std::size_t words = n * level.primeCount();
  const auto primes = level.primeValues();
  // Shape the destination first; the operands are read through their objects afterwards, so an
  // aliased destination sees its own (kept) data.
  if (&destination == &b && &destination != &a) {
    // shapeLike recognises only a as an aliased destination, so b needs this branch to keep its
    // words. When all three are one object, the other branch handles it.
    destination.resizePolys(std::max(sizeA, sizeB));
  } else {
    shapeLike(a, destination, std::max(sizeA, sizeB));
  }
  for (std::size_t p = 0; p < common; ++p) {
    for (std::size_t i = 0; i < primes.size(); ++i) {
      const std::size_t offset = i * n;
      if (subtract) {
        kernels::subPoly(a.poly(p) + offset, b.poly(p) + offset, destination.poly(p) + offset, n, primes[i]);
      } else {
        kernels::addPoly(a.poly(p) + offset, b.poly(p) + offset, destination.poly(p) + offset, n, primes[i]);
      }
    }
  }
  // Polynomials only the longer operand has: copied (negated when they come from b in a difference).
  if (sizeA > sizeB && &destination != &a) {
    // One copy covers the whole tail because the polynomials lie one after another, each of the
    // given number of words. For sizes 3 and 2, common is 2 and one polynomial is copied. If the
    // destination is a, the tail is already in place.
    std::memcpy(destination.poly(common), a.poly(common), (sizeA - common) * words * sizeof(std::uint64_t));
  }
  // Runs only when b is the longer operand. For sizes 2 and 3, a sum ends in b2 and a difference
  // in -b2. The negation is needed even when the destination is b, whereas a plain copy onto
  // itself can be skipped.
  for (std::size_t p = common; p < sizeB; ++p) {
    if (subtract) {
      for (std::size_t i = 0; i < primes.size(); ++i) {
        kernels::negatePoly(b.poly(p) + i * n, destination.poly(p) + i * n, n, primes[i]);
      }
    } else if (&destination != &b) {
      std::memcpy(destination.poly(p), b.poly(p), words * sizeof(std::uint64_t));
    }
  }
  destination.setScale(scale);
  destination.setNttForm(true);
}

void Evaluator::addPlainInPlace(Ciphertext& a, const Plaintext& p) const { addPlain(a, p, a); }

void Evaluator::subPlainInPlace(Ciphertext& a, const Plaintext& p) const { subPlain(a, p, a); }

void Evaluator::addPlain(const Ciphertext& a, const Plaintext& p, Ciphertext& destination) const
{
  addOrSubPlain(a, p, destination, false);
}

void Evaluator::subPlain(const Ciphertext& a, const Plaintext& p, Ciphertext& destination) const
{
  addOrSubPlain(a, p, destination, true);
}

void Evaluator::addOrSubPlain(const Ciphertext& a, const Plaintext& p, Ciphertext& destination, bool subtract) const
{
  const LevelData& level = checkCiphertext(a);
  checkPlaintext(p);
  requireSameLevel(a.levelId(), p.levelId());
  requireCloseScales(a.scale(), p.scale());
  // Copying after the checks leaves the destination untouched when an argument is refused, and
  // brings along the scale, the form and the polynomials from index 1 up. Those need no change:
  // decryption adds c0 without a secret-key factor, so adding p to c0 alone adds it to the
  // message.
  if (&destination != &a) {
    destination = a;
  }
  const std::size_t n = level.polyModulusDegree();
  const auto primes = level.primeValues();
  for (std::size_t i = 0; i < primes.size(); ++i) {
    std::uint64_t* c0 = destination.poly(0) + i * n;
    // A constant polynomial has the same value at each evaluation point, so one stored residue per
    // prime is applied to all n words of the block.
    if (p.isConstant()) {
      kernels::addPolyScalar(c0, p.data()[i], c0, n, primes[i], subtract);
    } else if (subtract) {
      kernels::subPoly(c0, p.data() + i * n, c0, n, primes[i]);
    } else {
      kernels::addPoly(c0, p.data() + i * n, c0, n, primes[i]);
    }
  }
}

void Evaluator::multiplyInPlace(Ciphertext& a, const Ciphertext& b) const { multiply(a, b, a); }

void Evaluator::multiply(const Ciphertext& a, const Ciphertext& b, Ciphertext& destination) const
{
  const LevelData& level = checkCiphertext(a);
  checkCiphertext(b);
  requireSameLevel(a.levelId(), b.levelId());
  // The product scale is tested against the current level, since multiplying drops no prime. Two
  // scales of 2^40 give 2^80, which needs a level of at least 81 bits in total.
  const double scale = a.scale() * b.scale();
  checkScaleBound(scale, level);
  const std::size_t sizeA = a.size();
  const std::size_t sizeB = b.size();
  const std::size_t sizeR = sizeA + sizeB - 1;
  if (sizeR > Ciphertext::MAX_SIZE) {
    throw std::invalid_argument("ciphertext size too large");
  }
  const std::size_t n = level.polyModulusDegree();
  const auto primes = level.primes();

  if (sizeA == 2 && sizeB == 2) {
    // (a0, a1) x (b0, b1) = (a0 b0, a0 b1 + a1 b0, a1 b1); every coefficient reads its inputs
    // before writing, so the destination may be either operand.
    if (&destination == &a || &destination == &b) {
      // Keeps the operand's two polynomials and adds room for the third. The poly() calls in the
      // loop come after this, so they see the resized storage.
      destination.resizePolys(3);
    } else {
      destination.resize(a.levelId(), n, primes.size(), 3);
    }
    for (std::size_t i = 0; i < primes.size(); ++i) {
      const std::size_t offset = i * n;
      kernels::tensorPoly(a.poly(0) + offset, a.poly(1) + offset, b.poly(0) + offset, b.poly(1) + offset,
                          destination.poly(0) + offset, destination.poly(1) + offset, destination.poly(2) + offset, n,
                          level.reducers()[i]);
    }
  } else {
    // General sizes: d_m = sum over i + j = m of a_i b_j, accumulated lazily (at most 16 terms of
    // products below 2^122 each fit 128 bits); straight into the destination unless it is an operand.
    Ciphertext temporary;
    // Here a whole polynomial of the result is written before the next is computed, so writing
    // into an operand would destroy input: d_0 would replace a_0, which d_1 still reads.
    const bool aliased = &destination == &a || &destination == &b;
    Ciphertext& result = aliased ? temporary : destination;
    result.resize(a.levelId(), n, primes.size(), sizeR);
    for (std::size_t i = 0; i < primes.size(); ++i) {
      const Modulus& q = primes[i];
      for (std::size_t m = 0; m < sizeR; ++m) {
        std::uint64_t* d = result.poly(m) + i * n;
        // These bounds keep both indices in range, that is ia < sizeA and m - ia < sizeB. With
        // sizes 3 and 2, m = 1 runs ia from 0 to 1 (a0 b1 + a1 b0), and m = 3 gives first = last =
        // 2, the single term a2 b1.
        const std::size_t first = m >= sizeB ? m - sizeB + 1 : 0;
        const std::size_t last = std::min(m, sizeA - 1);
        for (std::size_t t = 0; t < n; ++t) {
          Uint128 sum = 0;
          for (std::size_t ia = first; ia <= last; ++ia) {
            // The cast must come before the multiplication, or the product would be cut to 64
            // bits. Reduction waits until the sum is complete, one per coefficient rather than one
            // per term.
            sum += static_cast<Uint128>(a.poly(ia)[i * n + t]) * b.poly(m - ia)[i * n + t];
          }
          d[t] = barrettReduce128(sum, q);
        }
      }
    }
    if (aliased) {
      destination = std::move(temporary);
    }
  }
  destination.setScale(scale);
  destination.setNttForm(true);
}

void Evaluator::squareInPlace(Ciphertext& a) const { square(a, a); }

void Evaluator::square(const Ciphertext& a, Ciphertext& destination) const
{
  const LevelData& level = checkCiphertext(a);
  // The dedicated kernel covers two polynomials. Other sizes go through multiply with a as both
  // operands, which repeats the checks, enforces the size limit and handles a destination that is
  // a.
  if (a.size() != 2) {
    multiply(a, a, destination);
    return;
  }
  const double scale = a.scale() * a.scale();
  checkScaleBound(scale, level);
  const std::size_t n = level.polyModulusDegree();
  const auto primes = level.primes();
  // With equal operands the two cross terms coincide, so the three results are a0², 2 a0 a1 and
  // a1². In place, a gains its third polynomial here and keeps the two inputs.
  shapeLike(a, destination, 3);
  for (std::size_t i = 0; i < primes.size(); ++i) {
    const std::size_t offset = i * n;
    kernels::squarePoly(a.poly(0) + offset, a.poly(1) + offset, destination.poly(0) + offset,
                        destination.poly(1) + offset, destination.poly(2) + offset, n, level.reducers()[i]);
  }
  destination.setScale(scale);
  destination.setNttForm(true);
}

void Evaluator::multiplyPlainInPlace(Ciphertext& a, const Plaintext& p) const { multiplyPlain(a, p, a); }

void Evaluator::multiplyPlain(const Ciphertext& a, const Plaintext& p, Ciphertext& destination) const
{
  const LevelData& level = checkCiphertext(a);
  checkPlaintext(p);
  requireSameLevel(a.levelId(), p.levelId());
  const double scale = a.scale() * p.scale();
  checkScaleBound(scale, level);
  const std::size_t n = level.polyModulusDegree();
  const auto reducers = level.reducers();
  const std::size_t stride = reducers.size() * n; // words of one polynomial
  // A plaintext acts as a single polynomial, so the product keeps the size of a and needs no
  // relinearisation.
  shapeLike(a, destination, a.size());
  if (p.isConstant()) {
    // A constant's NTT form is one residue per prime: a product by scalars.
    const auto primes = level.primes();
    for (std::size_t i = 0; i < primes.size(); ++i) {
      // The operand is built once per prime and reused for all polynomials, since Shoup
      // multiplication relies on a quotient precomputed for a fixed factor. Blocks of prime i
      // start at i · n and repeat at the stride: with n = 4 and 3 primes, prime 1 is found at
      // words 4, 16 and so on.
      kernels::mulPolyScalarMany(a.data() + i * n, ShoupOperand(p.data()[i], primes[i]), destination.data() + i * n,
                                 a.size(), stride, n, primes[i]);
    }
    destination.setScale(scale);
    destination.setNttForm(true);
    return;
  }
  // Prime by prime, every polynomial in one pass that reads the plaintext block once.
  for (std::size_t i = 0; i < reducers.size(); ++i) {
    kernels::mulPolyMany(a.data() + i * n, p.data() + i * n, destination.data() + i * n, a.size(), stride, n,
                         reducers[i]);
  }
  destination.setScale(scale);
  destination.setNttForm(true);
}

} // namespace orvane::ckks
