/*
 * Runs arithmetic, chain index changes, rotations and persistence on real SEAL CKKS ciphertexts
 * and compares the decrypted slots with the same computation on plain vectors. Values are
 * encrypted at a chosen chain index; products and fractional scalars use up one index, while
 * additions, integer scalars and rotations use none. With accurate scaling, a result must land
 * exactly on the table scale of its index, otherwise later operands at that index would not match.
 * Refused operations are checked by their full message and by the ciphertext staying as it was.
 * Many tests share one context and treat it as read-only.
 */
#include "SealTestUtils.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/CallName.h"
#include "hebase/utils/OmpExceptionCapture.h"
#include "hebase/utils/PrintOptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace orvane::test {
namespace {

std::vector<double> times(const std::vector<double>& a, const std::vector<double>& b)
{
  std::vector<double> r(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    r[i] = a[i] * b[i];
  return r;
}

std::vector<double> scaled(const std::vector<double>& a, double f)
{
  std::vector<double> r(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    r[i] = a[i] * f;
  return r;
}

// Left rotation by k, the convention of the ciphertext's rotate. The double modulo makes negative
// k work, because % keeps the sign in C++: with n = 512, k = -100 and i = 0, -100 becomes 412.
std::vector<double> rotated(const std::vector<double>& a, int k)
{
  const int n = static_cast<int>(a.size());
  std::vector<double> r(a.size());
  for (int i = 0; i < n; ++i)
    r[i] = a[((i + k) % n + n) % n];
  return r;
}

// ---------------------------------------------------------------- arithmetic and scales

TEST(SealCkksCiphertextTest, ProductLandsOnTheAccurateScaleOfTheNextIndex)
{
  const SealCkksContext& he = sharedContext();
  const std::vector<double> a = testValues(512);
  // A shifted copy gives the two operands different values in the same slot, so mixed-up operands
  // or slots would show in the product.
  const std::vector<double> b = rotated(a, 7);
  for (int ci = 3; ci >= 1; --ci) {
    auto x = encryptAt(he, a, ci);
    auto y = encryptAt(he, b, ci);
    x->multiply(*y);
    EXPECT_EQ(x->getChainIndex(), ci - 1);
    // The comparison is exact on purpose. Operands at one index must carry identical scales, so a
    // result that is merely close to the table entry is not enough.
    EXPECT_EQ(x->getScale(), he.getAccurateScale(ci - 1));
    EXPECT_TRUE(x->followsAccurateScaling());
    EXPECT_LT(maxError(*x, times(a, b)), TOL) << "chain index " << ci;
  }
}

TEST(SealCkksCiphertextTest, WithoutAccurateScalingScalesStayPowersOfTwo)
{
  const SealCkksContext& he = sharedContextNoAccurate();
  const std::vector<double> a = testValues(512);
  auto x = encryptAt(he, a, 3);
  auto y = encryptAt(he, a, 3);
  x->multiply(*y);
  EXPECT_EQ(x->getChainIndex(), 2);
  // Dividing 2^80 by a 40-bit prime does not give exactly 2^40, so this holds only because the
  // context assigns the nominal scale. The small mismatch goes into the values instead.
  EXPECT_EQ(x->getScale(), std::ldexp(1.0, 40));
  // The 40-bit primes differ from 2^40 by parts in 10^7, well within the tolerance.
  EXPECT_LT(maxError(*x, times(a, a)), TOL);
  // There is no scale table to compare with here, so the question itself is an assertion error and
  // not a plain false.
  EXPECT_THROW(x->followsAccurateScaling(), assert_error);
}

TEST(SealCkksCiphertextTest, AdditionsSquareAndPlainOperations)
{
  const SealCkksContext& he = sharedContext();
  const std::vector<double> a = testValues(512);
  const std::vector<double> b = rotated(a, 1);
  auto x = encryptAt(he, a, 2);
  auto y = encryptAt(he, b, 2);
  x->add(*y);
  std::vector<double> sum(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    sum[i] = a[i] + b[i];
  EXPECT_LT(maxError(*x, sum), TOL);
  // Operations work in place, so each check builds on the one before: subtracting y must bring
  // back a, and the negation then applies to a.
  x->sub(*y);
  EXPECT_LT(maxError(*x, a), TOL);
  x->negate();
  EXPECT_LT(maxError(*x, scaled(a, -1)), TOL);

  SealCkksPlaintext p(he);
  he.getEncoder()->encode(p, b, 2);
  auto z = encryptAt(he, a, 2);
  z->addPlain(p);
  EXPECT_LT(maxError(*z, sum), TOL);
  // Takes b off again so that the following product is a times b and not (a + b) times b.
  z->subPlain(p);
  z->multiplyPlain(p);
  EXPECT_EQ(z->getChainIndex(), 1);
  EXPECT_EQ(z->getScale(), he.getAccurateScale(1));
  EXPECT_LT(maxError(*z, times(a, b)), TOL);

  auto s = encryptAt(he, a, 2);
  s->square();
  EXPECT_EQ(s->getChainIndex(), 1);
  EXPECT_LT(maxError(*s, times(a, a)), TOL);
}

// Walks through by hand the steps that a complete multiply performs: raw product, relinearisation,
// rescale. The scale stays squared until the rescale divides one prime out.
TEST(SealCkksCiphertextTest, RawProductKeepsThreePolynomialsUntilRelinearised)
{
  const SealCkksContext& he = sharedContext();
  auto x = encryptAt(he, {0.5}, 3);
  auto y = encryptAt(he, {0.25}, 3);
  x->multiplyRaw(*y);
  EXPECT_EQ(x->getCiphertext().size(), 3u);
  EXPECT_EQ(x->getScale(), he.getAccurateScale(3) * he.getAccurateScale(3));
  // Slots x primes x 16 bytes x polynomials: chain index 3 has 4 primes, and a slot takes two
  // 8-byte words because the ring degree is twice the slot count. That makes 98304 bytes here.
  EXPECT_EQ(x->getEstimatedMemoryUsageBytes(), 512 * 4 * 16 * 3);
  x->relinearize();
  EXPECT_EQ(x->getCiphertext().size(), 2u);
  x->rescale();
  EXPECT_EQ(x->getScale(), he.getAccurateScale(2));
  EXPECT_LT(maxError(*x, {0.125}), TOL);
}

struct IntScalarCase
{
  int n;
  // Expected for the factor 0 alone: the product then no longer depends on the secret key.
  bool transparent;
};

class SealIntScalar : public ::testing::TestWithParam<IntScalarCase>
{};

TEST_P(SealIntScalar, KeepsChainIndexAndScale)
{
  const SealCkksContext& he = sharedContext();
  const std::vector<double> a = testValues(512);
  auto x = encryptAt(he, a, 2);
  const double scale = x->getScale();
  // The int overload multiplies without encoding a plaintext at a scale, so nothing has to be
  // rescaled and neither index nor scale may move.
  x->multiplyScalar(GetParam().n);
  EXPECT_EQ(x->getChainIndex(), 2);
  EXPECT_EQ(x->getScale(), scale);
  EXPECT_EQ(x->isTransparent(), GetParam().transparent);
  EXPECT_LT(maxError(*x, scaled(a, GetParam().n)), TOL);
}

INSTANTIATE_TEST_SUITE_P(Cases, SealIntScalar,
                         ::testing::Values(IntScalarCase{1, false}, IntScalarCase{-1, false}, IntScalarCase{2, false},
                                           IntScalarCase{3, false}, IntScalarCase{5, false}, IntScalarCase{6, false},
                                           IntScalarCase{-4, false}, IntScalarCase{7, false}, IntScalarCase{-5, false},
                                           IntScalarCase{0, true}),
                         [](const auto& info) {
                           // Test names may hold no minus sign, so -4 becomes "minus4".
                           const int n = info.param.n;
                           return (n < 0 ? "minus" : "") + std::to_string(std::abs(n));
                         });

// A fractional factor has to be encoded at a scale. The product's scale is then squared, and the
// rescale that corrects it takes the ciphertext from index 3 to 2.
TEST(SealCkksCiphertextTest, DoubleScalarConsumesOneIndex)
{
  const SealCkksContext& he = sharedContext();
  const std::vector<double> a = testValues(512);
  auto x = encryptAt(he, a, 3);
  x->multiplyScalar(0.75);
  EXPECT_EQ(x->getChainIndex(), 2);
  EXPECT_EQ(x->getScale(), he.getAccurateScale(2));
  EXPECT_LT(maxError(*x, scaled(a, 0.75)), TOL);
}

// levelText is the tile layer's refusal of an operation at chain index 0 (LevelCheck), which
// the backend's own checks repeat behind it.
std::string levelText(const std::string& operation)
{
  return CallName::of("CTile::" + operation) +
         " needs 1 level, but its input is at chain index 0: out of levels, and this context cannot bootstrap. "
         "Nothing was changed; a requirement with a larger multiplication depth leaves more levels";
}

TEST(SealCkksCiphertextTest, MultiplyAtChainIndexZeroSaysItNeedsALevel)
{
  const SealCkksContext& he = sharedContext();
  auto low = encryptAt(he, {1.0}, 0);
  auto other = encryptAt(he, {1.0}, 0);
  // Index 0 has just the 60-bit prime, and a raw product of two 2^40 scales needs 80 bits.
  EXPECT_EQ(errorOf([&] { low->multiplyRaw(*other); }), levelText("multiplyRaw"));

  // The same failure between operands above chain index 0 arrives unchanged.
  auto high = encryptAt(he, {1.0}, 1);
  // Two scales of 2^61 make 2^122, more than the 100 bits (60 + 40) available at index 1. Since a
  // level does remain, the message must speak of the scale and not of missing levels.
  high->setScale(std::ldexp(1.0, 61));
  auto zero = encryptAt(he, {1.0}, 1);
  zero->setScale(std::ldexp(1.0, 61));
  EXPECT_EQ(errorOf([&] { high->multiplyRaw(*zero); }), "scale out of bounds");
}

TEST(SealCkksCiphertextTest, OperationsThatNeedALevelSaySoAtChainIndexZero)
{
  // Each leaves the ciphertext as it was: values, chain index and scale.
  const SealCkksContext& he = sharedContext();
  const std::vector<double> a = testValues(512);
  std::shared_ptr<AbstractPlaintext> plain = he.createAbstractPlain();
  // The plaintext is encoded at index 0 as well, so that the missing level is what the operation
  // objects to and not operands at different indices.
  he.getEncoder()->encode(*plain, a, 0);
  struct Row
  {
    std::string name;
    std::function<void(SealCkksCiphertext&)> op;
    std::string error;
  };
  // The row for multiplyScalar(0.5) expects the multiplyPlain text, since a fractional factor goes
  // through that operation.
  const std::vector<Row> rows = {
      {"square", [](SealCkksCiphertext& x) { x.square(); }, levelText("square")},
      {"squareRaw", [](SealCkksCiphertext& x) { x.squareRaw(); }, levelText("squareRaw")},
      {"multiplyPlain", [&](SealCkksCiphertext& x) { x.multiplyPlain(*plain); }, levelText("multiplyPlain")},
      {"multiplyPlainRaw", [&](SealCkksCiphertext& x) { x.multiplyPlainRaw(*plain); }, levelText("multiplyPlainRaw")},
      {"multiplyScalar(0.5)", [](SealCkksCiphertext& x) { x.multiplyScalar(0.5); }, levelText("multiplyPlain")},
      {"multiply", [](SealCkksCiphertext& x) { x.multiply(SealCkksCiphertext(x)); }, levelText("multiply")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh ciphertext, so a row that did change its operand could not spoil the
    // next one.
    auto x = encryptAt(he, a, 0);
    const double scale = x->getScale();
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.op(*x); }), r.error);
    EXPECT_EQ(x->getChainIndex(), 0);
    EXPECT_EQ(x->getScale(), scale);
    // A third polynomial would mean that the raw product had already been written before the
    // refusal.
    EXPECT_EQ(x->getSize(), 2);
    EXPECT_LT(maxError(*x, a), TOL);
  }
  // Integer scalars need no level.
  auto x = encryptAt(he, a, 0);
  x->multiplyScalar(3);
  // Multiplying by 3 also triples the noise, hence the wider bound.
  EXPECT_LT(maxError(*x, scaled(a, 3)), 10 * TOL);
}

TEST(SealCkksCiphertextTest, CompleteProductAtChainIndexZeroChangesNothingWhenTheRawProductFits)
{
  // A first prime of 20 + 40 bits holds the raw product of two 2^20 scales, but the rescale
  // that completes it cannot happen at chain index 0: refused before the product.
  auto he = makeSeal(HeConfigRequirement::insecure(512, 1, 20, 40));
  const std::vector<double> a = testValues(512);
  auto x = encryptAt(*he, a, 0);
  auto y = encryptAt(*he, a, 0);
  // The raw product goes into y, which is not used again, so x remains a fresh ciphertext for the
  // refusals below. The product scale of 2^40 fits the 60-bit prime, which shows that the missing
  // rescale, not the size, is what refuses multiply and square.
  y->multiplyRaw(*x); // fits
  EXPECT_EQ(y->getSize(), 3);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { x->multiply(*encryptAt(*he, a, 0)); }), levelText("multiply"));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { x->square(); }), levelText("square"));
  EXPECT_EQ(x->getSize(), 2);
  // A new encryption at the same index supplies the expected scale; a squared one would mean that
  // x had been partly multiplied.
  EXPECT_EQ(x->getScale(), encryptAt(*he, a, 0)->getScale());
  EXPECT_LT(maxError(*x, a), 5e-3); // a 20-bit scale; the square would be off by up to 0.19
}

