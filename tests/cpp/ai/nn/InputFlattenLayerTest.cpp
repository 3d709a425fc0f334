// The input and flatten layers: pass-through copies, the first-layer rule, the flatten's output
// layout and remap against the plain flatten, and their saved form.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/WeightTestLayer.h"
#include "ai/nn/layers/he/FlattenLayer.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "ai/tc/nodes/FlattenNode.h"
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

// ImageBench is a bench input [batch, 2, 2, 2] (channels last) -> flatten, the input packed in
// tiles [2, 2, 2, 2] as (rows, cols, channels, batch) with 2 samples.
struct ImageBench
{
  LayerTestBench bench;
  TTShape shape;
  // Entry p names the original dimension held by packed dimension p, so the batch, original
  // dimension 0, sits last.
  TensorDimensionMapping mapping = TensorDimensionMapping::createFromPerm({1, 2, 3, 0});

  explicit ImageBench(std::shared_ptr<HeContext> he) : bench(std::move(he)), shape({2, 2, 2, 2})
  {
    // Two elements per dimension fill tiles of size 2 exactly, so the whole input takes one tile
    // of 2 * 2 * 2 * 2 = 16 slots, the slot count the tests give their contexts.
    shape.setOriginalSizes({2, 2, 2, 2});
    // The leading 0 leaves the batch size open; the 2 samples come from the recorded tile shape
    // instead.
    const int in = bench.addInput(NnDataShape({0, 2, 2, 2}, true, false));
    bench.addNode(FLATTEN_NODE, {in});
    bench.validatePlain();
    bench.setRecord(in, shape, mapping, bench.getHe().getTopChainIndex(), 2.0);
  }

  // The flatten is node 1 because the input was added first. Tests that change its fields do so
  // before initializing layer 1, since the layer takes its behaviour from the node at that point.
  FlattenNode& flatten() { return bench.node<FlattenNode>(1); }
};

TEST(InputFlattenLayerTest, InputLayerForwardsACopyOfItsInput)
{
  ImageBench ib(tileMockup(16));
  const std::shared_ptr<HeLayer> layer = ib.bench.initLayer(0);
  EXPECT_EQ(layer->getType(), INPUT_NODE);
  EXPECT_EQ(layer->getOutputLayout(), ib.mapping);
  const DoubleTensor x = countingTensor({2, 2, 2, 2});
  const auto input = ib.bench.encryptFor(0, x);
  // Decrypted before the forward pass, as the reference that shows later whether changing the
  // output reached the input.
  const DoubleTensor before = TTEncoder(ib.bench.getHe()).decryptDecodeDouble(*input);

  CTileTensor out(ib.bench.getHe());
  layer->forwardWrapper({input}, out);
  EXPECT_EQ(out.getShape(), input->getShape());
  EXPECT_EQ(out.getChainIndex(), input->getChainIndex());
  // The mockup computes on plain values and this layer only copies, so the difference must be
  // exactly 0.
  EXPECT_EQ(tensorMaxDiff(ib.bench.decryptFor(0, out), x), 0);
  // The input is untouched, and the output does not share its tiles.
  out.multiplyScalar(3);
  EXPECT_EQ(TTEncoder(ib.bench.getHe()).decryptDecodeDouble(*input).getFlattened(), before.getFlattened());

  // The expected chain index is the input node's record.
  const auto lower = ib.bench.encryptFor(0, x, ib.bench.getHe().getTopChainIndex() - 1);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { layer->forward({lower}, out); }),
            "Mismatching chain index of input, expecting 10, got 9");
}

TEST(InputFlattenLayerTest, InputLayerMustStartTheNetwork)
{
  WeightChainBench wb(tileMockup(16), {}, 2);
  // Constructing the layer at a later position succeeds; the refusal comes from init.
  InputLayer layer(wb.bench.getHe(), wb.bench.getNnContext(), 2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer.init(wb.bench.getCircuit().getNode(2)); }),
            "Input layer must be a first layer of the NN");
  // A failed init must not leave the layer marked as initialized. The forward call below passes no
  // inputs and still reports the missing initialization, not the empty list.
  EXPECT_FALSE(layer.isInitialized());
  CTileTensor out(wb.bench.getHe());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer.forward({}, out); }), "Layer has not been initialized yet");
}

