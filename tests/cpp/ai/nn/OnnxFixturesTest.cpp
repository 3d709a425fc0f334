/*
 * Reads each fixture model into a circuit, checks which nodes it became, and runs it unencrypted
 * on a stored input. The result is compared with the stored output of the same fixture. Names tie
 * the three files together: a row's name plus .onnx, _input.pb and _output.pb.
 */
#include "OnnxTestUtils.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/utils/MathUtils.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane::test {
namespace {

// The worst relative error of a against b (absolute below 1).
double worstRelativeError(const DoubleTensor& a, const DoubleTensor& b)
{
  double worst = 0;
  // With a reference of 200, an error of 0.002 counts as 1e-5; with a reference of 0.01 the
  // divisor is 1, so tiny references do not inflate the error. The loop follows a's size, so both
  // tensors must have one shape.
  for (int i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::abs(a.at(i) - b.at(i)) / std::max(1.0, std::abs(b.at(i))));
  return worst;
}

struct FixtureRow
{
  std::string name;
  double tolerance;
  std::vector<NodeType> types;
};

TEST(OnnxFixtures, PlainForwardMatchesReference)
{
  // The node list is matched exactly and in order, so an operator that stops being merged or
  // dropped fails its row even if the numbers still agree. The float32 row has a looser bound
  // because single precision carries only about seven digits.
  const std::vector<FixtureRow> rows = {
      {"mlp_square", 1e-9, {INPUT_NODE, FULLY_CONNECTED_NODE, POLY_NODE, FULLY_CONNECTED_NODE}},
      {"cnn", 1e-9, {INPUT_NODE, CONV_2D_NODE, POLY_NODE, AVERAGE_POOLING_NODE, FLATTEN_NODE, FULLY_CONNECTED_NODE}},
      {"depthwise", 1e-9, {INPUT_NODE, CONV_2D_NODE}},
      {"batchnorm1d", 1e-9, {INPUT_NODE, FULLY_CONNECTED_NODE, BATCH_NORM_NODE}},
      {"view_chain", 1e-9, {INPUT_NODE, CONV_2D_NODE, POLY_NODE, RESHAPE_NODE, FULLY_CONNECTED_NODE}},
      {"permute", 1e-9, {INPUT_NODE, TRANSPOSE_NODE, POLY_NODE}},
      {"slices", 1e-9, {INPUT_NODE, SLICE_NODE, POLY_NODE}},
      {"cat", 1e-9, {INPUT_NODE, FULLY_CONNECTED_NODE, FULLY_CONNECTED_NODE, POLY_NODE, CONCAT_NODE}},
      {"reductions", 1e-9, {INPUT_NODE, REDUCE_SUM_NODE, REDUCE_MEAN_NODE}},
      {"linear3d", 1e-9, {INPUT_NODE, MATMUL_UNARY_NODE, ADD_UNARY_NODE}},
      {"affine_cube", 1e-9, {INPUT_NODE, FULLY_CONNECTED_NODE, POLY_NODE, FULLY_CONNECTED_NODE, POLY_NODE}},
      {"mlp_float32", 1e-5, {INPUT_NODE, FULLY_CONNECTED_NODE, POLY_NODE, FULLY_CONNECTED_NODE}},
      {"pad_avgpool", 1e-9, {INPUT_NODE, AVERAGE_POOLING_NODE}},
      {"slice_opset9_identity", 1e-9, {INPUT_NODE, SLICE_NODE, POLY_NODE}},
      {"output_not_last", 1e-9, {INPUT_NODE, MATMUL_UNARY_NODE}},
      {"constants", 1e-9, {INPUT_NODE, MUL_UNARY_NODE, POLY_NODE}},
      {"flatten_mlp", 1e-9, {INPUT_NODE, FLATTEN_NODE, FULLY_CONNECTED_NODE, POLY_NODE, FULLY_CONNECTED_NODE}},
  };
  for (const FixtureRow& row : rows) {
    SCOPED_TRACE(row.name);
    TensorCircuit tc;
    // The parser is a temporary; its constructor does the reading and fills tc.
    NeuralNetOnnxParser(nnFixturePath(row.name + ".onnx"), false, tc);
    EXPECT_EQ(nodeTypes(tc), row.types);
    EXPECT_TRUE(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
    EXPECT_FALSE(tc.getConfig().channelsLast);
    const DoubleTensor x = readFixtureTensor(row.name + "_input.pb");
    const DoubleTensor expected = readFixtureTensor(row.name + "_output.pb");
    const DoubleTensor y = forwardPlain(tc, x);
    // This has to stop the test on a mismatch, since the error below indexes both tensors with one
    // counter.
    ASSERT_EQ(y.getShape(), expected.getShape());
    EXPECT_LE(worstRelativeError(y, expected), row.tolerance);
  }
}

} // namespace
} // namespace orvane::test
