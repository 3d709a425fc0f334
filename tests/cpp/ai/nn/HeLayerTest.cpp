// The HeLayer base: names and state checks, the common initialisation from the node records,
// the checks of input chain indexes, shapes and contexts, copying, and the saved form.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/WeightTestLayer.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "ai/tc/nodes/FcNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// heLayerBytes returns the saved form of a layer.
std::string heLayerBytes(const HeLayer& layer)
{
  // save throws for a layer that has not been initialised, so the tests also call this helper just
  // for that exception and drop the result.
  std::ostringstream out;
  layer.save(out);
  return out.str();
}

// heLayerPatchInt32 overwrites the 32-bit value at offset.
void heLayerPatchInt32(std::string& bytes, std::size_t offset, int32_t value)
{
  // memcpy works at an offset that is not aligned for an int32_t. The string keeps its length, and
  // nothing checks the range, so offset plus 4 must lie within bytes.
  std::memcpy(&bytes[offset], &value, sizeof(value));
}

// heLayerInputCountOffset returns where the input count of a layer named name is saved: after
// three flags, the name (length, characters, a zero) and the layer index.
std::size_t heLayerInputCountOffset(const std::string& name) { return 3 + 4 + name.size() + 1 + 4; }

TEST(HeLayerTest, NamesStateChecksAndInputCounts)
{
  WeightChainBench wb(tileMockup(16));
  // The layer is constructed directly instead of through wb.makeLayer, because the checks below
  // need one on which initCommonInfo has not run yet.
  const auto layer =
      std::make_shared<WeightTestLayer>(wb.bench.getHe(), wb.bench.getNnContext(), 1, std::vector<std::string>{"w"});
  // Without a name the text is the type alone, with no empty parentheses. The same call gives
  // "Fully_Connected (dense_1)" once the named node has been taken in.
  EXPECT_EQ(layer->getTypeAndNameAsString(), "Fully_Connected");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { heLayerBytes(*layer); }), "Layer has not been initialized yet");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer->markInitWeights(); }), "Layer has not been initialized yet");

  // The node is named before initCommonInfo is given it, so the messages expected from here on
  // carry the name.
  wb.bench.getCircuit().getNode(1).setName("dense_1");
  layer->initCommonInfo(wb.bench.getCircuit().getNode(1), true);
  EXPECT_EQ(layer->getTypeAndNameAsString(), "Fully_Connected (dense_1)");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer->validateInitWeights(); }),
            "Layer weights have not been initialized yet");
  // The first argument is the number of inputs given and the second the number expected: (1, 2) is
  // refused with "expects 2 input(s), 1 given".
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer->validateNumInputs(1, 2); }),
            "Neural Network Fully_Connected (dense_1) layer expects 2 input(s), 1 given");
  EXPECT_NO_THROW(layer->validateNumInputs(2, 2));
  // The base backward refuses after the weights check.
  layer->markInitWeights();
  // markInitWeights succeeds although no weight was ever put into slot "w": it marks the state and
  // does not look for the tensors. The qualified call to HeLayer::backward bypasses virtual
  // dispatch, so the base version runs whatever a derived class overrides.
  std::vector<std::shared_ptr<CTileTensor>> grads;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer->HeLayer::backward(CTileTensor(wb.bench.getHe()), {}, grads); }),
            "HeLayer::backward method not implemented");
}

