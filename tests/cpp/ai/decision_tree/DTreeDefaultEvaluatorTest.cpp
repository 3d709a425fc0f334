// The node evaluator: the leaf polynomial and its depth, negation, comparison and the saved form.

#include "DTreeTestUtils.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/RunStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace orvane::test {

namespace {

// Checks the arithmetic that turns a comparison into a score and a score into a leaf's output. The
// leaf product equals the leaf value at score 0 and has a zero at each whole score from 1 to the
// depth, so a leaf contributes only when its score is 0. Results are decrypted to check values,
// while chain indexes and operation counts check the cost. Most tests run on a mockup context; one
// uses SEAL to expose real noise, and another only counts operations. The last test covers
// parameter limits and the saved form.
CTile encryptAll(const HeContext& he, double v)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, v, -1);
  return c;
}

double firstSlot(const HeContext& he, const CTile& c) { return Encoder(he).decryptDecodeDouble(c).at(0); }

} // namespace

TEST(DTreeDefaultEvaluatorTest, LeafOutputIsTheValueAtScoreZeroOnly)
{
  const auto he = treeMockup(16, 12);
  const DTreeDefaultEvaluator e(*he, 1.0, 3, 1);
  const CTile v = encryptAll(*he, 0.7);
  // Inputs are freshly encrypted at the top of the chain, so the drop from here to the output's
  // index is the number of levels used.
  const int top = he->getTopChainIndex();
  // Levels: ceil(log2 n), n = depth + 1 (the value) + 1 (the coefficient, but not -1 at depth 1).
  const struct
  {
    int depth;
    int levels;
  } rows[] = {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 4}};
  // For depth 3, n = 5 and ceil(log2 5) = 3 levels. Depth 6 gives n = 8, which still fits in 3,
  // while depth 7 gives n = 9 and needs a fourth.
  for (const auto& r : rows) {
    // Covers each whole score up to the depth, since every one above 0 must hit a zero of the
    // product. At depth 2 and score 1 it is 0.7 (1 - 1)(1 - 1/2) = 0.
    for (int s = 0; s <= r.depth; ++s) {
      SCOPED_TRACE("depth " + std::to_string(r.depth) + ", score " + std::to_string(s));
      const CTile out = e.computeLeafOutput(encryptAll(*he, s), v, r.depth);
      EXPECT_NEAR(firstSlot(*he, out), s == 0 ? 0.7 : 0.0, 1e-9);
      EXPECT_EQ(out.getChainIndex(), top - r.levels);
    }
  }
  // Depth 0: the value itself, no level consumed.
  const CTile root = e.computeLeafOutput(encryptAll(*he, 5), v, 0);
  EXPECT_NEAR(firstSlot(*he, root), 0.7, 1e-12);
  EXPECT_THROW(e.computeLeafOutput(v, v, -1), std::invalid_argument);
}

TEST(DTreeDefaultEvaluatorTest, DeepLeafOutputKeepsThePrecisionOfTheContext)
{
  // The coefficient (-1)^d / d! on one factor left it below the noise of a rescale (1 / 14! is
  // 1e-11): a leaf of depth 12 or more came back off by up to its value on "SEAL_CKKS".
  const struct
  {
    int depth;
    int levels;
  } rows[] = {{6, 3}, {11, 4}, {12, 4}, {14, 5}};
  const auto he = treeSeal(16, 6);
  const DTreeDefaultEvaluator e(*he, 1.0, 3, 1);
  const CTile v = encryptAll(*he, 0.7);
  for (const auto& r : rows) {
    // Samples both ends, the middle and their neighbours, as the zero comes from a different
    // factor each time.
    for (int s : {0, 1, r.depth / 2, r.depth - 1, r.depth}) {
      SCOPED_TRACE("depth " + std::to_string(r.depth) + ", score " + std::to_string(s));
      const CTile out = e.computeLeafOutput(encryptAll(*he, s), v, r.depth);
      // The tolerance is looser than the mockup's 1e-9 because CKKS encryption and rescaling add
      // noise of their own.
      EXPECT_NEAR(firstSlot(*he, out), s == 0 ? 0.7 : 0.0, 1e-6);
      EXPECT_EQ(out.getChainIndex(), he->getTopChainIndex() - r.levels);
    }
  }
}