TEST(InputFlattenLayerTest, PerformingFlattenMapsBatchAndFeaturesAndMatchesThePlainFlatten)
{
  ImageBench ib(tileMockup(16));
  ASSERT_TRUE(ib.flatten().performFlatten);
  // Layers are initialized in node order, so the input layer's layout is there when the flatten
  // derives its own from it.
  ib.bench.initLayer(0);
  const std::shared_ptr<HeLayer> layer = ib.bench.initLayer(1);
  // Batch (packed 3) -> 0, rows (packed 0) -> 1, columns and channels unmapped.
  EXPECT_EQ(layer->getOutputLayout(), TensorDimensionMapping::createFromPerm({1, -1, -1, 0}));
  // Two original dimensions remain, batch and features; the packed dimensions marked -1 do not
  // count.
  EXPECT_EQ(layer->getOutputLayout().getOrigOrder(), 2);

  const DoubleTensor x = countingTensor({2, 2, 2, 2});
  const std::vector<std::shared_ptr<CTileTensor>> outputs = ib.bench.run(*ib.bench.encryptFor(0, x));
  const std::vector<DoubleTensor> plain = ib.bench.runPlain(x);
  EXPECT_EQ(tensorMaxDiff(ib.bench.decryptFor(1, *outputs[1]), plain[1]), 0);
  // The 8 features are 2 rows * 2 columns * 2 channels, and the open batch size has become 2.
  EXPECT_EQ(plain[1].getShape(), (std::vector<int>{2, 8}));

  // The output's original order must be the node's.
  ib.flatten().outputShape = NnDataShape({0, 8, 1}, true, false);
  // The shape {0, 8, 1} still describes 8 features per sample. It differs from the layout in its
  // number of dimensions, 3 against 2, and that is what the assertion catches.
  EXPECT_EQ(assertConditionOf([&] { ib.bench.initLayer(1); }),
            "res.getOrigOrder() == layerSpec.outputShape.getOrder()");
}

TEST(InputFlattenLayerTest, FlattenOnTheEncryptedBackend)
{
  ImageBench ib(tileSeal(16));
  DoubleTensor x = countingTensor({2, 2, 2, 2});
  x.multiplyScalar(0.1);
  const std::vector<std::shared_ptr<CTileTensor>> outputs = ib.bench.run(*ib.bench.encryptFor(0, x));
  const std::vector<DoubleTensor> plain = ib.bench.runPlain(x);
  // Real encryption gives approximate results, so this test allows a small error where the mockup
  // tests demand 0.
  EXPECT_LT(tensorMaxDiff(ib.bench.decryptFor(1, *outputs[1]), plain[1]), 1e-3);
  EXPECT_LT(tensorMaxDiff(ib.bench.decryptFor(0, *outputs[0]), x), 1e-3);
}

TEST(InputFlattenLayerTest, FlattenThatPerformsNothingPassesItsInputThrough)
{
  ImageBench ib(tileMockup(16));
  ib.flatten().performFlatten = false;
  ib.bench.initLayer(0);
  const std::shared_ptr<HeLayer> layer = ib.bench.initLayer(1);
  // Compare the {1, -1, -1, 0} of a performing flatten: here the input's mapping survives
  // unchanged.
  EXPECT_EQ(layer->getOutputLayout(), ib.mapping);
  const DoubleTensor x = countingTensor({2, 2, 2, 2});
  const auto input = ib.bench.encryptFor(0, x);
  CTileTensor out(ib.bench.getHe());
  layer->forward({input}, out);
  EXPECT_EQ(out.getShape(), input->getShape());
  // Decoding without a layout compares the packed values themselves, so a reordering inside the
  // tiles would show.
  EXPECT_EQ(TTEncoder(ib.bench.getHe()).decryptDecodeDouble(out).getFlattened(),
            TTEncoder(ib.bench.getHe()).decryptDecodeDouble(*input).getFlattened());

  // Without the flatten the input layouts are not checked against the node's input shapes.
  ib.flatten().inputShapes.push_back(ib.flatten().inputShapes[0]);
  EXPECT_NO_THROW(ib.bench.initLayer(1));
  ib.flatten().performFlatten = true;
  // The node is still the one accepted above, with two input shapes for one actual input; turning
  // the flatten on is what brings the check into play.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { ib.bench.initLayer(1); }),
            "Node Flatten (Flatten_1_orvane_autonamed) has 1 and 2 shapes");
}

TEST(InputFlattenLayerTest, FlattenLayerNeedsAFlattenNode)
{
  WeightChainBench wb(tileMockup(16));
  FlattenLayer layer(wb.bench.getHe(), wb.bench.getNnContext(), 1);
  // The node's type is tested by a cast to a reference, which throws std::bad_cast on a mismatch
  // instead of yielding null.
  EXPECT_THROW(layer.init(wb.bench.getCircuit().getNode(1)), std::bad_cast);
}

TEST(InputFlattenLayerTest, SavedFormIsTheBaseFormWithoutWeights)
{
  ImageBench ib(tileMockup(16));
  // The order matters: layer 0 must be initialized before layer 1.
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    const std::shared_ptr<HeLayer> layer = ib.bench.initLayer(i);
    std::ostringstream out;
    layer->save(out);
    const std::string bytes = out.str();
    // The form ends with the weight count 0.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string(8, '\0'));
    // This layer is constructed but not initialized, so what the comparisons below find in it was
    // restored by load.
    const std::shared_ptr<HeLayer> loaded = ib.bench.construct(i);
    std::istringstream in(bytes);
    loaded->load(in);
    EXPECT_EQ(loaded->getType(), layer->getType());
    EXPECT_EQ(loaded->getOutputLayout(), layer->getOutputLayout());
    EXPECT_EQ(loaded->getExpectedInputsShapes(), layer->getExpectedInputsShapes());
    std::ostringstream again;
    loaded->save(again);
    EXPECT_EQ(again.str(), bytes);
  }
}

} // namespace
} // namespace orvane::test