TEST(HeLayerTest, InitTakesTheProducersRecordsAndTheInputNodeItsOwn)
{
  // The bench gets two weight layers after the input, and 7 as the chain index in the records. 7
  // is neither -1 nor the top, so finding it in a layer shows that it was read from a record.
  WeightChainBench wb(tileMockup(16), {}, 2, 7);
  const std::shared_ptr<HeLayer> input = wb.bench.initLayer(0);
  // The returned pointer is not needed, but the layer has to be made before layer 2, which links
  // to it as its producer. The checks on getInputLayers below depend on it.
  wb.makeLayer(1, {"w"});
  const auto second = wb.makeLayer(2, {"w"});
  // The input layer takes its own record, the others their producer's; the output layout is
  // computed.
  for (const std::shared_ptr<HeLayer>& layer : std::vector<std::shared_ptr<HeLayer>>{input, second}) {
    SCOPED_TRACE(layer->getLayerIndex());
    EXPECT_EQ(layer->getExpectedInputsShapes(), std::vector<TTShape>{wb.shape});
    EXPECT_EQ(layer->getInputChainIndexes(), std::vector<int>{7});
    EXPECT_EQ(layer->getInputLayouts(), std::vector<TensorDimensionMapping>{wb.mapping});
    // A batch extent of 0 means that the batch size is open. The last flag is the fixed batch
    // size, which is off here.
    EXPECT_EQ(layer->getInputPlainShapes(), std::vector<NnDataShape>{NnDataShape({0, 4}, true, false)});
    EXPECT_EQ(layer->getOutputLayout(), wb.mapping);
  }
  // The graph links the producer layers; the index is the graph position.
  EXPECT_EQ(second->getIndex(), 2);
  // This has to stop the test on failure, since the next line indexes element 0.
  ASSERT_EQ(second->getInputLayers().size(), 1u);
  EXPECT_EQ(second->getInputLayers()[0]->getLayerIndex(), 1);
  EXPECT_TRUE(input->getInputLayers().empty());
}

TEST(HeLayerTest, ChainIndexesOfTheInputs)
{
  struct Row
  {
    std::string name;
    bool explicitChainIndexes;
    // The chain index written in the records. -1 stands for none given and becomes the top index,
    // which is 10 for the context made below.
    int recorded;
    // Either the resulting index as text or the message of the exception, so that one column
    // covers accepted and refused rows.
    std::string expected;
  };
  const Row rows[] = {
      {"top for -1", true, -1, "10"},
      {"kept", true, 3, "3"},
      {"top kept", true, 10, "10"},
      {"above the top", true, 11, "Illegal chain index value 11 where max is 10"},
      {"below -1", true, -5, "Illegal chain index value -5 where max is 10"},
      {"no explicit chain indexes", false, 3, "-1"},
      {"no explicit chain indexes, -1", false, -1, "-1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto he = tileMockup(16, 10);
    // The switch is set before the bench and its layers are built on the context, since the chain
    // index is settled while the layer is being initialised. With it off, a recorded 3 is not kept
    // and the layer reports -1.
    if (!r.explicitChainIndexes)
      std::dynamic_pointer_cast<MockupContext>(he)->setSupportsChainIndices(false);
    WeightChainBench wb(he, {}, 1, r.recorded);
    std::string got;
    // Only std::invalid_argument is turned into text. An exception of another type leaves the test
    // body and fails the test, so the type is checked along with the message.
    try {
      got = std::to_string(wb.makeLayer(1, {})->getInputChainIndexes().at(0));
    } catch (const std::invalid_argument& e) {
      got = e.what();
    }
    EXPECT_EQ(got, r.expected);
  }
}

TEST(HeLayerTest, ValidateInputsRefusesCountContextNullAndChainIndexFirst)
{
  auto he = tileMockup(16, 10);
  WeightChainBench wb(he, {}, 1, 10);
  const auto layer = wb.makeLayer(1, {});
  const auto x = wb.bench.encryptFor(0, WeightChainBench::values(1));
  // One below the 10 that the layer expects, and otherwise made like x, so the chain index is the
  // only reason for refusing it.
  const auto lower = wb.bench.encryptFor(0, WeightChainBench::values(1), 9);
  auto other = tileMockup(16, 10);
  const auto foreign = std::make_shared<CTileTensor>(*other);
  // The foreign tensor is encrypted at 9, so it is wrong in two ways: its context and its chain
  // index. Getting the context message, not the mismatch of 10 and 9, is what proves the order of
  // the checks.
  TTEncoder(*other).encodeEncrypt(*foreign, wb.shape, wb.packed(WeightChainBench::values(1)), 9);

  EXPECT_NO_THROW(layer->validateInputs({x}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              layer->validateInputs({x, x});
            }),
            "Neural Network Fully_Connected layer expects 1 input(s), 2 given");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { layer->validateInputs({lower}); }),
            "Mismatching chain index of input, expecting 10, got 9");
  // Another context is refused before its chain index is looked at.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { layer->validateInputs({foreign}); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  // The message gives the position of the null pointer in the input list, counted from 0.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { layer->validateInputs({nullptr}); }),
            "Neural network layer input 0 is null");
  // forward checks the same way.
  CTileTensor out(*he);
  // The output tensor belongs to the layer's own context, so the refusal can only come from the
  // input.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { layer->forward({foreign}, out); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");

  // A context that manages chain indexes itself accepts any.
  auto managed = tileMockup(16, 10);
  // The records below say 10 while the input is encrypted at 4. With chain index support off, that
  // difference must not be an error.
  std::dynamic_pointer_cast<MockupContext>(managed)->setSupportsChainIndices(false);
  WeightChainBench mb(managed, {}, 1, 10);
  EXPECT_NO_THROW(mb.makeLayer(1, {})->validateInputs({mb.bench.encryptFor(0, WeightChainBench::values(1), 4)}));
}

