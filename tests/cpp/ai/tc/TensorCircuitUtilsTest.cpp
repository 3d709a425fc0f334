// Tensor-circuit utilities: logical tensors, bootstrapping on demand, gradient shapes, the
// comparison with a plain expectation, the verbose traces, and the simulation requirement.

#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "ai/tc/utils/SimulatorUtils.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/BootstrapConfig.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// An encryption of the [rows, cols] tensor of values 0.1 * (1, 2, 3, ...) in tiles [4, 4].
std::shared_ptr<CTileTensor> utilsMatrix(const HeContext& he, int rows, int cols, int chainIndex = -1)
{
  // One tile has 4 * 4 = 16 slots, which is why the tests using this helper create contexts with
  // 16 slots. Sizes above 4 spread over several tiles: an (8, 10) tensor takes 2 * 3 = 6 of them.
  TTShape shape({4, 4});
  shape.getDim(0).setOriginalSize(rows);
  shape.getDim(1).setOriginalSize(cols);
  DoubleTensor t = countingTensor({rows, cols});
  t.multiplyScalar(0.1);
  auto res = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*res, shape, t, chainIndex);
  return res;
}

TEST(TensorCircuitUtilsTest, LogicalTensorIsDividedByTheScaleAndMappedToTheOriginalOrder)
{
  const auto he = tileMockup(16);
  const auto x = utilsMatrix(*he, 2, 3);
  // Under this permutation the tile tensor's element (i, j) becomes the logical element (j, i), so
  // a 2 x 3 tile tensor has the logical shape [3, 2].
  const TensorDimensionMapping transposed = TensorDimensionMapping::createFromPerm({1, 0});
  // The reference is decrypted from x itself rather than taken from the plain input, so any
  // encoding or encryption error is on both sides and the comparisons below can be exact.
  const DoubleTensor values = TTEncoder(*he).decryptDecodeDouble(*x);
  // With scale 2 the value near 0.6 at (1, 2) must come out near 0.3 at the logical position (2,
  // 1).
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    const DoubleTensor logical = TensorCircuitUtils::extractLogicalTensor(*x, transposed, scale);
    ASSERT_EQ(logical.getShape(), (std::vector<int>{3, 2}));
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_EQ(logical.at(j, i), values.at(i, j) / scale);
  }
  // Packing back under the mapping gives the tile tensor's values again.
  const DoubleTensor logical = TensorCircuitUtils::extractLogicalTensor(*x, transposed, 1);
  // Reusing x's shape keeps the tile layout, so the flattened values can be compared in order; the
  // last argument is the chain index of the packed result.
  const CTileTensor packed = TensorCircuitUtils::packLogicalTensor(*he, logical, x->getShape(), transposed, 3);
  EXPECT_EQ(packed.getChainIndex(), 3);
  EXPECT_EQ(TTEncoder(*he).decryptDecodeDouble(packed).getFlattened(), values.getFlattened());
  // A plaintext tile tensor is decoded.
  PTileTensor p(*he);
  // The plaintext case uses the identity mapping and scale 1, so extraction must return exactly
  // what was encoded.
  TTEncoder(*he).encode(p, x->getShape(), values);
  EXPECT_EQ(
      TensorCircuitUtils::extractLogicalTensor(p, TensorDimensionMapping::createFromPerm({0, 1}), 1).getFlattened(),
      values.getFlattened());
}

