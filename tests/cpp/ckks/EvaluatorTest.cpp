// Encryption, decryption and every evaluator operation against plain references.

#include "EngineTestHelpers.h"
#include "ckks/GaloisElements.h"
#include "ckks/OmpExceptionCapture.h"
#include "ckks/Simd.h"
#include "common/OmpLoopOrdering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace orvane::ckks {
namespace {

using test::Engine;
using test::makeParameters;
using test::maxError;
using test::randomSlots;
using test::Slots;

// Runs encryption and the evaluator's operations and compares the decrypted slots with the same
// arithmetic on plain complex numbers, within an error bound. Where two paths must agree, as with
// vector and portable kernels, in-place and out-of-place calls, or parallel and serial loops,
// exact words are compared instead. Encryption draws fresh randomness, so such tests encrypt once
// and feed the same ciphertexts to both paths. Most tests share one of two engines built on first
// use, while the precision tests build larger rings of their own. The scale of 2^40 matches the
// 40-bit middle primes, so that rescaling a product returns to about the same scale.
constexpr double SCALE = 1ULL << 40;

// One small engine for the logic tests (N = 1024, three data primes, 40-bit middle primes).
Engine& smallEngine()
{
  // The 50-bit last prime is the special one, so the data levels have 130, 90 and 50 bits. The
  // engine is static to pay for key generation once, and the default argument adds the
  // power-of-two Galois keys.
  static Engine engine(makeParameters(1024, {50, 40, 40, 50}));
  return engine;
}

// The message must match in full, so a refusal for another reason does not pass. FAIL leaves this
// helper only, so the calling test goes on. An exception of another type is not caught here and
// fails the test.
template <typename F>
void expectInvalidArgument(F&& f, const std::string& message)
{
  try {
    f();
    FAIL() << "no exception, expected " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(Encryption, DecryptsAtEveryLevel)
{
  Engine& e = smallEngine();
  const Slots values = randomSlots(e.slots(), 1.0, 1);
  // Starts at the top data level and stops when next() returns null after the last one, where a
  // single 50-bit prime still leaves ten bits above the scale of 2^40.
  for (const LevelData* level = &e.context->firstDataLevel(); level != nullptr; level = level->next()) {
    const Ciphertext ct = e.encrypt(values, *level, SCALE);
    EXPECT_EQ(ct.levelId(), level->id());
    EXPECT_EQ(ct.size(), 2u);
    EXPECT_EQ(ct.scale(), SCALE);
    EXPECT_FALSE(ct.isTransparent());
    EXPECT_LT(maxError(e.decrypt(ct), values), 1e-8) << "chain index " << level->chainIndex();
  }
}

TEST(Encryption, FreshRandomnessPerCall)
{
  Engine& e = smallEngine();
  const Plaintext plain = e.encode(randomSlots(e.slots(), 1.0, 2), e.context->firstDataLevel(), SCALE);
  Ciphertext a, b;
  e.encryptor->encrypt(plain, a);
  e.encryptor->encrypt(plain, b);
  // Encrypting the same plaintext twice must give different words, since equal ciphertexts would
  // reveal equal messages.
  EXPECT_FALSE(std::equal(a.data(), a.data() + a.wordCount(), b.data()));
}

TEST(Encryption, RefusesForeignAndEmptyPlaintexts)
{
  Engine& e = smallEngine();
  Ciphertext ct;
  expectInvalidArgument([&] { e.encryptor->encrypt(Plaintext(), ct); }, "plaintext is not valid for the context");
  // The degree is the same but a prime is missing, so the level ids differ. The refusal must come
  // from the level and not from the ring size.
  Engine other(makeParameters(1024, {50, 40, 50}), false);
  const Plaintext foreign = other.encode({1.0}, other.context->firstDataLevel(), SCALE);
  expectInvalidArgument([&] { e.encryptor->encrypt(foreign, ct); }, "plaintext is not valid for the context");
  // Both refusals have to happen before anything is written to the destination.
  EXPECT_TRUE(ct.empty());
}

// Binary operations on two fresh ciphertexts (or a ciphertext and a plaintext), table-driven.
struct BinaryCase
{
  const char* name;
  // One signature serves unary, binary and plaintext operations; a case ignores the operands it
  // does not need. The last argument may be the same object as the first ciphertext.
  std::function<void(const Engine&, const Ciphertext&, const Ciphertext&, const Plaintext&, Ciphertext&)> run;
  // Computes one slot from the two plain inputs. The second input stands for the ciphertext b as
  // well as for the plaintext p.
  std::function<std::complex<double>(std::complex<double>, std::complex<double>)> reference;
};

class BinaryOps : public ::testing::TestWithParam<BinaryCase>
{};

TEST_P(BinaryOps, MatchReferenceInPlaceAndOutOfPlace)
{
  Engine& e = smallEngine();
  const Slots x = randomSlots(e.slots(), 1.0, 3);
  const Slots y = randomSlots(e.slots(), 1.0, 4);
  const Ciphertext a = e.encrypt(x, SCALE);
  const Ciphertext b = e.encrypt(y, SCALE);
  // p encodes the same values as b, so ciphertext and plaintext variants can share one reference
  // value.
  const Plaintext p = e.encode(y, e.context->firstDataLevel(), SCALE);
  Slots expected(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    expected[i] = GetParam().reference(x[i], y[i]);
  }
  Ciphertext out;
  GetParam().run(e, a, b, p, out);
  EXPECT_LT(maxError(e.decrypt(out), expected), 1e-7);
  // Destination aliasing the first operand.
  Ciphertext alias = a;
  // The first operand is also the destination, so an operation that overwrites output words before
  // it has read the matching input would give wrong slots. a is copied first because the case
  // above used it as it is.
  GetParam().run(e, alias, b, p, alias);
  EXPECT_LT(maxError(e.decrypt(alias), expected), 1e-7);
}

INSTANTIATE_TEST_SUITE_P(
    Evaluator, BinaryOps,
    ::testing::Values(
        BinaryCase{"Add", [](const Engine& e, auto& a, auto& b, auto&, auto& out) { e.evaluator->add(a, b, out); },
                   [](auto x, auto y) { return x + y; }},
        BinaryCase{"Sub", [](const Engine& e, auto& a, auto& b, auto&, auto& out) { e.evaluator->sub(a, b, out); },
                   [](auto x, auto y) { return x - y; }},
        BinaryCase{"Negate", [](const Engine& e, auto& a, auto&, auto&, auto& out) { e.evaluator->negate(a, out); },
                   [](auto x, auto) { return -x; }},
        BinaryCase{"AddPlain",
                   [](const Engine& e, auto& a, auto&, auto& p, auto& out) { e.evaluator->addPlain(a, p, out); },
                   [](auto x, auto y) { return x + y; }},
        BinaryCase{"SubPlain",
                   [](const Engine& e, auto& a, auto&, auto& p, auto& out) { e.evaluator->subPlain(a, p, out); },
                   [](auto x, auto y) { return x - y; }},
        BinaryCase{"MultiplyNoRelin",
                   [](const Engine& e, auto& a, auto& b, auto&, auto& out) {
                     e.evaluator->multiply(a, b, out);
                     ASSERT_EQ(out.size(), 3u);
                     // Nothing is rescaled here, so decryption has to cope with three polynomials
                     // and a scale of 2^80, which fits the 130-bit top level.
                     ASSERT_EQ(out.scale(), SCALE * SCALE);
                   },
                   [](auto x, auto y) { return x * y; }},
        BinaryCase{"MultiplyRelinRescale",
                   [](const Engine& e, auto& a, auto& b, auto&, auto& out) {
                     e.evaluator->multiply(a, b, out);
                     // Relinearization brings the product from three polynomials back to two, and
                     // rescaling then drops a prime, taking the scale from 2^80 to about 2^40.
                     e.evaluator->relinearizeInPlace(out, e.relinKeys);
                     ASSERT_EQ(out.size(), 2u);
                     e.evaluator->rescaleToNextInPlace(out);
                   },
                   [](auto x, auto y) { return x * y; }},
        BinaryCase{"SquareRelinRescale",
                   [](const Engine& e, auto& a, auto&, auto&, auto& out) {
                     e.evaluator->square(a, out);
                     // out is source and destination at once, which exercises aliasing in the
                     // out-of-place forms of both calls.
                     e.evaluator->relinearize(out, e.relinKeys, out);
                     e.evaluator->rescaleToNext(out, out);
                   },
                   [](auto x, auto) { return x * x; }},
        BinaryCase{"MultiplyPlainRescale",
                   [](const Engine& e, auto& a, auto&, auto& p, auto& out) {
                     e.evaluator->multiplyPlain(a, p, out);
                     e.evaluator->rescaleToNextInPlace(out);
                   },
                   [](auto x, auto y) { return x * y; }},
        BinaryCase{"AddSizeThreeToSizeTwo",
                   [](const Engine& e, auto& a, auto& b, auto&, auto& out) {
                     Ciphertext product;
                     e.evaluator->multiply(a, b, product);
                     Ciphertext scaledA;
                     // The product has scale 2^80 and a only 2^40, and add refuses unequal scales.
                     // Multiplying a by ones encoded at 2^40 raises its scale to 2^80 without
                     // changing its values.
                     e.evaluator->multiplyPlain(a, e.encode(Slots(e.slots(), 1.0), e.context->firstDataLevel(), SCALE),
                                                scaledA);
                     e.evaluator->add(scaledA, product, out);
                     // The sum takes the larger size: the third polynomial of the product has no
                     // partner in scaledA and must still reach the output.
                     ASSERT_EQ(out.size(), 3u);
                   },
                   [](auto x, auto y) { return x + x * y; }},
        BinaryCase{"CubeOfSizeThree",
                   [](const Engine& e, auto& a, auto&, auto&, auto& out) {
                     Ciphertext sq;
                     e.evaluator->square(a, sq);        // size 3
                     // The cube's scale of 2^120 stays below the 50 + 40 + 40 = 130 bits of the
                     // data primes. In the aliased run a and out are one object, so here the
                     // destination is the second operand.
                     e.evaluator->multiply(sq, a, out); // size 4, scale^3 fits 180 bits
                     ASSERT_EQ(out.size(), 4u);
                   },
                   [](auto x, auto) { return x * x * x; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Evaluator, ValidatesOperands)
{
  Engine& e = smallEngine();
  const Ciphertext a = e.encrypt(randomSlots(e.slots(), 1.0, 5), SCALE);
  // Twice the scale at the same level, so the scale is the one thing that can be refused.
  Ciphertext other = e.encrypt(randomSlots(e.slots(), 1.0, 6), SCALE * 2);
  Ciphertext out;
  expectInvalidArgument([&] { e.evaluator->add(a, other, out); }, "scale mismatch");
  expectInvalidArgument([&] { e.evaluator->sub(a, other, out); }, "scale mismatch");
  // A relative difference of 2^-50 is four steps of a double just above 1, or 2^-10 at this scale,
  // and already counts as a mismatch.
  other.setScale(SCALE * (1 + 0x1p-50));
  expectInvalidArgument([&] { e.evaluator->add(a, other, out); }, "scale mismatch");
  other.setScale(SCALE * (1 + 0x1p-54)); // within 2^-52
  EXPECT_NO_THROW(e.evaluator->add(a, other, out));

  // lower sits one level below a, so operations on the pair must fail on the level. Operands are
  // not switched down silently; the caller has to do it.
  Ciphertext lower = a;
  e.evaluator->modSwitchToNextInPlace(lower);
  expectInvalidArgument([&] { e.evaluator->add(a, lower, out); }, "level mismatch");
  expectInvalidArgument([&] { e.evaluator->multiply(a, lower, out); }, "level mismatch");
  expectInvalidArgument([&] { e.evaluator->negate(Ciphertext(), out); }, "ciphertext is not valid for the context");
  // Dropped primes cannot be restored, so a switch goes down the chain only. An id unknown to the
  // context gets its own message below.
  expectInvalidArgument([&] { e.evaluator->modSwitchToInPlace(lower, a.levelId()); },
                        "cannot switch to a higher level");
  expectInvalidArgument(
      [&] {
        e.evaluator->modSwitchToInPlace(lower, LevelId{9, 9, 9, 9});
      },
      "level id is not valid for this context");

  Ciphertext last = a;
  // One prime is left at the last level, so neither rescaling nor switching has one to drop.
  e.evaluator->modSwitchToInPlace(last, e.context->lastLevel().id());
  const Ciphertext before = last;
  expectInvalidArgument([&] { e.evaluator->rescaleToNextInPlace(last); }, "end of modulus switching chain reached");
  expectInvalidArgument([&] { e.evaluator->modSwitchToNextInPlace(last); }, "end of modulus switching chain reached");
  // A refused in-place call must leave words and level as they were, so that the caller can go on
  // using the operand.
  EXPECT_TRUE(std::equal(last.data(), last.data() + last.wordCount(), before.data()));
  EXPECT_EQ(last.levelId(), before.levelId());

  Ciphertext size4;
  e.evaluator->square(a, size4);
  // The square has three polynomials, and multiplying by a two-polynomial ciphertext gives 3 + 2 -
  // 1 = 4.
  e.evaluator->multiplyInPlace(size4, a);
  // The engine's relinearization keys suffice for three polynomials, as the product cases show,
  // but not for four.
  expectInvalidArgument([&] { e.evaluator->relinearizeInPlace(size4, e.relinKeys); },
                        "not enough relinearization keys");
  // A key for step 1 exists in the engine, so the refusal is about the size and not about a
  // missing key.
  expectInvalidArgument([&] { e.evaluator->rotateInPlace(size4, 1, e.galoisKeys); }, "ciphertext size must be 2");
}

TEST(Evaluator, ModSwitchKeepsValuesForCiphertextsAndPlaintexts)
{
  Engine& e = smallEngine();
  const Slots x = randomSlots(e.slots(), 1.0, 7);
  const Ciphertext a = e.encrypt(x, SCALE);
  Ciphertext lowered;
  // Goes down two levels in a single call, from three primes to one.
  e.evaluator->modSwitchTo(a, e.context->lastLevel().id(), lowered);
  EXPECT_EQ(lowered.levelId(), e.context->lastLevel().id());
  EXPECT_EQ(lowered.coeffModulusSize(), 1u);
  // Switching drops primes without dividing the message, so the scale stays exactly the same.
  // Rescaling, in contrast, divides both the message and the scale by the dropped prime.
  EXPECT_EQ(lowered.scale(), SCALE);
  EXPECT_LT(maxError(e.decrypt(lowered), x), 1e-7);

  const Plaintext p = e.encode(x, e.context->firstDataLevel(), SCALE);
  Plaintext next;
  e.evaluator->modSwitchToNext(p, next);
  EXPECT_EQ(next.levelId(), e.context->firstDataLevel().next()->id());
  // The bound is tighter than for the ciphertext above because a plaintext carries rounding error
  // but no encryption noise.
  EXPECT_LT(maxError(e.decode(next), x), 1e-8);
  Plaintext last = p;
  e.evaluator->modSwitchToInPlace(last, e.context->lastLevel().id());
  EXPECT_LT(maxError(e.decode(last), x), 1e-8);
}

TEST(Evaluator, ZeroPlaintextProductIsTransparent)
{
  Engine& e = smallEngine();
  const Ciphertext a = e.encrypt(randomSlots(e.slots(), 1.0, 8), SCALE);
  const Plaintext zero = e.encode(Slots(e.slots(), 0.0), e.context->firstDataLevel(), SCALE);
  // The rest of the test relies on zero slots encoding to zero words, so it stops here if they do
  // not.
  ASSERT_TRUE(zero.isZero());
  Ciphertext out;
  // Multiplying by zero is allowed and does not throw; the result merely reports itself as
  // transparent, and callers who care have to ask.
  EXPECT_NO_THROW(e.evaluator->multiplyPlain(a, zero, out));
  EXPECT_TRUE(out.isTransparent());
  EXPECT_FALSE(a.isTransparent());
  Ciphertext diff;
  // Subtracting a ciphertext from itself cancels the noise too, leaving exact zeros rather than
  // small values.
  e.evaluator->sub(a, a, diff);
  EXPECT_TRUE(diff.isTransparent());
}

// Multiplication depth: (x · y) repeatedly squared through the whole chain at N = 8192.
TEST(Precision, MultiplyRelinRescaleThroughWholeChain)
{
  // Five data primes put the top level at chain index 4. The Galois keys are left out because
  // nothing is rotated.
  Engine e(makeParameters(8192, {60, 40, 40, 40, 40, 60}), false);
  const Slots x = randomSlots(e.slots(), 1.0, 9);
  const Slots y = randomSlots(e.slots(), 1.0, 10);
  Ciphertext acc = e.encrypt(x, SCALE);
  Slots expected = x;
  Slots yLevel = y;
  int steps = 0;
  while (e.context->level(acc.levelId()).chainIndex() > 0) {
    const LevelData& level = e.context->level(acc.levelId());
    // Each round encrypts y anew at the level acc has reached, as multiply refuses operands of
    // different levels. The current scale of acc is used because the dropped primes are not
    // exactly 2^40.
    const Ciphertext factor = e.encrypt(y, level, acc.scale());
    e.evaluator->multiplyInPlace(acc, factor);
    e.evaluator->relinearizeInPlace(acc, e.relinKeys);
    e.evaluator->rescaleToNextInPlace(acc);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Follows the ciphertext step by step, so after k rounds the slots hold x * y^k.
      expected[i] *= y[i];
    }
    ++steps;
    EXPECT_LT(maxError(e.decrypt(acc), expected), 1e-6) << "after " << steps << " products";
  }
  // One product per drop from chain index 4 to 0, which uses up the chain.
  EXPECT_EQ(steps, 4);

  // At chain index 0 the product scale (about 2^80) reaches the 60 bits of p0.
  const Ciphertext factor = e.encrypt(y, e.context->lastLevel(), acc.scale());
  Ciphertext out;
  expectInvalidArgument([&] { e.evaluator->multiply(acc, factor, out); }, "scale out of bounds");
  expectInvalidArgument([&] { e.evaluator->square(acc, out); }, "scale out of bounds");
  // The scale must be checked before the result is written, so the destination is still empty
  // after both refusals.
  EXPECT_TRUE(out.empty());
}

// One key switch adds noise of about sqrt(N / 12) sigma q0 / P per coefficient when its digits
// are centred; uncentred digits (in [0, q0)) add a mean term that grows to about N / pi times
// that in the slots whose evaluation points lie near 1 (here 3e-7 instead of 2e-8).
TEST(Precision, KeySwitchingNoiseStaysSmallInEverySlot)
{
  Engine e(makeParameters(4096, {60, 40, 60}));
  const Slots x = randomSlots(e.slots(), 1.0, 15);
  Ciphertext a = e.encrypt(x, SCALE);
  // The reference is the decryption before the rotation and not x. Encoding and encryption errors
  // are thus contained in both sides, and what remains is mainly the noise of the key switch.
  const Slots before = e.decrypt(a);
  e.evaluator->rotateInPlace(a, 1, e.galoisKeys);
  Slots expected(before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    expected[i] = before[(i + 1) % before.size()];
  }
  // The bound lies between the two noise figures given above, 2e-8 and 3e-7, so it tells centred
  // digits from uncentred ones.
  EXPECT_LT(maxError(e.decrypt(a), expected), 8e-8);
}

// Rotations on a small ring (N = 64, 32 slots) by every step in (-slots, slots).
Engine& rotationEngine()
{
  // The small degree keeps a loop over all 63 steps fast. The Galois keys are the default
  // power-of-two set, so other steps have to be composed.
  static Engine engine(makeParameters(64, {50, 40, 50}));
  return engine;
}

Slots rotated(const Slots& values, int step)
{
  const auto slots = static_cast<int>(values.size());
  Slots out(values.size());
  for (int i = 0; i < slots; ++i) {
    // In C++ the remainder of a negative number is negative, hence the second reduction. With 32
    // slots, i = 0 and step = -3 give -3, then 29, so slot 0 receives the value of slot 29.
    out[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(((i + step) % slots + slots) % slots)];
  }
  return out;
}

TEST(Rotation, EveryStepWithPowerOfTwoKeys)
{
  Engine& e = rotationEngine();
  const int slots = static_cast<int>(e.slots());
  const Slots x = randomSlots(e.slots(), 1.0, 11);
  const Ciphertext a = e.encrypt(x, SCALE);
  // Runs from -31 to 31 and includes 0, which must leave the slots as they are even though
  // eltFromStep maps 0 to the conjugation.
  for (int step = -slots + 1; step < slots; ++step) {
    Ciphertext out;
    // A step such as 7 has no key of its own in this set and is reached as 8 - 1, so the error
    // bound has to cover several key switches.
    e.evaluator->rotate(a, step, e.galoisKeys, out);
    EXPECT_LT(maxError(e.decrypt(out), rotated(x, step)), 1e-7) << "step " << step;
  }
  Ciphertext out;
  // The slot count itself is refused in both directions instead of being reduced to a rotation by
  // 0.
  expectInvalidArgument([&] { e.evaluator->rotate(a, slots, e.galoisKeys, out); }, "step count too large");
  expectInvalidArgument([&] { e.evaluator->rotate(a, -slots, e.galoisKeys, out); }, "step count too large");
}

TEST(Rotation, EveryStepWithCustomKeys)
{
  Engine& e = rotationEngine();
  const int slots = static_cast<int>(e.slots());
  std::vector<int> steps;
  for (int step = -slots + 1; step < slots; ++step) {
    // Step 0 is left out because its element is the conjugation, which would add a key that is no
    // rotation and upset the count below.
    if (step != 0) {
      steps.push_back(step);
    }
  }
  steps.push_back(5); // duplicates are skipped
  GaloisKeys custom;
  // The second argument is the ring degree 64, not the slot count of 32.
  e.keygen->createGaloisKeys(galois::eltsFromSteps(steps, 64), custom);
  // k and k - slots are the same rotation: slots - 1 distinct elements.
  EXPECT_EQ(custom.size(), static_cast<std::size_t>(slots - 1));
  const Slots x = randomSlots(e.slots(), 1.0, 12);
  const Ciphertext a = e.encrypt(x, SCALE);
  for (int step : steps) {
    Ciphertext out = a;
    // Here every step has a key of its own, so the direct path is tested and not the composed one.
    // The operand is a fresh copy because the call overwrites it.
    e.evaluator->rotateInPlace(out, step, custom);
    EXPECT_LT(maxError(e.decrypt(out), rotated(x, step)), 1e-7) << "step " << step;
  }
}

TEST(Rotation, MissingKeysAreReportedBeforeAnyChange)
{
  Engine& e = rotationEngine();
  GaloisKeys onlyThree;
  // With a key for step 3 alone, the requests below lack what they need, whether directly or
  // through composition.
  e.keygen->createGaloisKeys(galois::eltsFromSteps({3}, 64), onlyThree);
  const Ciphertext a = e.encrypt(randomSlots(e.slots(), 1.0, 13), SCALE);
  Ciphertext work = a;
  expectInvalidArgument([&] { e.evaluator->rotateInPlace(work, 1, onlyThree); }, "Galois key not present");
  // 7 = 8 - 1: neither its own key nor the keys of 8 and -1 are present.
  expectInvalidArgument([&] { e.evaluator->rotateInPlace(work, 7, onlyThree); }, "Galois key not present");
  expectInvalidArgument([&] { e.evaluator->complexConjugateInPlace(work, onlyThree); }, "Galois key not present");
  // None of the three refused calls may have changed a word. A composed rotation therefore has to
  // find its keys before the first switch, or it would stop halfway.
  EXPECT_TRUE(std::equal(work.data(), work.data() + work.wordCount(), a.data()));
  // 4 is even and so no automorphism of the ring, whatever keys exist. The error must differ from
  // the one for a missing key.
  expectInvalidArgument([&] { e.evaluator->applyGaloisInPlace(work, 4, onlyThree); }, "Galois element is not valid");
  EXPECT_THROW(e.keygen->createGaloisKeys({2}, onlyThree), std::invalid_argument);
}

TEST(Rotation, ConjugationAndGaloisElements)
{
  Engine& e = rotationEngine();
  const Slots x = randomSlots(e.slots(), 1.0, 14);
  const Ciphertext a = e.encrypt(x, SCALE);
  Ciphertext out;
  e.evaluator->complexConjugate(a, e.galoisKeys, out);
  Slots conjugated(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    conjugated[i] = std::conj(x[i]);
  }
  EXPECT_LT(maxError(e.decrypt(out), conjugated), 1e-7);
  // Applying the element of step 4 directly has to equal a rotation by 4, which ties the element
  // numbering to the slot order.
  e.evaluator->applyGalois(a, galois::eltFromStep(4, 64), e.galoisKeys, out);
  EXPECT_LT(maxError(e.decrypt(out), rotated(x, 4)), 1e-7);
  // Rotation at a lower level uses the same keys.
  Ciphertext lower = a;
  // One set of Galois keys serves lower levels too, so switching down does not call for new keys.
  e.evaluator->modSwitchToNextInPlace(lower);
  e.evaluator->rotateInPlace(lower, -3, e.galoisKeys);
  EXPECT_LT(maxError(e.decrypt(lower), rotated(x, -3)), 1e-7);
}

// The AVX-512 kernels and the portable ones give the same words for a whole pipeline.
TEST(Kernels, VectorAndPortablePathsAgree)
{
  Engine& e = smallEngine();
  const Ciphertext a = e.encrypt(randomSlots(e.slots(), 1.0, 20), SCALE);
  const Ciphertext b = e.encrypt(randomSlots(e.slots(), 1.0, 21), SCALE);
  const Plaintext p = e.encode(randomSlots(e.slots(), 1.0, 22), e.context->firstDataLevel(), SCALE);
  // The inputs are encrypted outside the lambda. Encrypting inside it would draw new randomness in
  // each run and the words could never match.
  auto pipeline = [&] {
    Ciphertext product;
    e.evaluator->multiply(a, b, product);
    e.evaluator->relinearizeInPlace(product, e.relinKeys);
    e.evaluator->rescaleToNextInPlace(product);
    e.evaluator->rotateInPlace(product, 3, e.galoisKeys);
    Ciphertext other;
    e.evaluator->multiplyPlain(a, p, other);
    e.evaluator->rescaleToNextInPlace(other);
    e.evaluator->squareInPlace(other);
    e.evaluator->relinearizeInPlace(other, e.relinKeys);
    e.evaluator->negateInPlace(other);
    e.evaluator->subInPlace(other, other);
    Plaintext decrypted;
    // Decryption is part of the pipeline, so its kernels are compared as well.
    e.decryptor->decrypt(product, decrypted);
    std::vector<std::uint64_t> words(product.data(), product.data() + product.wordCount());
    words.insert(words.end(), other.data(), other.data() + other.wordCount());
    words.insert(words.end(), decrypted.data(), decrypted.data() + decrypted.coeffCount());
    return words;
  };
  // The call returns the former setting, which is kept because the switch outlives this test.
  const bool previous = setAvx512Enabled(false);
  const auto portable = pipeline();
  setAvx512Enabled(true);
  const auto vector = pipeline();
  // Restored before the comparison, so later tests run with the setting they would have had,
  // whatever the outcome.
  setAvx512Enabled(previous);
  EXPECT_EQ(portable, vector);
}

// Rescaling and key switching write their out-of-place results straight into the destination
// (no copy of the operand first): the words equal those of the in-place forms, the operand stays.
TEST(Kernels, OutOfPlaceResultsEqualInPlaceOnes)
{
  Engine& e = smallEngine();
  const Ciphertext a = e.encrypt(randomSlots(e.slots(), 1.0, 23), SCALE);
  Ciphertext product;
  // The product has three polynomials. It serves as the operand for relinearization and as the
  // destination of another size for the other cases.
  e.evaluator->multiply(a, a, product);
  struct Case
  {
    const char* name;
    // A reference and not a copy, so that the check at the end of the loop sees a write to the
    // operand itself. a and product outlive the table.
    const Ciphertext& operand;
    std::function<void(const Ciphertext&, Ciphertext&)> outOfPlace;
    std::function<void(Ciphertext&)> inPlace;
  };
  const Evaluator& ev = *e.evaluator;
  const GaloisKeys& gk = e.galoisKeys;
  // Step 0 gives 2N - 1 = 2047, the element of the conjugation.
  const std::uint32_t conj = galois::eltFromStep(0, e.context->polyModulusDegree());
  // Step 3 is composed as 4 - 1 and -7 as 1 - 8, because the engine holds keys for powers of two.
  // Both thus pass through an intermediate result on the way to the destination.
  const Case cases[] = {
      {"rescale", a, [&](auto& x, auto& out) { ev.rescaleToNext(x, out); },
       [&](auto& x) { ev.rescaleToNextInPlace(x); }},
      {"rotate", a, [&](auto& x, auto& out) { ev.rotate(x, 3, gk, out); },
       [&](auto& x) { ev.rotateInPlace(x, 3, gk); }},
      {"rotate by a composed step", a, [&](auto& x, auto& out) { ev.rotate(x, -7, gk, out); },
       [&](auto& x) { ev.rotateInPlace(x, -7, gk); }},
      {"conjugate", a, [&](auto& x, auto& out) { ev.applyGalois(x, conj, gk, out); },
       [&](auto& x) { ev.applyGaloisInPlace(x, conj, gk); }},
      {"relinearize", product, [&](auto& x, auto& out) { ev.relinearize(x, e.relinKeys, out); },
       [&](auto& x) { ev.relinearizeInPlace(x, e.relinKeys); }},
  };
  for (const Case& c : cases) {
    const Ciphertext before = c.operand;
    Ciphertext out = product; // a destination of another shape
    c.outOfPlace(c.operand, out);
    Ciphertext in = c.operand;
    c.inPlace(in);
    // Level and size are asserted first, since comparing the words makes sense, and stays within
    // both buffers, only for equal shapes.
    ASSERT_EQ(out.levelId(), in.levelId()) << c.name;
    ASSERT_EQ(out.size(), in.size()) << c.name;
    EXPECT_EQ(out.scale(), in.scale()) << c.name;
    EXPECT_TRUE(std::equal(in.data(), in.data() + in.wordCount(), out.data())) << c.name;
    // The snapshot taken before the call shows whether the out-of-place form used its operand as
    // working space.
    EXPECT_TRUE(std::equal(before.data(), before.data() + before.wordCount(), c.operand.data())) << c.name;
  }
}

// 64 ciphertexts processed in an OpenMP loop give exactly the serial results.
TEST(Concurrency, ParallelLoopMatchesSerial)
{
  Engine& e = smallEngine();
  // A compile-time constant, because the parallel loop takes its length as a template argument.
  constexpr int COUNT = 64;
  std::vector<Ciphertext> inputs;
  for (int i = 0; i < COUNT; ++i) {
    // The seeds run from 100 to 163, so the inputs differ and a result stored under the wrong
    // index would be noticed.
    inputs.push_back(e.encrypt(randomSlots(e.slots(), 1.0, 100 + static_cast<unsigned>(i)), SCALE));
  }
  const Plaintext plain = e.encode(randomSlots(e.slots(), 1.0, 99), e.context->firstDataLevel(), SCALE);
  // Computes the square rotated by 3 plus the product with plain. It mixes relinearization,
  // rescaling, rotation and a temporary, while the evaluator and the keys are shared by the
  // threads.
  auto work = [&](const Ciphertext& in, Ciphertext& out) {
    e.evaluator->square(in, out);
    e.evaluator->relinearizeInPlace(out, e.relinKeys);
    e.evaluator->rescaleToNextInPlace(out);
    e.evaluator->rotateInPlace(out, 3, e.galoisKeys);
    Ciphertext tmp;
    e.evaluator->multiplyPlain(in, plain, tmp);
    e.evaluator->rescaleToNextInPlace(tmp);
    // Both terms have been rescaled once from 2^80 and sit at the same level. Copying the scale
    // makes them match exactly, as addInPlace requires.
    tmp.setScale(out.scale());
    e.evaluator->addInPlace(out, tmp);
  };
  // Both vectors get their full size up front, so an iteration writes to its own element and no
  // thread causes a reallocation.
  std::vector<Ciphertext> serial(COUNT), parallel(COUNT);
  for (int i = 0; i < COUNT; ++i) {
    work(inputs[static_cast<std::size_t>(i)], serial[static_cast<std::size_t>(i)]);
  }
  // An exception must not leave an OpenMP region, or the program would terminate. The work is
  // therefore run through the capture, which passes a failure on after the loop.
  OmpExceptionCapture capture;
  auto body = [&](int i) {
    capture.run([&] { work(inputs[static_cast<std::size_t>(i)], parallel[static_cast<std::size_t>(i)]); });
  };
  orvane::test::ompParallelFor<COUNT>(body);
  // Comes before the comparison, so that a failure inside the loop is reported as itself and not
  // as a mismatch of half-written results.
  capture.rethrow();
  for (int i = 0; i < COUNT; ++i) {
    const Ciphertext& s = serial[static_cast<std::size_t>(i)];
    const Ciphertext& p = parallel[static_cast<std::size_t>(i)];
    ASSERT_EQ(s.wordCount(), p.wordCount());
    // Exact equality is possible because these operations draw no randomness; a difference would
    // point to state shared between threads.
    EXPECT_TRUE(std::equal(s.data(), s.data() + s.wordCount(), p.data())) << i;
    EXPECT_EQ(s.scale(), p.scale());
  }
}

} // namespace
} // namespace orvane::ckks
