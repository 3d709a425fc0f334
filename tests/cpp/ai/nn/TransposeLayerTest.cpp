// The transpose layer: output layouts and packed permutations, the copy that its forward is
// against the plain transpose, the gradient against the plain backward at scales 1 and 2, general
// mappings, the exact scale check, and the saved form.

#include "ai/nn/ElementLayerTestUtils.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/TransposeLayer.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// TransposeBench is input -> transpose with the given input record.
struct TransposeBench
{
  LayerTestBench bench;
  // Builds the two-node circuit and validates it after perm is set, so that validation sees the
  // final permutation. A leading 0 in inShape stands for the batch size, which the tests fix at 2
  // through the tensors and shapes they pass. The tile sizes in shape multiply to the 16 slots of
  // the mockup, as in 2 * 4 * 2.
  TransposeBench(const NnDataShape& inShape, const std::vector<int>& perm, const TTShape& shape,
                 const TensorDimensionMapping& mapping, double scale = 1.0)
      : bench(tileMockup(16))
  {
    const int in = bench.addInput(inShape);
    bench.addNode(TRANSPOSE_NODE, {in});
    bench.node<TransposeNode>(1).perm = perm;
    bench.validatePlain();
    bench.setRecord(in, shape, mapping, bench.getHe().getTopChainIndex(), scale);
  }

  // Dereferences the slot of node 1, so the layer has to exist already; the tests call run() on
  // the bench before they use this.
  TransposeLayer& layer() { return dynamic_cast<TransposeLayer&>(*bench.getNet().getLayerSlots().at(1)); }
};

// One layout and permutation with the results worked out by hand. perm acts on original
// dimensions, expectedPackedPerm on packed ones.
struct TransposeMappingCase
{
  std::string name;
  // Entry p names the original dimension held by packed dimension p, or -1 if it holds none.
  std::vector<int> inputPackedToOrig;
  std::vector<int> perm;
  // Tile and original sizes are listed in packed order, so a [2, 3, 4] tensor packed as (batch,
  // d2, d1) has sizes {2, 4, 3}.
  std::vector<int> tileSizes;
  std::vector<int> originalSizes;
  std::vector<int> expectedPackedToOrig;
  std::vector<int> expectedPackedPerm;
};

TEST(TransposeLayerTest, OutputLayoutAndPackedPermAndForwardIsTheInputCopy)
{
  // Traced for the unmapped row: packed dimension 2 holds original 2, which perm moves to position
  // 1, so the output mapping has 1 there. perm[2] is 1, and original 1 sits in packed dimension 3,
  // so the packed permutation has 3 at index 2.
  const std::vector<TransposeMappingCase> cases = {
      // Packed (batch, d2, d1): the transpose of d1 and d2 makes the mapping the identity.
      {"swap", {0, 2, 1}, {0, 2, 1}, {2, 4, 2}, {2, 4, 3}, {0, 1, 2}, {0, 2, 1}},
      {"identity", {0, 2, 1}, {0, 1, 2}, {2, 4, 2}, {2, 4, 3}, {0, 2, 1}, {0, 1, 2}},
      // An unmapped packed dimension keeps its index and stays unmapped.
      {"unmapped", {0, -1, 2, 1}, {0, 2, 1}, {2, 1, 4, 2}, {2, 1, 4, 3}, {0, -1, 1, 2}, {0, 1, 3, 2}},
  };
  for (const TransposeMappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TransposeBench tb(NnDataShape({0, 3, 4}, true, false), c.perm, elShape(c.tileSizes, c.originalSizes),
                      TensorDimensionMapping::createFromPerm(c.inputPackedToOrig));
    const DoubleTensor x = countingTensor({2, 3, 4});
    const auto input = tb.bench.encryptFor(0, x);
    const std::vector<std::shared_ptr<CTileTensor>> outputs = tb.bench.run(*input);
    EXPECT_EQ(tb.layer().getOutputLayout(), TensorDimensionMapping::createFromPerm(c.expectedPackedToOrig));
    EXPECT_EQ(tb.layer().getPackedPerm(), c.expectedPackedPerm);
    EXPECT_EQ(tb.layer().getPerm(), c.perm);
    // The ciphertexts are the input's; only the mapping changed.
    EXPECT_EQ(outputs[1]->getShape(), input->getShape());
    EXPECT_EQ(outputs[1]->getChainIndex(), input->getChainIndex());
    const TTEncoder enc(tb.bench.getHe());
    // Compares the raw slots in tile order, before any mapping is applied; the next check reads
    // the same ciphertexts through the output layout and must see the transposed tensor.
    EXPECT_EQ(enc.decryptDecodeDouble(*outputs[1]).getFlattened(), enc.decryptDecodeDouble(*input).getFlattened());
    // A difference of exactly 0 is required because a transpose only moves values and does no
    // arithmetic on them.
    EXPECT_EQ(tensorMaxDiff(tb.bench.decryptFor(1, *outputs[1]), tb.bench.runPlain(x)[1]), 0);
  }
}