TEST(TensorCircuitUtilsTest, BootstrapIsNeededOnlyBelowTheConsumedDepth)
{
  // In both contexts a bootstrap leads to chain index 8 and needs at least index 3. They differ in
  // the last flag, which turns automatic bootstrapping on or off.
  const auto automatic = tileBootstrappableMockup(16, 10, 8, 3, true);
  const auto manual = tileBootstrappableMockup(16, 10, 8, 3, false);
  struct Row
  {
    std::shared_ptr<HeContext> he;
    int chainIndex;
    std::string expected;
  };
  // The check asks whether consuming 2 levels would leave less than the minimum of 3. From 5
  // exactly 3 remain, so no bootstrap is needed; from 4 only 2 remain, so it is. A tensor already
  // at 2 is below the minimum and can't be bootstrapped any more, hence the error. With the flag
  // off the answer is no even at index 0, without an error.
  const Row rows[] = {{automatic, 5, "no"},  {automatic, 4, "yes"},
                      {automatic, 3, "yes"}, {automatic, 2, "Tile tensor's chain index is too low :2"},
                      {manual, 5, "no"},     {manual, 2, "no"},
                      {manual, 0, "no"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.chainIndex) + (row.he == automatic ? " automatic" : " manual"));
    const auto x = utilsMatrix(*row.he, 4, 4, row.chainIndex);
    std::string got;
    // Yes, no and the error text are folded into one string, so a row can expect an exception in
    // the same way as a result. Exceptions of another type still fail the test.
    try {
      got = TensorCircuitUtils::isBootstrapNeeded(*x, 2) ? "yes" : "no";
    } catch (const std::invalid_argument& e) {
      got = e.what();
    }
    EXPECT_EQ(got, row.expected);
  }
}

TEST(TensorCircuitUtilsTest, BootstrapIfNeededReturnsTheGivenPointerOrABootstrappedCopy)
{
  const auto he = tileBootstrappableMockup(16, 10, 8, 3, true);
  const std::shared_ptr<const CTileTensor> high = utilsMatrix(*he, 4, 4, 5);
  // This compares pointers, not contents: when no bootstrap is needed, the caller gets its own
  // object back and no copy is made.
  EXPECT_EQ(TensorCircuitUtils::bootstrapIfNeeded(high, 2, false), high);

  // Index 4 minus the depth of 2 is below the minimum of 3, which forces a bootstrap.
  const std::shared_ptr<const CTileTensor> low = utilsMatrix(*he, 4, 4, 4);
  testing::internal::CaptureStdout();
  const std::shared_ptr<const CTileTensor> refreshed = TensorCircuitUtils::bootstrapIfNeeded(low, 2, true);
  // Calling rfind with position 0 can match only at the start, so this is a prefix test; the rest
  // of the trace line is left open.
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("   Preprocess: bootstrapping", 0), 0u);
  EXPECT_NE(refreshed, low);
  EXPECT_EQ(refreshed->getChainIndex(), 8);
  // The input is shared and const, so the bootstrap has to work on a copy and leave the original
  // at its old index.
  EXPECT_EQ(low->getChainIndex(), 4);
  EXPECT_EQ(TTEncoder(*he).decryptDecodeDouble(*refreshed).getFlattened(),
            TTEncoder(*he).decryptDecodeDouble(*low).getFlattened());

  // The in-place variant changes its argument, so it gets a copy and low keeps its index.
  CTileTensor inPlace = *low;
  TensorCircuitUtils::bootstrapIfNeededInPlace(inPlace, 2, false);
  EXPECT_EQ(inPlace.getChainIndex(), 8);
  CTileTensor tooLow = *utilsMatrix(*he, 4, 4, 2);
  EXPECT_THROW(TensorCircuitUtils::bootstrapIfNeededInPlace(tooLow, 2, false), std::invalid_argument);
  // The failure must come before any change: after the exception the tensor still has its old
  // chain index.
  EXPECT_EQ(tooLow.getChainIndex(), 2);
}