TEST(HeLayerTest, InputShapesInForwardAllowAShorterBatchInTheSameTiles)
{
  // Dimension 0 holds the features and dimension 1 the batch, which is the last one and the only
  // one allowed to differ. Only shapes are compared here and nothing is encrypted, so a row's tile
  // sizes need not fit the slots of a context.
  const auto make = [](int features, int featureTile, int batch, int batchTile, bool interleaved = false) {
    TTShape s({featureTile, batchTile});
    s.getDim(0).setOriginalSize(features);
    s.getDim(1).setOriginalSize(batch);
    if (interleaved)
      s.getDim(1).setInterleaved(true);
    return s;
  };
  const TTShape expected = make(4, 4, 4, 4);
  const std::string batchMessage = "Input shape does not equal expected at batch dim (last dim): expecting the same "
                                   "tile sizes, num duplicated and interleaved";
  struct Row
  {
    std::string name;
    TTShape actual;
    bool fixedBatchSize;
    // The expected message, where an empty one means that the shape is accepted.
    std::string expected;
  };
  // The row "batch tile size" changes both tiles, from 4 by 4 to 8 by 2, and is reported at dim 0,
  // so the features are compared before the batch. The row after it changes only the batch tile,
  // from 4 to 8, and gets the batch message. Two samples instead of 4 pass unless the batch size
  // is fixed.
  const Row rows[] = {
      {"equal", expected, false, ""},
      {"fewer samples", make(4, 4, 2, 4), false, ""},
      {"fewer samples, fixed batch size", make(4, 4, 2, 4), true, batchMessage},
      {"batch tile size", make(4, 8, 4, 2), false, "Input shape does not equal expected at dim 0"},
      {"other batch tile size", make(4, 4, 4, 8), false, batchMessage},
      {"batch interleaved", make(4, 4, 4, 4, true), false, batchMessage},
      {"features", make(3, 4, 4, 4), false, "Input shape does not equal expected at dim 0"},
      {"order", TTShape({4, 4, 1}), false, "Mismatching number of dimensions of input"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string msg =
        shapeErrorText([&] { HeLayer::validateInputShapeInForward(r.actual, expected, r.fixedBatchSize); });
    // shapeErrorText returns "<no exception>" when nothing is thrown, so the empty expectation is
    // mapped to that text.
    EXPECT_EQ(msg, r.expected.empty() ? "<no exception>" : r.expected);
  }
}

TEST(HeLayerTest, InputShapesInInitMatchTheLayoutAndThePlainShape)
{
  // [batch, 4] in (features, batch); the batch takes one packed dimension, not duplicated.
  const TensorDimensionMapping mapping = TensorDimensionMapping::createFromPerm({1, 0});
  // The tiles are 4 by 4 throughout. With batchDup above 1 the batch dimension is marked as
  // duplicated, as in the row with one sample repeated 4 times.
  const auto make = [](int features, int batch, int batchDup = 1) {
    TTShape s({4, 4});
    s.getDim(0).setOriginalSize(features);
    s.getDim(1).setOriginalSize(batch);
    if (batchDup > 1)
      s.getDim(1).setNumDuplicated(batchDup);
    return s;
  };
  struct Row
  {
    std::string name;
    TensorDimensionMapping layout;
    TTShape shape;
    NnDataShape plain;
    // The source text of the assertion that must fail, or empty for a valid combination. Rewording
    // a condition in HeLayer therefore means changing the row here too.
    std::string condition;
  };
  // With the batch extent 0 and not fixed, a packed batch of 4 or of 2 is accepted. The plain
  // shape {3, 4} with a fixed batch accepts 3 and refuses 2.
  const NnDataShape free({0, 4}, true, false);
  // The third tile dimension is mapped to nothing by the layout {1, 0, -1}. Its original size is 1
  // and the value is repeated twice, which is allowed because no data is spread along it.
  TTShape dupFeatures({4, 4, 2});
  dupFeatures.getDim(0).setOriginalSize(4);
  dupFeatures.getDim(1).setOriginalSize(4);
  dupFeatures.getDim(2).setOriginalSize(1);
  dupFeatures.getDim(2).setNumDuplicated(2);
  // The same three tile dimensions, but the unmapped one has original size 2. It would hold data
  // that no plain dimension accounts for, so this shape is refused.
  TTShape unusedDim({4, 4, 2});
  unusedDim.getDim(0).setOriginalSize(4);
  unusedDim.getDim(1).setOriginalSize(4);
  unusedDim.getDim(2).setOriginalSize(2);
  const Row rows[] = {
      {"valid", mapping, make(4, 4), free, ""},
      {"valid with any batch", mapping, make(4, 2), free, ""},
      {"fixed batch size", mapping, make(4, 3), NnDataShape({3, 4}, true, true), ""},
      {"fixed batch size of another size", mapping, make(4, 2), NnDataShape({3, 4}, true, true),
       "packedSize == plainShape.getDimSize(i)"},
      {"features", mapping, make(3, 4), free, "packedSize == plainShape.getDimSize(i)"},
      {"duplicated batch", mapping, make(4, 1, 4), free, "shape.getDim(dims[0]).getNumDuplicated() == 1"},
      {"layout order", TensorDimensionMapping::createFromPerm({1, 0, -1}), make(4, 4), free,
       "layout.getOrder() == shape.getNumDims()"},
      {"plain order", mapping, make(4, 4), NnDataShape({0, 4, 1}, true, false),
       "layout.getOrigOrder() == plainShape.getOrder()"},
      {"unmapped dimension of size 1 partly duplicated", TensorDimensionMapping::createFromPerm({1, 0, -1}),
       dupFeatures, free, ""},
      {"unmapped dimension of size 2", TensorDimensionMapping::createFromPerm({1, 0, -1}), unusedDim, free,
       "used.contains(d) || ttDim.getOriginalSize() == 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string got = assertConditionOf([&] { HeLayer::validateInputShapeInInit(r.layout, r.shape, r.plain); });
    EXPECT_EQ(got, r.condition.empty() ? "<no exception>" : r.condition);
  }
}

TEST(HeLayerTest, IncompleteInputShapesAreCompletedForTheFirstLayerOnly)
{
  // Only tile sizes are given and no original sizes, which makes all dimensions incomplete. The
  // assertion below makes sure that the test really starts from that state.
  TTShape incomplete({4, 4});
  WeightChainBench wb(tileMockup(16), {}, 2);
  // Layer 1 reads record 0 and layer 2 reads record 1, so both layers start with the same
  // incomplete shape and differ only in their place in the circuit.
  wb.bench.setRecord(0, incomplete, wb.mapping, 10);
  wb.bench.setRecord(1, incomplete, wb.mapping, 10);
  ASSERT_TRUE(incomplete.areAllDimsIncomplete());

  // The first layer encodes the network input: its shape comes from the plain shape, the batch
  // left open.
  const auto first = wb.makeLayer(1, {});
  // This call changes the layer as well as checking it: the missing feature size 4 is filled in
  // from the plain shape {0, 4}. The getters below are read only after it.
  first->validateInputShapesInInit();
  const TTShape& completed = first->getExpectedInputsShapes().at(0);
  EXPECT_EQ(completed.getDim(0).getOriginalSize(), 4);
  EXPECT_EQ(completed.getDim(1).getTileSize(), 4);
  EXPECT_EQ(first->getInputShapeForEncoding(0).getDim(0).getOriginalSize(), 4);

  // A later layer is not fed by the network input.
  const auto second = wb.makeLayer(2, {});
  // Creating the layer with an incomplete shape is accepted. It is the later validation that
  // refuses it, since only the first node may have its shape completed.
  EXPECT_EQ(assertConditionOf([&] { second->validateInputShapesInInit(); }), "getTcNode().isFirstNode()");
}

TEST(HeLayerTest, InputLayoutsAndPerFeatureScalesAreCheckedAtInit)
{
  {
    WeightChainBench wb(tileMockup(16));
    // The node now lists two plain shapes but still has one producer, hence the "1 and 2" in the
    // message.
    wb.bench.getCircuit().getNode(1).inputShapes.push_back(NnDataShape({0, 4}, true, false));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { wb.makeLayer(1, {}); }), "Node Fully_Connected has 1 and 2 shapes");
  }
  {
    WeightChainBench wb(tileMockup(16));
    // The plain shape has three dimensions while the recorded layout maps two, so the orders
    // differ.
    wb.bench.getCircuit().getNode(1).inputShapes = {NnDataShape({0, 4, 1}, true, false)};
    EXPECT_EQ(assertConditionOf([&] { wb.makeLayer(1, {}); }),
              "inputLayouts.at(i).getOrigOrder() == layerSpec.inputShapes.at(i).getOrder()");
  }
  {
    WeightChainBench wb(tileMockup(16));
    wb.bench.getCircuit().getNode(1).perFeatureScalesPropagation = FORWARD_PROPAGATION;
    EXPECT_EQ(assertConditionOf([&] { wb.makeLayer(1, {}); }),
              "layerSpec.perFeatureScalesPropagation == NO_PROPAGATION");
  }
  for (bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved);
    WeightChainBench wb(tileMockup(16));
    auto& fc = wb.bench.node<FcNode>(1);
    fc.interleaved = interleaved;
    // One factor for each of the 4 features. The same factors are used in both passes, so the
    // interleaved flag alone decides whether they are accepted.
    fc.inputPerFeatureScaleFactors = {1, 2, 3, 4};
    // An interleaved fully connected node may carry per-feature scales.
    EXPECT_EQ(assertConditionOf([&] { wb.makeLayer(1, {}); }),
              interleaved ? "<no exception>" : "layerSpec.inputPerFeatureScaleFactors.empty()");
  }
}