TEST(TransposeLayerTest, GradientPassesThroughAgainstThePlainBackward)
{
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    TransposeBench tb(NnDataShape({0, 3, 4}, true, false), {0, 2, 1}, elShape({2, 4, 2}, {2, 4, 3}),
                      TensorDimensionMapping::createFromPerm({0, 2, 1}), scale);
    const DoubleTensor x = countingTensor({2, 3, 4});
    const auto input = tb.bench.encryptFor(0, x);
    tb.bench.run(*input);
    // The gradient has the shape of the layer's output, [2, 4, 3], and is encrypted for node 1;
    // the result is decrypted for node 0, whose shape is [2, 3, 4].
    const DoubleTensor g = countingTensor({2, 4, 3}, -5);
    const auto gradient = tb.bench.encryptFor(1, g);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    tb.layer().backward(*gradient, {input}, grads);
    ASSERT_EQ(grads.size(), 1u);
    const DoubleTensor expected = tb.bench.node<TransposeNode>(1).tcComputeBackwardPlain(g, {x})[0];
    EXPECT_EQ(tensorMaxDiff(tb.bench.decryptFor(0, *grads[0]), expected), 0);
  }
}

TEST(TransposeLayerTest, ScaleFactorsMustBeExactlyEqualForBackward)
{
  TransposeBench tb(NnDataShape({0, 3, 4}, true, false), {0, 2, 1}, elShape({2, 4, 2}, {2, 4, 3}),
                    TensorDimensionMapping::createFromPerm({0, 2, 1}), 2.0);
  const auto input = tb.bench.encryptFor(0, countingTensor({2, 3, 4}));
  const auto outputs = tb.bench.run(*input);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // Changes only the output scale, by about 2e-15, which is a few units in the last place of 2.0.
  // Any tolerance in the comparison would let this pass.
  tb.bench.getCircuit().getNode(1).getOutputMetadata().scaleFactor = 2.0 * (1 + 1e-15);
  EXPECT_EQ(assertConditionOf([&] { tb.layer().backward(*outputs[1], {input}, grads); }),
            "getTcNode().getInputScaleFactor() == getTcNode().getOutputScaleFactor()");
  // The scales still differ here, yet the input count is what gets reported, so that check comes
  // before the scale check.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              tb.layer().backward(*outputs[1], {input, input}, grads);
            }),
            "Neural Network Transpose (Transpose_1_orvane_autonamed) layer expects 1 input(s), 2 given");
  // Both refusals happen before anything is written to grads.
  EXPECT_TRUE(grads.empty());
}

TEST(TransposeLayerTest, GeneralMappingForwardsButRefusesBackwardFirst)
{
  // Original dimension 2 (size 4) spread over packed dimensions 2 and 3.
  const TensorDimensionMapping general = TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1}, {2, 3}}, 4);
  TransposeBench tb(NnDataShape({0, 2, 4}, true, false), {0, 2, 1}, elShape({2, 2, 2, 2}, {2, 2, 2, 2}), general);
  const DoubleTensor x = countingTensor({2, 2, 4});
  const auto outputs = tb.bench.run(*tb.bench.encryptFor(0, x));
  // Original dimension 2 fills two packed dimensions, so no one-to-one packed permutation
  // describes the move and the list stays empty. The output layout still follows perm: the group
  // {2, 3} passes to original dimension 1.
  EXPECT_TRUE(tb.layer().getPackedPerm().empty());
  EXPECT_EQ(tb.layer().getOutputLayout(), TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {2, 3}, {1}}, 4));
  EXPECT_EQ(tensorMaxDiff(tb.bench.decryptFor(1, *outputs[1]), tb.bench.runPlain(x)[1]), 0);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // Refused before the input checks: no inputs at all.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tb.layer().backward(*outputs[1], {}, grads); }),
            "not implemented for generalized");
}