TEST(TensorCircuitUtilsTest, ReduceSumToShapeSumsMultipliesOrKeeps)
{
  const auto he = tileMockup(16);
  const auto targetOf = [](int rows, int cols) {
    TTShape s({4, 4});
    s.getDim(0).setOriginalSize(rows);
    s.getDim(1).setOriginalSize(cols);
    return s;
  };
  // The expected values are computed from decrypted tensors built exactly like the inputs below.
  // Both are captured by reference in the rows' lambdas and so must outlive the table.
  const DoubleTensor full = TTEncoder(*he).decryptDecodeDouble(*utilsMatrix(*he, 8, 10));
  const DoubleTensor oneRow = TTEncoder(*he).decryptDecodeDouble(*utilsMatrix(*he, 1, 10));
  struct Row
  {
    const char* name;
    int rows;
    TTShape target;
    // The sizes of the forward output, which tell how often a dimension of size 1 was repeated.
    // The list is empty when the gradient's own shape already says enough.
    std::vector<int> outputSizes;
    std::function<double(int, int)> expected;
  };
  const Row rows[] = {
      {"(8, 10) to (1, 10) sums dimension 0",
       8,
       targetOf(1, 10),
       {},
       [&](int, int j) {
         // For column 0 this adds 0.1 * (1 + 11 + ... + 71) = 28.8.
         double s = 0;
         for (int i = 0; i < 8; ++i)
           s += full.at(i, j);
         return s;
       }},
      {"(8, 10) to (8, 10) keeps the values", 8, targetOf(8, 10), {8, 10}, [&](int i, int j) { return full.at(i, j); }},
      {"(1, 10) to (1, 10) with output sizes (8, 10) multiplies by 8",
       1,
       targetOf(1, 10),
       {8, 10},
       [&](int, int j) { return 8 * oneRow.at(0, j); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The reduction overwrites its argument, so each row starts from a newly encrypted tensor.
    CTileTensor g = *utilsMatrix(*he, row.rows, 10);
    TensorCircuitUtils::reduceSumToShape(g, row.target, row.outputSizes);
    const DoubleTensor got = TTEncoder(*he).decryptDecodeDouble(g);
    ASSERT_EQ(got.getShape()[1], 10);
    // The row index runs over the rows the result really has: one after a reduction, eight when
    // the values are kept. The tolerance allows for sums rounded in another order than the plain
    // loop.
    for (int i = 0; i < got.getShape()[0]; ++i)
      for (int j = 0; j < 10; ++j)
        EXPECT_NEAR(got.at(i, j), row.expected(i, j), 1e-9);
  }
  CTileTensor g = *utilsMatrix(*he, 8, 10);
  // A target with one dimension can't be matched with a gradient of two, and this must stop at the
  // assertion before dimensions are compared.
  EXPECT_EQ(assertConditionOf([&] { TensorCircuitUtils::reduceSumToShape(g, TTShape({16}), {}); }),
            "currentShape.getNumDims() == shape.getNumDims()");
}

TEST(TensorCircuitUtilsTest, CompareFailsOnlyWhenBothLimitsAreExceeded)
{
  const auto he = tileMockup(16);
  // One element off: expected b, computed b - 1e-3, relative error 1e-3 / b.
  const auto withError = [&](double expectedValue) {
    DoubleTensor expected({2, 2});
    expected.init({1.0, -0.5, 0.25, 2.0});
    expected.at(0, 1) = expectedValue;
    DoubleTensor computed = expected;
    // The absolute error is fixed at 1e-3 while the expected value sets the relative one: 1e-3 /
    // 0.6 is about 0.00167, so the computed value is about 0.00067. The other three elements
    // agree, so this one decides both maxima.
    computed.at(0, 1) = expectedValue - 1e-3;
    CTileTensor c(*he);
    TTShape shape({4, 4});
    TTEncoder(*he).encodeEncrypt(c, shape, computed);
    return std::make_pair(c, expected);
  };
  const TensorDimensionMapping identity = TensorDimensionMapping::createFromPerm({0, 1});
  struct Row
  {
    double relativeError;
    double threshold;
    bool fails;
  };
  // The error of 1e-3 is within the threshold 1e-2 but beyond 1e-4. Row one exceeds only the
  // relative limit, row three only the threshold, and row two both, so it alone fails.
  for (const Row& row : {Row{0.6, 1e-2, false}, Row{0.6, 1e-4, true}, Row{0.5, 1e-4, false}}) {
    SCOPED_TRACE(std::to_string(row.relativeError) + " at " + std::to_string(row.threshold));
    const auto [c, expected] = withError(1e-3 / row.relativeError);
    const std::string got = errorOf<std::runtime_error>(
        [&] { TensorCircuitUtils::compareWithExpected(c, identity, 1, expected, row.threshold, false, ""); });
    EXPECT_EQ(got, row.fails ? "The FHE output is too far from the expected output" : "<no exception>");
  }
  // The verbose report.
  const auto [c, expected] = withError(1e-3 / 0.6);
  // The looser threshold of 1e-2 lets the comparison pass, so the report is checked without an
  // exception.
  testing::internal::CaptureStdout();
  TensorCircuitUtils::compareWithExpected(c, identity, 1, expected, 1e-2, true, "dense");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("dense:\nComparison with plain MSE=", 0), 0u) << out;
  EXPECT_NE(out.find("max absolute difference with plain = 0.001"), std::string::npos) << out;
  // Only the leading digits are searched for, since rounding may add more digits after 0.6.
  EXPECT_NE(out.find("max relative error with plain = 0.6"), std::string::npos) << out;
  EXPECT_NE(out.find("FHE value at index"), std::string::npos);
}

TEST(TensorCircuitUtilsTest, CompareRepeatsASingleRowOverTheExpectedRows)
{
  const auto he = tileMockup(64);
  const TensorDimensionMapping identity = TensorDimensionMapping::createFromPerm({0, 1});
  CTileTensor one(*he);
  TTShape shape({4, 16});
  DoubleTensor row = countingTensor({1, 10});
  TTEncoder(*he).encodeEncrypt(one, shape, row);
  DoubleTensor four({4, 10});
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 10; ++j)
      four.at(i, j) = row.at(0, j);
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(one, identity, 1, four, 1e-9, false, ""));
  // The change is in the last repeated row, so comparing the first row alone would miss it. The
  // computed 3 now faces 8, a relative error of 5 / 8 = 0.625, which is large enough to exceed the
  // relative limit too.
  four.at(3, 2) += 5;
  EXPECT_THROW(TensorCircuitUtils::compareWithExpected(one, identity, 1, four, 1e-9, false, ""), std::runtime_error);
  EXPECT_EQ(assertConditionOf([&] {
              // The element count of 40 matches the 4 x 10 case; the number of dimensions is what
              // gets refused.
              TensorCircuitUtils::compareWithExpected(one, identity, 1, countingTensor({40}), 1e-9, false, "");
            }),
            "expectedShape.size() == numDims");
}