TEST(HeLayerTest, CloneKeepsTheDescriptionButNotTheWeightsOrTheGraph)
{
  WeightChainBench wb(tileMockup(16), {}, 2);
  wb.makeLayer(1, {"a"});
  const auto layer = wb.makeLayer(2, {"a", "b"});
  // The arguments are the slot, the tile shape, the packed values and the chain index to encrypt
  // at. Slot 0 is filled so that the null found in the clone cannot come from the source.
  layer->build(0, wb.shape, wb.packed(WeightChainBench::values(1)), 10);
  const std::shared_ptr<HeLayer> clone = layer->shallowClone();
  EXPECT_TRUE(clone->isInitialized());
  // The clone reports its weights as initialised although its slot 0 is null: the state is copied,
  // the tensors are not. Code that uses a clone has to put the weights in before computing with
  // it.
  EXPECT_TRUE(clone->areWeightsInitialized());
  EXPECT_EQ(clone->getLayerIndex(), 2);
  EXPECT_EQ(clone->getType(), FULLY_CONNECTED_NODE);
  EXPECT_EQ(clone->getExpectedInputsShapes(), layer->getExpectedInputsShapes());
  EXPECT_EQ(clone->getInputChainIndexes(), layer->getInputChainIndexes());
  EXPECT_EQ(clone->getOutputLayout(), layer->getOutputLayout());
  EXPECT_EQ(clone->getWeightNames(), layer->getWeightNames());
  ASSERT_EQ(clone->getWeights().size(), 2u);
  EXPECT_EQ(clone->getWeights()[0], nullptr);
  // getIndex is the position in a graph, which the clone has not joined, so it falls back to 0.
  // The layer index 2 names the circuit node and is kept.
  EXPECT_EQ(clone->getIndex(), 0);
  EXPECT_TRUE(clone->getInputLayers().empty());
}