TEST(DTreeDefaultEvaluatorTest, SequenceOfMulsTable)
{
  const auto he = treeMockup(16, 12);
  const DTreeDefaultEvaluator e(*he, 1.0, 3, 1);
  const CTile v = encryptAll(*he, 2.0);
  // A value that is not whole keeps every factor away from zero, so a missing factor, a wrong sign
  // or a wrong bound changes the product.
  const double x = 0.5;
  const struct
  {
    const char* name;
    int from;
    int to;
    // The tile is passed in every row, but enters the product only when this is true. In the row
    // from 2 to 5 the expected value is 59.0625; including v = 2 would double it.
    bool withTile;
    double a;
    double expected;
  } rows[] = {
      {"depth 1: -v (x - 1)", 1, 1, true, -1.0, -2.0 * (x - 1)},
      {"depth 3: -v/6 (x-1)(x-2)(x-3)", 1, 3, true, -1.0 / 6, -2.0 / 6 * (x - 1) * (x - 2) * (x - 3)},
      {"no tile, no scalar", 2, 5, false, 1.0, (x - 2) * (x - 3) * (x - 4) * (x - 5)},
      {"scalar only", 1, 2, false, 3.0, 3.0 * (x - 1) * (x - 2)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // For the depth 3 row the factors are -0.5, -1.5 and -2.5, with product -1.875. Multiplying by
    // v = 2 and a = -1/6 gives 0.625.
    EXPECT_NEAR(firstSlot(*he, e.sequenceOfMuls(encryptAll(*he, x), r.from, r.to, v, r.withTile, r.a)), r.expected,
                1e-9);
  }
  // A range whose start lies above its end is refused instead of being treated as an empty
  // product.
  EXPECT_THROW(e.sequenceOfMuls(v, 3, 2, v, false, 1.0), std::invalid_argument);
}

TEST(DTreeDefaultEvaluatorTest, DepthOneUsesANegationAndNoScalarProduct)
{
  const auto he = treeEmpty(16, 8);
  const DTreeDefaultEvaluator e(*he, 1.0, 3, 1);
  const CTile v = encryptAll(*he, 0.7);
  const CTile s = encryptAll(*he, 0.0);
  // Tracking starts after the inputs are encrypted, so only the leaf computation is counted. It is
  // started again before the depth 3 call, whose 3 ciphertext products must not include the one
  // made here.
  he->startOperationCountTrack();
  e.computeLeafOutput(s, v, 1);
  const RunStats& depthOne = *he->getRunStats();
  // At depth 1 the coefficient is -1, so v (1 - s) needs just a sign change and one ciphertext
  // product.
  EXPECT_EQ(depthOne.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 0);
  EXPECT_EQ(depthOne.getOperationCount(RunStats::MULTIPLY_RAW), 1);
  EXPECT_EQ(depthOne.getOperationCount(RunStats::NEGATE), 1);
  // Depth 3: v (1 - s)(1 - s/2)(1 - s/3), two scalar products (1 - s takes a negation) and three
  // ciphertext products.
  he->startOperationCountTrack();
  e.computeLeafOutput(s, v, 3);
  const RunStats& stats = *he->getRunStats();
  EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 2);
  // Joining four factors, v and one for each score from 1 to 3, takes three products in whatever
  // order they are paired.
  EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_RAW), 3);
}