TEST(TensorCircuitUtilsTest, CompareCropsALongerResultToTheExpectedRows)
{
  // Six computed rows (a batch padded beyond the samples) against the four expected: the extra
  // rows are dropped, the others compared one to one.
  const auto he = tileMockup(64);
  const TensorDimensionMapping identity = TensorDimensionMapping::createFromPerm({0, 1});
  CTileTensor six(*he);
  // Six rows need two tiles along the first dimension, so the crop to four falls on a tile
  // boundary.
  TTEncoder(*he).encodeEncrypt(six, TTShape({4, 16}), countingTensor({6, 10}));
  DoubleTensor four = countingTensor({4, 10});
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(six, identity, 1, four, 1e-9, false, ""));
  // The offset must be large because the relative limit has to be exceeded as well: 33 against 133
  // gives about 0.75, whereas adding 5 would give only 5 / 38, about 0.13, and pass.
  four.at(3, 2) += 100;
  EXPECT_THROW(TensorCircuitUtils::compareWithExpected(six, identity, 1, four, 1e-9, false, ""), std::runtime_error);
}

TEST(TensorCircuitUtilsTest, TensorMetadataLine)
{
  testing::internal::CaptureStdout();
  // A null mapping and a scale of -1 both mean unknown. Without a mapping the logical shape can't
  // be derived, so that part of the line is left out.
  TensorCircuitUtils::printTensorMetadata("Mapping", nullptr, TTShape({4, 4}), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Mapping: TT-Mapping=unknown scale=unknown\n");

  const TensorDimensionMapping transposed = TensorDimensionMapping::createFromPerm({1, 0});
  TTShape shape({4, 4});
  shape.getDim(0).setOriginalSize(3);
  shape.getDim(1).setOriginalSize(2);
  testing::internal::CaptureStdout();
  // The tile shape holds sizes 3 and 2, and the transposed mapping must print them as [2,3].
  TensorCircuitUtils::printTensorMetadata("M", &transposed, shape, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "M: TT-Mapping=" + transposed.toString(VERBOSITY_REGULAR) + " logical-shape=[2,3] scale=2\n");
}

// A verbose circuit whose node "fc" has no producer, one HE weight without mapping or scale, and
// an output metadata with a mapping and scale 2.
struct TraceCircuit
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> node;

  TraceCircuit(const HeContext& he, int verbosity, const std::shared_ptr<TileTensor>& weight)
  {
    // The print functions get only the node, so they take the verbosity from the circuit it
    // belongs to.
    tc.getConfig().verbosity = verbosity;
    tc.setHeContext(he);
    node = tc.addNode(POLY_NODE, {});
    node->setName("fc");
    node->getHeWeights().push_back(weight);
    node->getOutputMetadata().tensorDimensionMapping = TensorDimensionMapping::createFromPerm({0, 1});
    node->getOutputMetadata().scaleFactor = 2;
  }
};