TEST(HeLayerTest, SaveAndLoadRestoreTheLayerWithAnAbsentWeight)
{
  WeightChainBench wb(tileMockup(16));
  wb.bench.getCircuit().getNode(1).setName("dense");
  const auto layer = wb.makeLayer(1, {"kernel", "bias"});
  const DoubleTensor kernel = wb.packed(WeightChainBench::values(1));
  // Only "kernel" is built and "bias" stays null, so the saved form holds one present and one
  // absent slot. Chain index 8 is below the top, so the check after loading shows that it was
  // really restored.
  layer->build(0, wb.shape, kernel, 8);
  const std::string bytes = heLayerBytes(*layer);

  // The target is made for the same node index and the same number of slots, because load refuses
  // bytes that differ in either.
  WeightTestLayer loaded(wb.bench.getHe(), wb.bench.getNnContext(), 1, {"kernel", "bias"});
  std::istringstream in(bytes);
  // load returns the number of bytes it read. Equality with the full size shows that nothing was
  // left over in the stream.
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_TRUE(loaded.isInitialized());
  EXPECT_TRUE(loaded.areWeightsInitialized());
  EXPECT_EQ(loaded.getName(), "dense");
  EXPECT_EQ(loaded.getExpectedInputsShapes(), layer->getExpectedInputsShapes());
  EXPECT_EQ(loaded.getInputChainIndexes(), layer->getInputChainIndexes());
  EXPECT_EQ(loaded.getInputLayouts(), layer->getInputLayouts());
  EXPECT_EQ(loaded.getInputPlainShapes(), layer->getInputPlainShapes());
  EXPECT_EQ(loaded.getOutputLayout(), layer->getOutputLayout());
  ASSERT_NE(loaded.getWeights()[0], nullptr);
  EXPECT_EQ(loaded.getWeights()[1], nullptr);
  EXPECT_EQ(loaded.getWeights()[0]->getChainIndex(), 8);
  // The cast to a reference throws std::bad_cast if the slot was restored as something other than
  // a CTileTensor, which fails the test.
  const auto& w = dynamic_cast<const CTileTensor&>(*loaded.getWeights()[0]);
  EXPECT_EQ(TTEncoder(wb.bench.getHe()).decryptDecodeDouble(w).getFlattened(), kernel.getFlattened());
  // Saving again must give identical bytes, which also covers saved fields that are not compared
  // one by one above.
  EXPECT_EQ(heLayerBytes(loaded), bytes);
}

