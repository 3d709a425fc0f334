/*
 * Checks that a tile evaluation is refused up front when its input has too few levels left, and
 * that it runs when it has just enough. One table gives each operation, its name in the error text
 * and its level count. The first test compares those counts with FunctionLevels::countTileLevels;
 * the second runs every row at exactly that chain index and then one below, on a mockup and on a
 * SEAL context. The remaining tests cover an operation with two inputs and the contexts that are
 * exempt from the check.
 */
#include "FunctionsTestUtils.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/FunctionLevels.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::level_refusal_test {
namespace {

using test::errorOf;
using test::fnDecrypt;
using test::fnEncrypt;
using test::fnInputs;
using test::fnMockup;
using test::fnReq;

using TileOp = FunctionLevels::TileOp;

// The same row serves the counting test and the run test, so a changed level count has to be
// updated in one place.
struct Row
{
  std::string name; // the operation, as the refusal names it
  TileOp op;
  int levels; // as counted on the empty context
};

// The tile evaluations of the documented depths, with inputs inside their ranges.
std::vector<Row> rows()
{
  return {
      {"poly_eval_in_place",
       [](const FunctionEvaluator& fe, CTile& x) {
         fe.polyEvalInPlace(x, {0, 1, 0, 1}, MIN_DEPTH);
       },
       2},
      {"sigmoid_in_place (degree 3)", [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoid3InPlace(x); }, 3},
      {"sigmoid_in_place (degree 7)", [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoid7InPlace(x); }, 4},
      {"sigmoid_in_place (degree 9)", [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoid9InPlace(x); }, 5},
      {"sign", [](const FunctionEvaluator& fe, CTile& x) { fe.signInPlace(x, 1, 1, 1, false); }, 6},
      {"composite_remez_depth12_sign_in_place",
       [](const FunctionEvaluator& fe, CTile& x) { fe.compositeRemezDepth12SignInPlace(x, 1, false); }, 12},
      {"abs", [](const FunctionEvaluator& fe, CTile& x) { x = fe.abs(x, 1, 1, 1); }, 7},
      {"inverse_positive", [](const FunctionEvaluator& fe, CTile& x) { fe.inversePositive(x, 0, 2, 3); }, 3},
      {"sqrt", [](const FunctionEvaluator& fe, CTile& x) { fe.sqrt(x, 2); }, 4},
      {"relu_by_sign15", [](const FunctionEvaluator& fe, CTile& x) { fe.reluBySign15(x, 2); }, 10},
      {"sigmoid_by_sign_scaled", [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoidBySignScaled(x, 30, 1); }, 9},
      {"gelu_by_sigmoid", [](const FunctionEvaluator& fe, CTile& x) { fe.geluBySigmoid(x, 30); }, 10},
      {"one_hot",
       [](const FunctionEvaluator& fe, CTile& x) {
         std::vector<CTile> res;
         fe.oneHot(res, x, {0, 1, 2, 3});
         // Reached only if oneHot did not throw, so a refused call leaves x as it was, which the
         // test then checks.
         x = res[0];
       },
       3},
  };
}

// Builds the whole message, because the test compares for equality. For ("sqrt", 4, 3) it begins
// "FunctionEvaluator.sqrt needs 4 levels, but its input is at chain index 3".
std::string refusal(const std::string& name, int levels, int chainIndex)
{
  return "FunctionEvaluator." + name + " needs " + std::to_string(levels) +
         " levels, but its input is at chain index " + std::to_string(chainIndex) +
         ": out of levels, and this context cannot bootstrap. Nothing was changed; a requirement with a larger "
         "multiplication depth leaves more levels";
}

// The count takes only the operation, with no input tile. Reversed bounds (2, 1) make the inverse
// throw, which must come back as -1 and not as an exception.
TEST(LevelRefusalTest, CountsOnTheEmptyContext)
{
  for (const Row& r : rows())
    EXPECT_EQ(FunctionLevels::countTileLevels(r.op), r.levels) << r.name;
  // An evaluation that fails on the empty context has no count.
  EXPECT_EQ(
      FunctionLevels::countTileLevels([](const FunctionEvaluator& fe, CTile& x) { fe.inversePositive(x, 2, 1, 3); }),
      -1);
}

// Depth 14 is above the largest count in the table, 12, so each row's input can be encrypted at
// the index it needs.
TEST(LevelRefusalTest, EachEvaluationRunsAtItsLevelsAndIsRefusedUnchangedBelow)
{
  // The cast gives both list elements the same type; without it the braced list could not be
  // deduced.
  for (const std::shared_ptr<HeContext>& he :
       {std::static_pointer_cast<HeContext>(fnMockup(fnReq(8, 14))), test::fnSeal(14)}) {
    const FunctionEvaluator fe(*he, VERBOSITY_NONE);
    // Sized from the context, as the two have 8 and 16 slots. The values are positive and below 1,
    // which suits the inverse and the square root as well as the signs.
    const std::vector<double> xs = fnInputs(he->slotCount(), 0.25, 0.75);
    for (const Row& r : rows()) {
      SCOPED_TRACE(he->getContextFileHeaderCode() + " " + r.name);
      // The boundary from both sides: with r.levels left the call must succeed, with one fewer it
      // must be refused.
      CTile enough = fnEncrypt(*he, xs, r.levels);
      EXPECT_NO_THROW(r.op(fe, enough));
      CTile x = fnEncrypt(*he, xs, r.levels - 1);
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.op(fe, x); }), refusal(r.name, r.levels, r.levels - 1));
      EXPECT_EQ(x.getChainIndex(), r.levels - 1);
      // A tolerance instead of equality, because CKKS encryption returns approximate values.
      EXPECT_LT(test::fnMaxError(xs, fnDecrypt(x), [](double v) { return v; }), 1e-6);
    }
  }
}