TEST(TensorCircuitUtilsTest, TracesOfANodeWithoutProducersOrKeyNeverThrow)
{
  const auto he = tileSeal(16);
  // Saving and loading the context yields one without the secret key. It can still encrypt, but
  // the traces can't decrypt values to show them.
  std::stringstream savedContext;
  he->save(savedContext);
  const std::shared_ptr<HeContext> keyless = loadHeContext(savedContext);
  ASSERT_FALSE(keyless->hasSecretKey());
  for (const auto& context : {he, keyless}) {
    const bool hasKey = context->hasSecretKey();
    SCOPED_TRACE(hasKey ? "with secret key" : "without secret key");
    const std::shared_ptr<const CTileTensor> x = utilsMatrix(*context, 2, 3);
    // The weight is a copy of x, so one tensor serves as input, weight and output of the traces.
    TraceCircuit trace(*context, 4, std::make_shared<CTileTensor>(*x));

    testing::internal::CaptureStdout();
    // The last flag of the input and output traces marks gradients: false here gives the heading
    // "Inputs", true in the output trace gives "Output gradient".
    EXPECT_NO_THROW(TensorCircuitUtils::printNodeInputsInfo(*trace.node, {x}, false));
    EXPECT_NO_THROW(TensorCircuitUtils::printNodeWeightsInfo(*trace.node));
    EXPECT_NO_THROW(TensorCircuitUtils::printOutputInfo(*trace.node, *x, true));
    // Reading the captured text also ends the capture, so it is done once, and the failure
    // messages below use the rebuilt string.
    const std::vector<std::string> lines = [&] {
      std::vector<std::string> res;
      std::istringstream in(testing::internal::GetCapturedStdout());
      for (std::string line; std::getline(in, line);)
        res.push_back(line);
      return res;
    }();
    const std::string all = [&] {
      std::string s;
      for (const std::string& l : lines)
        s += l + "\n";
      return s;
    }();
    // This has to be an assertion that stops the test, because the first three lines are indexed
    // next.
    ASSERT_GE(lines.size(), 3u) << all;
    EXPECT_EQ(lines[0], "1 Inputs:");
    EXPECT_EQ(lines[1].rfind("   From NN Input", 0), 0u) << all;
    EXPECT_EQ(lines[2], "       Mapping:: TT-Mapping=unknown scale=unknown") << all;
    EXPECT_NE(all.find("1 Weight tensors:"), std::string::npos) << all;
    EXPECT_NE(all.find("   Output gradient"), std::string::npos) << all;
    EXPECT_NE(all.find("logical-shape=[2,3] scale=2"), std::string::npos) << all;
    // The note must appear exactly when the key is missing; printing it with a key present would
    // be as wrong as leaving it out.
    const bool saysNoKey = all.find("the context holds no secret key") != std::string::npos;
    EXPECT_EQ(saysNoKey, !hasKey) << all;
  }

  // Below verbosity 1 nothing is printed.
  const std::shared_ptr<const CTileTensor> x = utilsMatrix(*he, 2, 3);
  TraceCircuit quiet(*he, 0, std::make_shared<CTileTensor>(*x));
  testing::internal::CaptureStdout();
  TensorCircuitUtils::printNodeInputsInfo(*quiet.node, {x}, true);
  TensorCircuitUtils::printNodeWeightsInfo(*quiet.node);
  TensorCircuitUtils::printOutputInfo(*quiet.node, *x, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(TensorCircuitUtilsTest, InputsOfANodeWithProducersShowTheirIndexAndMapping)
{
  const auto he = tileMockup(16);
  TensorCircuit tc;
  tc.getConfig().verbosity = 1;
  tc.setHeContext(*he);
  const std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  // The input trace has to use the producer's mapping and scale: x is 2 x 3, so the transposed
  // mapping shows [3,2], and scale 4 can come only from this node.
  in->getOutputMetadata().tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, 0});
  in->getOutputMetadata().scaleFactor = 4;
  const std::shared_ptr<TcNode> node = tc.addNode(POLY_NODE, {in});
  const std::shared_ptr<const CTileTensor> x = utilsMatrix(*he, 2, 3);
  testing::internal::CaptureStdout();
  TensorCircuitUtils::printNodeInputsInfo(*node, {x}, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("1 Inputs gradients:\n   From " + std::to_string(in->getIndex()), 0), 0u) << out;
  EXPECT_NE(out.find("logical-shape=[3,2] scale=4\n"), std::string::npos) << out;
}