TEST(DTreeDefaultEvaluatorTest, NegationScoresAndComparison)
{
  const auto he = treeMockup(16, 16);
  const DTreeDefaultEvaluator e(*he, 1.0, 3, 2);
  // Negation here is the logical complement 1 - c, not a change of sign: 1 - 0.25 = 0.75.
  EXPECT_NEAR(firstSlot(*he, e.negateCompRes(encryptAll(*he, 0.25))), 0.75, 1e-12);
  CTile score = encryptAll(*he, 1.25);
  // The sum is written into the first argument, which is why score is not const.
  e.addScore(score, encryptAll(*he, 0.5));
  EXPECT_NEAR(firstSlot(*he, score), 1.75, 1e-12);
  // 1 where x > t, 0 where x < t, 0.5 at equality.
  const CTile t = encryptAll(*he, 0.5);
  EXPECT_NEAR(firstSlot(*he, e.compare(encryptAll(*he, 0.8), t)), 1.0, 1e-4);
  EXPECT_NEAR(firstSlot(*he, e.compare(encryptAll(*he, 0.2), t)), 0.0, 1e-4);
  // A difference of 0 lands on the midpoint, so this tolerance can be far tighter than for the
  // approximated 1 and 0 above.
  EXPECT_NEAR(firstSlot(*he, e.compare(encryptAll(*he, 0.5), t)), 0.5, 1e-9);
}

TEST(DTreeDefaultEvaluatorTest, ParametersAreCheckedAndSaved)
{
  const auto he = treeMockup(16, 4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct
  {
    double bound;
    // One repetition count may be 0 but not both: (0, 0) is refused here, while (0, 2) is accepted
    // further down. Negative counts and 101 are refused too.
    int gRep;
    int fRep;
  } bad[] = {{0, 3, 1},  {-1, 3, 1}, {nan, 3, 1}, {std::numeric_limits<double>::infinity(), 3, 1},
             {1, 0, 0},  {1, -1, 2}, {1, 2, -1},  {1, 101, 1},
             {1, 1, 101}};
  for (const auto& r : bad) {
    SCOPED_TRACE(std::to_string(r.bound) + " " + std::to_string(r.gRep) + " " + std::to_string(r.fRep));
    EXPECT_THROW(DTreeDefaultEvaluator(*he, r.bound, r.gRep, r.fRep), std::invalid_argument);
    // The same parameters in a saved evaluator are refused at load; the target keeps its own.
    std::ostringstream out;
    // The bytes are written by hand because the constructor rejects these values, so no evaluator
    // could save them. The layout is the bound in 8 bytes, then the two counts in 4 bytes each.
    out.write(reinterpret_cast<const char*>(&r.bound), 8);
    out.write(reinterpret_cast<const char*>(&r.gRep), 4);
    out.write(reinterpret_cast<const char*>(&r.fRep), 4);
    // These settings differ from every row, so a load that stored even one field before rejecting
    // the rest would show.
    DTreeDefaultEvaluator target(*he, 2.0, 5, 6);
    std::istringstream in(out.str());
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target.getMaxPossibleAbsOfDiff(), 2.0);
    EXPECT_EQ(target.getGRep(), 5);
    EXPECT_EQ(target.getFRep(), 6);
  }
  std::ostringstream out;
  DTreeDefaultEvaluator(*he, 1.5, 0, 2).save(out);
  EXPECT_EQ(out.str().size(), 16u);
  DTreeDefaultEvaluator loaded(*he);
  std::istringstream in(out.str());
  loaded.load(in);
  EXPECT_EQ(loaded.getMaxPossibleAbsOfDiff(), 1.5);
  EXPECT_EQ(loaded.getGRep(), 0);
  EXPECT_EQ(loaded.getFRep(), 2);
  // Tries every proper prefix, from no bytes to 15. At n = 12, for example, the bound and the
  // first count are complete but the second is missing.
  for (std::size_t n = 0; n < out.str().size(); ++n) {
    std::istringstream cut(out.str().substr(0, n));
    EXPECT_THROW(loaded.load(cut), std::runtime_error);
  }
}

} // namespace orvane::test
