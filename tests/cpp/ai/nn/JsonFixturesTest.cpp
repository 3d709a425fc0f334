// The JSON architecture fixtures with their HDF5 weights: plain outputs against the numpy
// references, and the Sequential CNN against the same network read from ONNX.

#include "JsonTestUtils.h"
#include "ai/tc/nodes/ConvolutionNode.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane::test {
namespace {

// Checks the networks read by the JSON and HDF5 loaders against stored references: their node
// order, grouped kernel layout and plain outputs, and one network against its ONNX form. Where a
// test loads a JSON network step by step, the architecture comes first and the weights second,
// because the weight step fills nodes that the architecture created. worstDifference is the shared
// measure, the largest absolute gap by flat index; its loop is bounded by the first tensor alone,
// so callers assert equal shapes before using it.
double worstDifference(const DoubleTensor& a, const DoubleTensor& b)
{
  double worst = 0;
  for (int i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::abs(a.at(i) - b.at(i)));
  return worst;
}

TEST(JsonFixtures, PlainForwardMatchesReference)
{
  struct Row
  {
    std::string name;
    std::vector<NodeType> types;
  };
  const std::vector<Row> rows = {
      {"seq_cnn",
       {INPUT_NODE, CONV_2D_NODE, POLY_NODE, CONV_2D_NODE, AVERAGE_POOLING_NODE, FLATTEN_NODE, FULLY_CONNECTED_NODE}},
      {"func_net",
       {INPUT_NODE, CONV_2D_NODE, CONV_2D_NODE, ADD_BINARY_NODE, BATCH_NORM_NODE, POLY_NODE, CONCAT_NODE, FLATTEN_NODE,
        FULLY_CONNECTED_NODE}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TensorCircuit tc;
    NeuralNetJsonParser::loadArchFromFile(nnFixturePath(row.name + ".json"), tc);
    // The types are compared in node order, so an added, dropped or reordered node shows up here
    // apart from any numeric difference.
    EXPECT_EQ(nodeTypes(tc), row.types);
    const H5Parser weights(nnFixturePath(row.name + ".h5"));
    StepLoadWeightsFromH5(weights).apply(tc);
    EXPECT_TRUE(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
    const DoubleTensor x = readFixtureTensor(row.name + "_input.pb");
    const DoubleTensor expected = readFixtureTensor(row.name + "_output.pb");
    const DoubleTensor y = forwardPlain(tc, x);
    ASSERT_EQ(y.getShape(), expected.getShape());
    EXPECT_LE(worstDifference(y, expected), 1e-9);
  }
}

TEST(JsonFixtures, GroupedKernelStoredInTheGroupedLayout)
{
  TensorCircuit tc;
  NeuralNetJsonParser::loadArchFromFile(nnFixturePath("func_net.json"), tc);
  const H5Parser weights(nnFixturePath("func_net.h5"));
  StepLoadWeightsFromH5(weights).apply(tc);
  DoubleTensor stored;
  weights.readData("conv_dw/conv_dw/kernel:0", stored);
  // The file holds the depthwise kernel with its three filters on the last axis, the node on the
  // third: stored (i, j, 0, 2) must reappear at grouped (i, j, 2, 0).
  ASSERT_EQ(stored.getShape(), (std::vector<int>{3, 3, 1, 3}));
  const DoubleTensor& grouped = tc.getNode(1).getPlainWeights().at(0);
  ASSERT_EQ(grouped.getShape(), (std::vector<int>{3, 3, 3, 1}));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int f = 0; f < 3; ++f)
        EXPECT_EQ(grouped.at(i, j, f, 0), stored.at(i, j, 0, f));
  // The convolution without bias keeps only its filters after validation.
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  EXPECT_EQ(tc.getNode(2).getPlainWeights().size(), 1u);
}

TEST(JsonFixtures, SequentialCnnMatchesItsOnnxTwin)
{
  const DoubleTensor x = readFixtureTensor("seq_cnn_input.pb");
  const DoubleTensor fromJson = forwardJsonFixture("seq_cnn", x);
  TensorCircuit tc;
  NeuralNetOnnxParser(nnFixturePath("seq_cnn.onnx"), false, tc);
  DoubleTensor channelsFirst = x;
  // The fixture input is channels-last while the ONNX network takes channels first, so axis 3
  // moves to position 1 and both spatial axes shift back.
  channelsFirst.reorderDims({0, 3, 1, 2});
  const DoubleTensor fromOnnx = forwardPlain(tc, channelsFirst);
  ASSERT_EQ(fromOnnx.getShape(), fromJson.getShape());
  EXPECT_LE(worstDifference(fromOnnx, fromJson), 1e-9);
}

} // namespace
} // namespace orvane::test