TEST(SimulatorUtilsTest, RequirementMirrorsTheContextsChain)
{
  const auto he = tileMockup(16, 10);
  // Base index 7 lies 3 below the top index 10, and the expected depth of 103 is that gap plus
  // 100. The final -1 keeps the context's 16 slots.
  const HeConfigRequirement wide = SimulatorUtils::createConfigRequirement(*he, 7, false, false, -1);
  EXPECT_EQ(wide.multiplicationDepth, 103);
  EXPECT_EQ(wide.numSlots, 16);
  EXPECT_EQ(wide.securityLevel, 0);
  EXPECT_EQ(wide.fractionalPartPrecision, -1);
  EXPECT_EQ(wide.integerPartPrecision, -1);
  EXPECT_FALSE(wide.bootstrappable);
  // With the fourth argument set, the depth is the context's own 10 and the base index no longer
  // adds to it; a slot count other than -1 replaces the context's.
  EXPECT_EQ(SimulatorUtils::createConfigRequirement(*he, 7, false, true, 64).multiplicationDepth, 10);
  EXPECT_EQ(SimulatorUtils::createConfigRequirement(*he, 7, false, true, 64).numSlots, 64);
  // A base index of 11 is above the top of 10, so the gap would be -1.
  EXPECT_EQ(assertConditionOf([&] { SimulatorUtils::createConfigRequirement(*he, 11, false, false, -1); }), "gap >= 0");

  const auto bs = tileBootstrappableMockup(16, 10, 8, 3);
  // Index 8 is accepted because it is the one reached after a bootstrap; the requirement then
  // repeats the context's target and minimum indices.
  const HeConfigRequirement boot = SimulatorUtils::createConfigRequirement(*bs, 8, true, true, -1);
  EXPECT_TRUE(boot.bootstrappable);
  EXPECT_TRUE(boot.automaticBootstrapping);
  ASSERT_TRUE(boot.bootstrapConfig.has_value());
  EXPECT_EQ(boot.bootstrapConfig->targetChainIndex, 8);
  EXPECT_EQ(boot.bootstrapConfig->minChainIndexForBootstrapping, 3);
  // A bootstrappable requirement is accepted only with the depth taken from the context.
  EXPECT_EQ(assertConditionOf([&] { SimulatorUtils::createConfigRequirement(*bs, 8, true, false, -1); }),
            "depthFromContext");
  // Index 5 is neither the top, 10, nor the index after bootstrapping, 8, so it can't serve as the
  // base.
  EXPECT_EQ(assertConditionOf([&] { SimulatorUtils::createConfigRequirement(*bs, 5, true, true, -1); }),
            "baseChainIndex == he.getTopChainIndex() || baseChainIndex == he.getChainIndexAfterBootstrapping()");
}

} // namespace
} // namespace orvane::test