// The two operands start at chain indexes 10 and 5, and the lower one must decide.
TEST(LevelRefusalTest, ComparisonCountsFromTheLowerChainIndex)
{
  auto he = fnMockup(fnReq(8, 14));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  CTile a = fnEncrypt(*he, fnInputs(8, -0.5, 0.5), 10);
  const CTile b = fnEncrypt(*he, fnInputs(8, 0.1, 0.2), 5);
  // The binary sign of (1, 1) rounds needs 6 levels; b leaves 5.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              // rfind with position 0 finds the text only at the start, so a result of 0 means
              // "begins with". The in-place form also reports itself as compare.
              fe.compareInPlace(a, b, 1, 1, 1);
            }).rfind("FunctionEvaluator.compare needs 6 levels, but its input is at chain index 5: ", 0),
            0U);
  EXPECT_EQ(a.getChainIndex(), 10);
  // With b at 6 instead of 5 the same comparison has exactly the levels it needs.
  EXPECT_NO_THROW(fe.compare(a, fnEncrypt(*he, fnInputs(8, 0.1, 0.2), 6), 1, 1, 1));
}

TEST(LevelRefusalTest, BootstrappableAndCountingContextsAreNotChecked)
{
  // A bootstrappable context refreshes the input itself; a counting context (top chain index
  // COUNT_DEPTH) would count its inner evaluations again. The empty context of a simulated run
  // is checked like the others.
  auto bootstrapping = fnMockup(test::fnBootstrapReq(8, 14, 12, 0, true));
  EXPECT_FALSE(FunctionLevels::isChecked(*bootstrapping));
  // One slot and depth COUNT_DEPTH mark the counting context; an empty context of depth 14 is
  // checked like any other.
  EXPECT_FALSE(FunctionLevels::isChecked(*test::fnEmpty(fnReq(1, FunctionLevels::COUNT_DEPTH))));
  EXPECT_TRUE(FunctionLevels::isChecked(*test::fnEmpty(fnReq(8, 14))));
  EXPECT_TRUE(FunctionLevels::isChecked(*fnMockup(fnReq(8, 14))));
  const FunctionEvaluator fe(*bootstrapping, VERBOSITY_NONE);
  // Index 2 is below the 5 levels this sigmoid needs, so the call can only finish by bootstrapping
  // on the way.
  CTile x = fnEncrypt(*bootstrapping, fnInputs(8, -0.5, 0.5), 2);
  fe.sigmoid9InPlace(x);
  EXPECT_GE(x.getChainIndex(), 0);
}

} // namespace
} // namespace orvane::level_refusal_test