TEST(TransposeLayerTest, PermutationMustCoverTheInputAndVerboseForwardPrintsIt)
{
  TransposeBench tb(NnDataShape({0, 3, 4}, true, false), {0, 2, 1}, elShape({2, 4, 2}, {2, 4, 3}),
                    TensorDimensionMapping::createFromPerm({0, 2, 1}));
  const auto input = tb.bench.encryptFor(0, countingTensor({2, 3, 4}));
  tb.bench.run(*input);
  {
    const ElVerbosity verbose(1);
    CTileTensor out(tb.bench.getHe());
    testing::internal::CaptureStdout();
    tb.layer().forward({input}, out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "   Metadata change only, apply permutation:[0, 2, 1]\n");
  }
  // The node is edited after validation, so the layer's own initialisation has to notice that two
  // entries cannot permute three dimensions.
  tb.bench.node<TransposeNode>(1).perm = {0, 1};
  EXPECT_EQ(assertConditionOf([&] { tb.bench.initLayer(1); }), "perm.size() == inputLayouts.at(0).getOrigOrder()");
  // A valid permutation is restored first, otherwise the size check above would fire again and
  // hide the output order check, where a three-dimensional layout meets a two-dimensional shape.
  tb.bench.node<TransposeNode>(1).perm = {0, 2, 1};
  tb.bench.getCircuit().getNode(1).outputShape = NnDataShape({0, 4}, true, false);
  EXPECT_EQ(assertConditionOf([&] { tb.bench.initLayer(1); }),
            "res.getOrigOrder() == layerSpec.outputShape.getOrder()");
}

TEST(TransposeLayerTest, SavedFormKeepsBothPermutationsAndBoundsTheirCounts)
{
  TransposeBench tb(NnDataShape({0, 3, 4}, true, false), {0, 2, 1}, elShape({2, 1, 4, 2}, {2, 1, 4, 3}),
                    TensorDimensionMapping::createFromPerm({0, -1, 2, 1}));
  // The input layer comes first because the transpose layer derives its output layout from the
  // layout of its input.
  tb.bench.initLayer(0);
  const std::shared_ptr<HeLayer> layer = tb.bench.initLayer(1);
  const std::string bytes = elBytes(*layer);
  const std::shared_ptr<HeLayer> loaded = elLoad(tb.bench, 1, bytes);
  const auto& t = dynamic_cast<const TransposeLayer&>(*loaded);
  EXPECT_EQ(t.getPackedPerm(), (std::vector<int>{0, 1, 3, 2}));
  EXPECT_EQ(t.getPerm(), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(t.getOutputLayout(), layer->getOutputLayout());
  EXPECT_EQ(elBytes(*loaded), bytes);
  EXPECT_EQ(elBytes(*loaded->shallowClone()), bytes);

  // The packedPerm count sits before 4 + 16 + 4 + 12 closing bytes.
  const std::size_t countAt = bytes.size() - 36;
  for (int32_t count : {100001, -1}) {
    SCOPED_TRACE(count);
    std::string bad = bytes;
    elPatchInt32(bad, countAt, count);
    EXPECT_THROW(elLoad(tb.bench, 1, bad), std::runtime_error);
  }
  // Dropping two bytes cuts the last int32 of perm in half.
  EXPECT_THROW(elLoad(tb.bench, 1, bytes.substr(0, bytes.size() - 2)), std::runtime_error);
  // A failed load leaves the layer as it was: a renamed layer's form, cut in its permutations.
  tb.bench.getCircuit().getNode(1).setName("renamed");
  // The new name makes this form differ from bytes early on, so a load that stored fields as it
  // read them would show up in the final comparison.
  const std::string renamed = elBytes(*tb.bench.initLayer(1));
  std::istringstream truncated(renamed.substr(0, renamed.size() - 2));
  EXPECT_THROW(loaded->load(truncated), std::runtime_error);
  EXPECT_EQ(elBytes(*loaded), bytes);
}

} // namespace
} // namespace orvane::test