// ---------------------------------------------------------------- chain index

TEST(SealCkksCiphertextTest, SetChainIndexFromTopToZeroLandsOnTheAccurateScale)
{
  const SealCkksContext& he = sharedContext();
  const std::vector<double> a = testValues(512);
  for (int target = 2; target >= 0; --target) {
    auto x = encryptAt(he, a, 3);
    x->setChainIndex(target);
    EXPECT_EQ(x->getChainIndex(), target);
    // Dropping primes alone would keep the scale of index 3. The result can equal the table entry
    // of the target only if lowering also adjusts the scale.
    EXPECT_EQ(x->getScale(), he.getAccurateScale(target));
    EXPECT_LT(maxError(*x, a), TOL) << "target " << target;
  }
}

TEST(SealCkksCiphertextTest, SetChainIndexRules)
{
  const SealCkksContext& he = sharedContext();
  auto x = encryptAt(he, {1.0}, 2);
  // Saves the ciphertext and keeps its bytes. Comparing bytes is stricter than comparing decrypted
  // values: setting the current index must do nothing at all.
  const std::string before = [&] {
    std::ostringstream s;
    x->save(s);
    return s.str();
  }();
  x->setChainIndex(2);
  std::ostringstream after;
  x->save(after);
  EXPECT_EQ(after.str(), before);
  EXPECT_EQ(errorOf([&] { x->setChainIndex(3); }),
            "can only set the chain index down the prime chain, and asked to go from 2 to 3");
  EXPECT_EQ(errorOf([&] { x->setChainIndex(-1); }), "cannot set the chain index below zero, and asked to set to -1");

  // A scale off the accurate table is kept by plain modulus switching.
  auto y = encryptAt(he, {1.0}, 3);
  // Doubling the declared scale takes it off the table without touching the polynomials. Lowering
  // must then leave it alone, as there is no table entry it should move to.
  y->setScale(y->getScale() * 2);
  y->setChainIndex(1);
  EXPECT_EQ(y->getChainIndex(), 1);
  EXPECT_EQ(y->getScale(), he.getAccurateScale(3) * 2);

  // Without accurate scaling lowering keeps the scale and the values.
  const SealCkksContext& plain = sharedContextNoAccurate();
  auto z = encryptAt(plain, {0.5}, 3);
  z->setChainIndex(0);
  EXPECT_EQ(z->getScale(), std::ldexp(1.0, 40));
  EXPECT_LT(maxError(*z, {0.5}), TOL);
}

