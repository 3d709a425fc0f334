#include "OnnxTestUtils.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using B = OnnxModelBuilder;

TEST(OnnxReader, RandomWeightsLeaveNodesWithoutValues)
{
  TensorCircuit tc;
  NeuralNetOnnxParser(nnFixturePath("cnn.onnx"), false, tc, true);
  EXPECT_FALSE(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  const auto& conv = dynamic_cast<const ConvolutionNode&>(tc.getNode(1));
  EXPECT_EQ(conv.numFilters, 4);
  EXPECT_EQ(conv.getPlainWeights().at(0).size(), 0);
  EXPECT_EQ(conv.getPlainWeightShapes().at(0), (std::vector<int>{3, 3, 2, 4}));
}

TEST(OnnxReader, ConvolutionAndDenseLayouts)
{
  TensorCircuit tc;
  NeuralNetOnnxParser(nnFixturePath("cnn.onnx"), false, tc);
  const auto& conv = dynamic_cast<const ConvolutionNode&>(tc.getNode(1));
  EXPECT_TRUE(conv.hasBias);
  EXPECT_EQ(conv.getPlainWeights().at(0).getShape(), (std::vector<int>{3, 3, 2, 4}));
  EXPECT_EQ(conv.getPlainWeights().at(1).getShape(), (std::vector<int>{1, 4}));
  EXPECT_EQ(conv.padding.left, 1);
  const auto& pool = dynamic_cast<const AveragePoolingNode&>(tc.getNode(3));
  EXPECT_EQ(pool.padding.up, 1);
  EXPECT_EQ(pool.padding.right, 1);
  const auto& fc = dynamic_cast<const FcNode&>(tc.getNode(5));
  EXPECT_EQ(fc.outputSize, 5);
  EXPECT_EQ(fc.getPlainWeights().at(0).getShape(), (std::vector<int>{100, 5}));

  TensorCircuit dw;
  NeuralNetOnnxParser(nnFixturePath("depthwise.onnx"), false, dw);
  const auto& dconv = dynamic_cast<const ConvolutionNode&>(dw.getNode(1));
  EXPECT_EQ(dconv.groups, 3);
  EXPECT_EQ(dconv.getPlainWeights().at(0).getShape(), (std::vector<int>{3, 3, 3, 1}));
}

TEST(OnnxReader, GemmScalesAndTransposes)
{
  B b;
  b.input("x", {1, 2}).output("y").initializer("W", {3, 2}, {1, 2, 3, 4, 5, 6}).initializer("c", {3}, {1, 1, 1});
  auto& gemm = b.node("Gemm", {"x", "W", "c"}, {"y"});
  setInt(gemm, "transB", 1);
  setFloat(gemm, "alpha", 0.5f);
  setFloat(gemm, "beta", 2.0f);
  TensorCircuit tc = readOnnx(b.bytes());
  const auto& fc = dynamic_cast<const FcNode&>(tc.getNode(1));
  EXPECT_EQ(fc.outputSize, 3);
  const DoubleTensor& w = fc.getPlainWeights().at(0);
  EXPECT_EQ(w.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(w.at(1, 2), 3.0);
  EXPECT_EQ(fc.getPlainWeights().at(1).getFlattened(false), (std::vector<double>{2, 2, 2}));
}

TEST(OnnxReader, AWeightReadByTwoNodesReachesBoth)
{
  B b;
  b.input("x", {1, 2}).output("y").initializer("W", {2, 2}, {1, 2, 3, 4});
  b.node("MatMul", {"x", "W"}, {"a"});
  b.node("Identity", {"W"}, {"W2"});
  b.node("MatMul", {"a", "W2"}, {"y"});
  TensorCircuit tc = readOnnx(b.bytes());
  ASSERT_EQ(nodeTypes(tc), (std::vector<NodeType>{INPUT_NODE, MATMUL_UNARY_NODE, MATMUL_UNARY_NODE}));
  for (int i : {1, 2})
    EXPECT_EQ(tc.getNode(i).getPlainWeights().at(0).getFlattened(false), (std::vector<double>{1, 2, 3, 4}));
  DoubleTensor x({1, 2});
  x.at(0, 0) = 1;
  x.at(0, 1) = -1;
  // [1,-1] W = [-2,-2]; [-2,-2] W = [-8,-12].
  EXPECT_EQ(forwardPlain(tc, x).getFlattened(false), (std::vector<double>{-8, -12}));
}

TEST(OnnxReader, AveragePoolOnTheGraphInput)
{
  B b;
  b.input("x", {1, 1, 4, 4}).output("y");
  auto& pool = b.node("AveragePool", {"x"}, {"y"});
  setInts(pool, "kernel_shape", {2, 2});
  setInts(pool, "strides", {2, 2});
  TensorCircuit tc = readOnnx(b.bytes());
  EXPECT_EQ(nodeTypes(tc), (std::vector<NodeType>{INPUT_NODE, AVERAGE_POOLING_NODE}));
}

TEST(OnnxReader, PadsFromAnInputOrAnAttribute)
{
  for (const std::string form : {"input", "pads", "paddings"}) {
    SCOPED_TRACE(form);
    B b;
    b.input("x", {1, 1, 4, 4}).output("y").ints("p", {0, 0, 1, 2, 0, 0, 3, 4});
    auto& pad =
        b.node("Pad", form == "input" ? std::vector<std::string>{"x", "p"} : std::vector<std::string>{"x"}, {"padded"});
    if (form != "input")
      setInts(pad, form, {0, 0, 1, 2, 0, 0, 3, 4});
    auto& pool = b.node("AveragePool", {"padded"}, {"y"});
    setInts(pool, "kernel_shape", {5, 5});
    setInt(pool, "count_include_pad", 1);
    TensorCircuit tc = readOnnx(b.bytes());
    const Padding2d& padding = dynamic_cast<const AveragePoolingNode&>(tc.getNode(1)).padding;
    EXPECT_EQ(std::vector<int>({padding.left, padding.right, padding.up, padding.down}),
              (std::vector<int>{2, 4, 1, 3}));
  }
}

TEST(OnnxReader, InputBatchAndShapes)
{
  struct Row
  {
    int64_t batch;
    bool fixed;
    std::vector<int> inputShape;
  };
  for (const Row& row :
       std::vector<Row>{{4, false, {0, 3, 2, 2}}, {4, true, {4, 3, 2, 2}}, {-1, false, {0, 3, 2, 2}}}) {
    SCOPED_TRACE(row.batch);
    B b;
    b.input("x", {row.batch, 3, 2, 2}).output("y");
    b.node("Neg", {"x"}, {"y"});
    TensorCircuit tc = readOnnx(b.bytes(), row.fixed);
    EXPECT_EQ(tc.getNode(0).inputShapes.at(0).getDimSizes(), row.inputShape);
  }
  // Shape of data reports the declared batch size; a symbolic batch has no value, and a Reshape
  // to the shape that holds it keeps the batch axis.
  B sym;
  sym.input("x", {-1, 3, 2, 2}).output("y");
  sym.node("Shape", {"x"}, {"s"});
  sym.node("Reshape", {"x", "s"}, {"y"});
  const TensorCircuit tc = readOnnx(sym.bytes());
  EXPECT_EQ(dynamic_cast<const ReshapeNode&>(tc.getNode(1)).newShape.getDimSizes(), (std::vector<int>{0, 3, 2, 2}));
}

TEST(OnnxReader, ShapeOperatorsOnData)
{
  B b;
  b.input("x", {1, 10, 8}).output("y").ints("st", {0, 2, -3}).ints("en", {2147483647, 6, 9223372036854775807});
  b.ints("ax", {0, 1, -1}).ints("all", {0}).ints("big", {9223372036854775807}).ints("zero", {0});
  b.node("Slice", {"x", "zero", "big", "zero"}, {"whole"});
  b.node("Slice", {"whole", "st", "en", "ax"}, {"s"});
  b.ints("shape", {1, -1});
  b.node("Reshape", {"s", "shape"}, {"y"});
  TensorCircuit tc = readOnnx(b.bytes());
  ASSERT_EQ(nodeTypes(tc), (std::vector<NodeType>{INPUT_NODE, SLICE_NODE, RESHAPE_NODE}));
  const auto& slice = dynamic_cast<const SliceNode&>(tc.getNode(1));
  EXPECT_EQ(slice.starts, (std::vector<int>{2, 5}));
  EXPECT_EQ(slice.ends, (std::vector<int>{6, 8}));
  EXPECT_EQ(slice.axes, (std::vector<int>{1, 2}));
  EXPECT_EQ(dynamic_cast<const ReshapeNode&>(tc.getNode(2)).newShape.getDimSizes(), (std::vector<int>{0, 12}));
}

TEST(OnnxReader, WeightsComputedWhileReading)
{
  B b;
  b.input("x", {1, 2, 8}).output("y");
  b.initializer("A", {2, 3}, {1, 2, 3, 4, 5, 6}).initializer("C", {2, 5}, {7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  setInt(b.node("Concat", {"A", "C"}, {"AC"}), "axis", 1);
  b.ints("shape", {4, 4});
  b.node("Reshape", {"AC", "shape"}, {"R"});
  setInts(b.node("Transpose", {"R"}, {"RT"}), "perm", {1, 0});
  b.ints("st", {0}).ints("en", {2}).ints("ax", {1});
  b.node("Slice", {"RT", "st", "en", "ax"}, {"S"});
  b.ints("shape2", {8, 1});
  b.node("Reshape", {"S", "shape2"}, {"W"});
  b.node("MatMul", {"x", "W"}, {"y"});
  TensorCircuit tc = readOnnx(b.bytes());
  const auto& mm = dynamic_cast<const MatMulUnaryNode&>(tc.getNode(1));
  EXPECT_FALSE(mm.weightIsLeft);
  // AC = [[1,2,3,7,8,9,10,11],[4,5,6,12,13,14,15,16]] as [4,4], transposed, its first two columns,
  // as [8,1].
  EXPECT_EQ(mm.getPlainWeights().at(0).getFlattened(false), (std::vector<double>{1, 8, 2, 9, 3, 10, 7, 11}));
}

} // namespace
} // namespace orvane::test