TEST(HeLayerTest, LoadRefusesCountsAndObjectsThatDoNotFitTheLayer)
{
  WeightChainBench wb(tileMockup(16));
  const auto& he = wb.bench.getHe();
  const auto& ctx = wb.bench.getNnContext();
  const auto three = wb.makeLayer(1, {"a", "b", "c"});
  // No slot is filled, so the bytes end with an 8-byte slot count followed by three one-byte flags
  // of 0. The edits below rely on that tail.
  const std::string threeBytes = heLayerBytes(*three);

  // Saved with 3 slots, loaded into a layer with 2.
  WeightTestLayer two(he, ctx, 1, {"a", "b"});
  std::istringstream in3(threeBytes);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { two.load(in3); }), "Unexpected number of weight tensors.");
  EXPECT_FALSE(two.isInitialized());

  // A count above 10 stops in the reader.
  std::string eleven = threeBytes;
  // Steps back over the 3 flags and the 8-byte count to where the count starts. Eight more zero
  // flags are appended below, making 3 + 8 = 11, so the data agrees with the count and the limit
  // of 10 is the only reason to refuse it.
  const std::size_t countAt = eleven.size() - 3 - 8;
  const uint64_t count = 11;
  std::memcpy(&eleven[countAt], &count, sizeof(count));
  eleven += std::string(8, '\0');
  std::istringstream in11(eleven);
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              WeightTestLayer(he, ctx, 1, {"a", "b", "c"}).load(in11);
            }),
            "The loaded value (11) is larger than the specified maximum (10).");

  // An input count other than the node's is refused before anything is allocated.
  for (int32_t n : {0, 2, 1000000000, -1}) {
    // 0 and 2 lie on either side of the right count 1. 1000000000 would ask for a huge allocation
    // if it were used before being checked, and -1 covers a negative count.
    SCOPED_TRACE(n);
    std::string bytes = threeBytes;
    // The node has no name, so the offset is 3 + 4 + 0 + 1 + 4 = 12. Any change to the fields
    // saved before the count has to be followed in heLayerInputCountOffset.
    heLayerPatchInt32(bytes, heLayerInputCountOffset(""), n);
    std::istringstream in(bytes);
    WeightTestLayer target(he, ctx, 1, {"a", "b", "c"});
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(in); }),
              "Unexpected number of inputs " + std::to_string(n) + ", the layer's node has 1");
    EXPECT_FALSE(target.isInitialized());
  }

  // A layer saved for another node.
  WeightTestLayer elsewhere(he, ctx, 0, {"a", "b", "c"});
  std::istringstream inOther(threeBytes);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { elsewhere.load(inOther); }), "Layer index 1 read, this layer's is 0");

  // A weight slot holding another kind of object.
  std::string foreign = threeBytes.substr(0, threeBytes.size() - 3) + std::string(1, '\1');
  std::ostringstream data;
  EncryptedData(he).save(data);
  foreign += data.str() + std::string(2, '\0');
  std::istringstream inForeign(foreign);
  const std::string msg = errorOf<std::runtime_error>([&] {
    WeightTestLayer(he, ctx, 1, {"a", "b", "c"}).load(inForeign);
  });
  EXPECT_EQ(msg, "Buffer holds saved encrypted data (EncryptedData) where a tile tensor (CTileTensor or PTileTensor) "
                 "belongs inside a saved object: the bytes are damaged, or were put together from other saved "
                 "objects. Give the bytes that save_to_buffer or save_to_file wrote, unchanged (an undamaged copy).");

  // A truncated body leaves the layer as it was.
  const auto full = wb.makeLayer(1, {"a"});
  full->build(0, wb.shape, wb.packed(WeightChainBench::values(1)), 10);
  const std::string fullBytes = heLayerBytes(*full);
  WeightTestLayer target(he, ctx, 1, {"a"});
  // Weights are saved last, so the missing 20 bytes come off the end, after the common fields. The
  // checks below then require that load changes neither the state nor the slot until the whole
  // body has been read.
  std::istringstream cut(fullBytes.substr(0, fullBytes.size() - 20));
  EXPECT_THROW(target.load(cut), std::runtime_error);
  EXPECT_FALSE(target.isInitialized());
  EXPECT_EQ(target.getWeights()[0], nullptr);
}

} // namespace
} // namespace orvane::test