// ---------------------------------------------------------------- rotations

struct RotationCase
{
  const char* name;
  RotationSetType rotate;
  // Used by the custom policy; the rows with other policies leave it empty.
  std::vector<int> steps;
  // Positive offsets rotate left and negative ones right, as in rotated().
  int offset;
  std::string error; // NO_EXCEPTION when the rotation succeeds
};

class SealRotation : public ::testing::TestWithParam<RotationCase>
{};

TEST_P(SealRotation, FollowsTheContextsPolicy)
{
  const RotationCase& c = GetParam();
  // Conjugation and relinearisation are switched off, so the outcome depends on the rotation keys
  // alone. Depth 1 is enough because rotating uses no level.
  HeConfigRequirement req = smallReq(1, c.rotate, ConjugationSupport::FALSE);
  req.publicFunctions.relinearize = false;
  req.publicFunctions.rotationSteps = c.steps;
  auto he = makeSeal(req);
  const std::vector<double> a = testValues(512);
  auto x = encryptAt(*he, a, 1);
  const std::string err = errorOf([&] { x->rotate(c.offset); });
  EXPECT_EQ(err, c.error);
  // Values are compared only after a successful rotation; for a refusal the message is the whole
  // expectation.
  if (err == NO_EXCEPTION) {
    EXPECT_LT(maxError(*x, rotated(a, c.offset)), TOL);
  }
}

// Custom steps 1 and 2 compose an offset of 3, while step 2 alone gives even offsets and must be
// refused for 3. The default policy has to reach both a left and a right offset.
INSTANTIATE_TEST_SUITE_P(
    Policies, SealRotation,
    ::testing::Values(
        RotationCase{
            "none",
            NO_ROTATIONS,
            {},
            1,
            "This SealCkksContext does not support rotations: the context holds no rotation keys. Create the "
            "context with rotation keys: keep its HeConfigRequirement's public_functions.rotate at "
            "RotationSetType.DEFAULT_ROTATIONS (the default), or set it to RotationSetType.CUSTOM_ROTATIONS with the "
            "steps needed (set_rotation_steps); a context saved with save_to_buffer(public_functions) or "
            "save_to_file(file_name, public_functions) keeps only the keys named there"},
        RotationCase{"defaultLeft", DEFAULT_ROTATIONS, {}, 3, NO_EXCEPTION},
        RotationCase{"defaultRight", DEFAULT_ROTATIONS, {}, -100, NO_EXCEPTION},
        RotationCase{"customComposed", CUSTOM_ROTATIONS, {1, 2}, 3, NO_EXCEPTION},
        RotationCase{"customExact", CUSTOM_ROTATIONS, {5}, 5, NO_EXCEPTION},
        RotationCase{"customMissing",
                     CUSTOM_ROTATIONS,
                     {2},
                     3,
                     "The used SealCKKSContext does not support the required rotation. The rotation "
                     "by 3 is not composed of the context's rotation steps (2). Create the context "
                     "with steps that compose it: its HeConfigRequirement's "
                     "public_functions.set_rotation_steps with the step itself or steps that add up "
                     "to it, or RotationSetType.DEFAULT_ROTATIONS, whose steps compose every "
                     "rotation; a context saved with save_to_buffer(public_functions) or "
                     "save_to_file(file_name, public_functions) keeps only the keys named there"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SealCkksCiphertextTest, ConjugateAndInnerSum)
{
  const SealCkksContext& he = sharedContext();
  std::vector<std::complex<double>> vals{{1, 2}, {-0.5, 0.25}};
  SealCkksCiphertext x(he);
  // Two values are enough: conjugation flips the sign of each imaginary part, so 1 + 2i must come
  // back as 1 - 2i.
  he.getEncoder()->encodeEncrypt(x, vals, 3);
  x.conjugate();
  const auto got = he.getEncoder()->decryptDecodeComplex(x);
  EXPECT_LT(std::abs(got[0] - std::conj(vals[0])), TOL);
  EXPECT_LT(std::abs(got[1] - std::conj(vals[1])), TOL);

  const std::vector<double> a = testValues(512);
  auto s = encryptAt(he, a, 3);
  // Summing over all 512 slots leaves the same total in every slot, so the expected vector is
  // constant. The noise of the added copies accumulates, hence a bound of its own.
  s->innerSum(512);
  double total = 0;
  for (double v : a)
    total += v;
  EXPECT_LT(maxError(*s, std::vector<double>(512, total)), 1e-6);
}

// Iterations share the const context and nothing else that is written, apart from each one's own
// element of errors.
TEST(SealCkksCiphertextTest, CiphertextsOfOneContextWorkInParallel)
{
  const SealCkksContext& he = sharedContext();
  const int count = 16;
  // Starts at 1.0 and not 0, so an iteration that stored nothing cannot pass for an exact match.
  std::vector<double> errors(count, 1.0);
  OmpExceptionCapture cap;
#pragma omp parallel for
  for (int k = 0; k < count; ++k) {
    // An exception must not leave an OpenMP loop body, as that ends the program. The capture holds
    // it inside the iteration, and rethrow passes it on after the loop.
    cap.run([&] {
      const std::vector<double> a = rotated(testValues(512), k);
      auto x = encryptAt(he, a, 3);
      // The operand is the target itself, so multiply must not overwrite its input while still
      // reading it. From index 3 the chain of calls goes to 2, stays there for the rotation and
      // ends at 1.
      x->multiply(*x);
      x->rotate(k + 1);
      x->multiplyScalar(0.5);
      errors[k] = maxError(*x, scaled(rotated(times(a, a), k + 1), 0.5));
    });
  }
  cap.rethrow();
  for (int k = 0; k < count; ++k)
    EXPECT_LT(errors[k], TOL) << "ciphertext " << k;
}

// ---------------------------------------------------------------- persistence and printing

TEST(SealCkksCiphertextTest, SaveLoadAndProperties)
{
  const SealCkksContext& he = sharedContext();
  const std::vector<double> a = testValues(512);
  auto x = encryptAt(he, a, 2);
  std::stringstream s;
  const std::streamoff written = x->save(s);
  SealCkksCiphertext y(he);
  EXPECT_TRUE(y.isEmpty());
  // An empty ciphertext reports -1, which cannot be mistaken for index 0, the last usable one.
  EXPECT_EQ(y.getChainIndex(), -1);
  // Load returns the number of bytes read; equality with the number written shows that nothing of
  // the object is left in the stream.
  EXPECT_EQ(y.load(s), written);
  EXPECT_EQ(y.getChainIndex(), 2);
  EXPECT_EQ(y.getScale(), x->getScale());
  EXPECT_LT(maxError(y, a), TOL);

  // A ciphertext of other parameters is refused and the target keeps its value.
  HeConfigRequirement req = smallReq(2);
  req.publicFunctions.relinearize = false;
  auto other = makeSeal(req);
  auto foreign = encryptAt(*other, a, 1);
  std::stringstream f;
  foreign->save(f);
  // Deeper or shallower contexts have other primes, so the foreign bytes do not describe a
  // ciphertext here. The load has to reject them before it replaces the value y holds.
  EXPECT_EQ(errorOf([&] { y.load(f); }), "ciphertext data is invalid");
  EXPECT_EQ(y.getChainIndex(), 2);
}

TEST(SealCkksCiphertextTest, EstimatedMemoryUsage)
{
  // 8192 slots, chain index 2, two polynomials: 8192 x 3 x 16 x 2.
  HeConfigRequirement req = HeConfigRequirement::insecure(8192, 2, 40, 20);
  // Leaves out the keys the estimate does not need; at this ring size generating them would take
  // most of the test's time.
  req.publicFunctions.clear();
  req.publicFunctions.encrypt = true;
  auto he = makeSeal(req);
  auto x = encryptAt(*he, {1.0}, 2);
  EXPECT_EQ(x->getEstimatedMemoryUsageBytes(), 786432);
}

TEST(SealCkksCiphertextTest, DetailedPrintShowsTheDecryptedValues)
{
  const SealCkksContext& he = sharedContext();
  auto x = encryptAt(he, {0.5, 1.5}, 1);
  std::ostringstream out;
  x->debugPrint("t", VERBOSITY_DETAILED, out);
  EXPECT_TRUE(contains(out.str(), "SEAL-CKKS Ciphertext t"));
  EXPECT_TRUE(contains(out.str(), "chain index         : 1\n"));
  EXPECT_TRUE(contains(out.str(), "size (polys)        : 2\n"));
  // The decrypted part can be printed because this context holds the secret key.
  EXPECT_TRUE(contains(out.str(), "SEAL-CKKS Plaintext t: plaintext"));

  PrintOptions& opts = getPrintOptions();
  // The reference leads to settings that debugPrint reads as well, so a copy is kept and put back
  // for the tests that follow.
  const PrintOptions saved = opts;
  opts.printEncryptedContent = true;
  opts.numPrintedElements = 2;
  opts.numPrintedLastElements = 1;
  std::ostringstream raw;
  x->debugPrint("", VERBOSITY_REGULAR, raw);
  opts = saved;
  // "CIPHERTEXT [", the words in the array form "[w0,w1 ... " and " wLast" "]", then " ]".
  const ckks::Ciphertext& words = x->getCiphertext();
  const std::size_t count = words.wordCount();
  // Two leading words and one trailing word follow from the two counts set above. They are raw
  // polynomial words, not decrypted values.
  EXPECT_EQ(raw.str(), "CIPHERTEXT [[" + std::to_string(words.data()[0]) + "," + std::to_string(words.data()[1]) +
                           " ...  " + std::to_string(words.data()[count - 1]) + "] ]");
}

} // namespace
} // namespace orvane::test
