/*
 * Checks how circuit nodes relate the scale factors of their inputs and outputs, both as single
 * numbers and per feature. The tests add a node to a circuit, set its parameters and initialise
 * its scale members; setting a scale on one side then shows what appears on the other. Depending
 * on the node, the two sides are tied by a constant, a ratio or a product, or are independent.
 * Batch normalisation can also start per-feature scales from its own weights, and the last tests
 * cover when it does so and which variances it rejects.
 */
#include "ai/profile/ModelMode.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// nsScaled returns a node of type fed by producers of the given shapes, validated, with its
// input scale factors initialised from the producers (scale 1).
template <class T>
std::shared_ptr<T> nsScaled(TensorCircuit& tc, NodeType type, const std::vector<NnDataShape>& shapes,
                            const std::function<void(T&)>& setup = nullptr)
{
  std::shared_ptr<T> node = addNodeOn<T>(tc, type, shapes);
  // setup has to run before validation and scale initialisation, because it supplies parameters
  // such as the kernel size or the reduced axis, on which the output shape and the scales depend.
  if (setup)
    setup(*node);
  node->stepValidateAndInitPlainInfo();
  node->initScaleHandlingMembers();
  return node;
}

// The output scale is the input scale times the window area, 2 * 2 = 4, and the relation works
// both ways: input 2 gives output 8, and asking for output 12 sets the input to 12 / 4 = 3.
TEST(NodeScalesTest, PoolingCarriesTheWindowAreaInItsScale)
{
  TensorCircuit tc;
  const auto pool =
      nsScaled<AveragePoolingNode>(tc, AVERAGE_POOLING_NODE, {freeShape({0, 4, 4, 1})}, [](AveragePoolingNode& n) {
        n.kernelHeight = n.kernelWidth = 2;
        n.strideHeight = n.strideWidth = 2;
      });
  EXPECT_EQ(pool->getOutputScaleFactor(), 4);
  pool->setInputScaleFactor(2, 0);
  EXPECT_EQ(pool->getOutputScaleFactor(), 8);
  pool->setOutputScaleFactor(8);
  EXPECT_EQ(pool->getInputScaleFactor(), 2);
  pool->setOutputScaleFactor(12);
  EXPECT_EQ(pool->getInputScaleFactor(), 3);
  EXPECT_THROW(pool->setInputScaleFactor(2, 1), std::out_of_range);
  // The flag tells which side the factors are given for: true for the input, false for the output.
  // Pooling carries them to the other side unchanged, without the window area.
  pool->updatePerFeatureScaleFactors({1, 2}, false);
  EXPECT_EQ(pool->getInputPerFeatureScaleFactors(), (std::vector<double>{1, 2}));
  EXPECT_EQ(pool->getOutputPerFeatureScaleFactors(), (std::vector<double>{1, 2}));
}

// Setting the scale on one side leaves the other as it was, unlike pooling. Per-feature factors
// are more restricted: both nodes take input factors only when interleaved, and the fully
// connected node refuses output factors.
TEST(NodeScalesTest, ConvolutionAndFullyConnectedScalesAreIndependent)
{
  TensorCircuit tc;
  const auto conv = nsScaled<ConvolutionNode>(tc, CONV_2D_NODE, {freeShape({0, 4, 4, 1})}, [](ConvolutionNode& n) {
    n.kernelHeight = n.kernelWidth = 1;
    n.strideHeight = n.strideWidth = 1;
    n.numFilters = 2;
  });
  conv->setInputScaleFactor(5, 0);
  conv->setOutputScaleFactor(7);
  EXPECT_EQ(conv->getInputScaleFactor(), 5);
  EXPECT_EQ(conv->getOutputScaleFactor(), 7);
  conv->updatePerFeatureScaleFactors({3}, false);
  EXPECT_EQ(conv->getOutputPerFeatureScaleFactors(), std::vector<double>{3});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { conv->updatePerFeatureScaleFactors({3}, true); }),
            "Setting per-feature input scales is supported for convolution only in interleaved mode");
  // The call refused above is accepted once this is set, without validating the node again.
  conv->interleaved = true;
  conv->updatePerFeatureScaleFactors({4}, true);
  EXPECT_EQ(conv->getInputPerFeatureScaleFactors(), std::vector<double>{4});

  const auto fc = nsScaled<FcNode>(tc, FULLY_CONNECTED_NODE, {freeShape({0, 4})}, [](FcNode& n) { n.outputSize = 2; });
  fc->setInputScaleFactor(5, 0);
  EXPECT_EQ(fc->getOutputScaleFactor(), 1);
  EXPECT_FALSE(fc->canAbsorbPerFeatureScales());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { fc->updatePerFeatureScaleFactors({1}, true); }),
            "per-feature scales supported only for interleaved");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { fc->updatePerFeatureScaleFactors({1}, false); }),
            "per-feature scales supported only for input");
  fc->interleaved = true;
  EXPECT_TRUE(fc->canAbsorbPerFeatureScales());
  EXPECT_EQ(fc->getMinApplicableTileOrder(), 5);
  fc->updatePerFeatureScaleFactors({1, 2, 3, 4}, true);
  EXPECT_EQ(fc->getInputPerFeatureScaleFactors().size(), 4u);
}

TEST(NodeScalesTest, IndexOfOther)
{
  struct Row
  {
    NnDataShape a, b;
    std::string mode;
    int expected;
  };
  // The smaller input is the other one, and a tie gives 1. Transformer mode gives 1 even where the
  // first input is smaller. In the last row the fixed batch counts: 8 elements against 4 give 1,
  // whereas 2 against 4 without the batch would give 0.
  const std::vector<Row> rows = {
      {freeShape({0, 8}), freeShape({0, 8}), "", 1},
      {freeShape({0, 2}), freeShape({0, 8}), "", 0},
      {freeShape({0, 8}), freeShape({0, 2}), "", 1},
      {freeShape({0, 2}), freeShape({0, 8}), ModelMode::TRANSFORMER_MODE, 1},
      {fixedShape({4, 2}), fixedShape({1, 4}), "", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.a.toString() + " " + r.b.toString() + " " + r.mode);
    TensorCircuit tc;
    tc.getConfig().modelMode = r.mode;
    const auto add = addNodeOn<BinaryOpNode>(tc, ADD_BINARY_NODE, {r.a, r.b});
    // The node is not validated in this test, so its input shapes are filled in directly.
    add->inputShapes = {r.a, r.b};
    EXPECT_EQ(add->getIndexOfOther(), r.expected);
  }
}

TEST(NodeScalesTest, TwoInputNodes)
{
  TensorCircuit tc;
  {
    SCOPED_TRACE("add, input 1 the other");
    const auto add = nsScaled<BinaryOpNode>(tc, ADD_BINARY_NODE, {freeShape({0, 8}), freeShape({0, 8})});
    add->setInputScaleFactor(4, 0);
    add->setInputScaleFactor(2, 1);
    // The other input is multiplied to reach the scale of the first: 4 / 2 = 2. The sum then has
    // scale 4.
    EXPECT_EQ(add->otherMultFactor, 2);
    EXPECT_EQ(add->getOutputScaleFactor(), 4);
    add->setOutputScaleFactor(12);
    // The ratio between the inputs is kept: the output grows by 12 / 4 = 3, so the scales become 4
    // * 3 = 12 and 2 * 3 = 6.
    EXPECT_EQ(add->getInputScaleFactors(), (std::vector<double>{12, 6}));
    EXPECT_EQ(add->otherMultFactor, 2);
  }
  {
    SCOPED_TRACE("sub, input 0 the other");
    const auto sub = nsScaled<BinaryOpNode>(tc, SUB_BINARY_NODE, {freeShape({0, 1}), freeShape({0, 8})});
    sub->setInputScaleFactor(4, 0);
    sub->setInputScaleFactor(2, 1);
    // Input 0 has fewer elements and is the one adapted, by 2 / 4 = 0.5; the output follows input
    // 1.
    EXPECT_EQ(sub->otherMultFactor, 0.5);
    EXPECT_EQ(sub->getOutputScaleFactor(), 2);
  }
  for (NodeType type : {MUL_BINARY_NODE, MATMUL_BINARY_NODE}) {
    SCOPED_TRACE(TcNode::convertTypeToString(type));
    const auto mul = nsScaled<BinaryOpNode>(tc, type, {freeShape({0, 3, 3}), freeShape({0, 3, 3})});
    mul->setInputScaleFactor(3, 0);
    mul->setInputScaleFactor(5, 1);
    EXPECT_EQ(mul->getOutputScaleFactor(), 15);
    mul->setOutputScaleFactor(60);
    // Going from 15 to 60 is a factor of 4, shared evenly as its square root: both inputs are
    // multiplied by 2, and 6 * 10 = 60.
    EXPECT_EQ(mul->getInputScaleFactors(), (std::vector<double>{6, 10}));
    EXPECT_EQ(mul->getOutputScaleFactor(), 60);
    EXPECT_EQ(mul->otherMultFactor, 1);
  }
  const auto lone = TcNode::constructByType(ADD_BINARY_NODE);
  // A node built outside a circuit has no inputs here, so even index 0 is out of range.
  EXPECT_THROW(lone->setInputScaleFactor(2, 0), std::out_of_range);
}

TEST(NodeScalesTest, ReductionsAndShapeNodes)
{
  TensorCircuit tc;
  const auto setup = [](ReduceNode& n) {
    n.axis = 2;
    n.keepDims = false;
  };
  const auto mean = nsScaled<ReduceNode>(tc, REDUCE_MEAN_NODE, {freeShape({0, 3, 4})}, setup);
  mean->setInputScaleFactor(2, 0);
  // The mean runs over axis 2, of size 4, and the output scale carries that count: 2 * 4 = 8. The
  // sum below has no such factor and keeps 2.
  EXPECT_EQ(mean->getOutputScaleFactor(), 8);
  mean->setOutputScaleFactor(8);
  EXPECT_EQ(mean->getInputScaleFactor(), 2);
  mean->setOutputScaleFactor(2);
  EXPECT_EQ(mean->getInputScaleFactor(), 0.5);
  EXPECT_EQ(assertConditionOf([&] { mean->setInputScaleFactor(2, 1); }), "index == 0");
  const auto sum = nsScaled<ReduceNode>(tc, REDUCE_SUM_NODE, {freeShape({0, 3, 4})}, setup);
  sum->setInputScaleFactor(2, 0);
  EXPECT_EQ(sum->getOutputScaleFactor(), 2);
  // These nodes move or select values without changing them, so one scale holds for both sides,
  // whichever side is set.
  for (NodeType type : {RESHAPE_NODE, TRANSPOSE_NODE, SQUEEZE_NODE, UNSQUEEZE_NODE, SLICE_NODE, FLATTEN_NODE}) {
    SCOPED_TRACE(TcNode::convertTypeToString(type));
    const auto node = addNodeOn<TcNode>(tc, type, {freeShape({0, 2, 2, 1})});
    node->initScaleHandlingMembers();
    node->setInputScaleFactor(3, 0);
    EXPECT_EQ(node->getOutputScaleFactor(), 3);
    node->setOutputScaleFactor(5);
    EXPECT_EQ(node->getInputScaleFactor(), 5);
  }
  // In contrast to the shape nodes, the approximation keeps its input and output scales
  // independent.
  const auto approx = addNodeOn<TcNode>(tc, POLY_APPROX_NODE, {freeShape({0, 2})});
  approx->initScaleHandlingMembers();
  approx->setInputScaleFactor(3, 0);
  approx->setOutputScaleFactor(7);
  EXPECT_EQ(approx->getInputScaleFactor(), 3);
  EXPECT_EQ(approx->getOutputScaleFactor(), 7);
}

// nsBatchNorm returns a validated batch normalisation over axis of input with the given weights.
std::shared_ptr<BatchNormNode> nsBatchNorm(TensorCircuit& tc, const NnDataShape& input, int axis,
                                           const std::vector<std::vector<double>>& weights, double epsilon)
{
  const auto bn = addNodeOn<BatchNormNode>(tc, BATCH_NORM_NODE, {input});
  bn->axis = axis;
  bn->epsilon = epsilon;
  bn->setName("bn");
  bn->stepValidateAndInitPlainInfo();
  // weights must hold at least four vectors, since the index is not checked. Vector 1 is the
  // variance and vector 2 the multiplier.
  for (int i = 0; i < 4; ++i)
    bn->setPlainWeight(i, rowMajor({static_cast<int>(weights[i].size())}, weights[i]));
  return bn;
}

TEST(NodeScalesTest, BatchNormPerFeatureScales)
{
  TensorCircuit tc;
  tc.getConfig().isEncryptedMode = false;
  const auto bn = nsBatchNorm(tc, freeShape({0, 2, 2, 2}), 3, {{0, 0}, {3, 15}, {2, 8}, {0, 0}}, 1);
  EXPECT_TRUE(bn->initiatesPerFeatureScales());
  // A factor is the multiplier divided by the square root of variance plus epsilon: 2 / sqrt(3 +
  // 1) = 1 and 8 / sqrt(15 + 1) = 2.
  EXPECT_EQ(bn->calcPlainMultFactor(), (std::vector<double>{1, 2}));
  bn->perFeatureScalesPropagation = FORWARD_PROPAGATION;
  bn->initScaleHandlingMembers();
  // Forward propagation puts the inverse factors, 1 / 1 and 1 / 2, on the output; backward
  // propagation puts the factors themselves on the input. Initialising again discards what the
  // previous direction left behind.
  EXPECT_EQ(bn->getOutputPerFeatureScaleFactors(), (std::vector<double>{1, 0.5}));
  EXPECT_TRUE(bn->getInputPerFeatureScaleFactors().empty());
  bn->perFeatureScalesPropagation = BACKWARD_PROPAGATION;
  bn->initScaleHandlingMembers();
  EXPECT_EQ(bn->getInputPerFeatureScaleFactors(), (std::vector<double>{1, 2}));
  EXPECT_TRUE(bn->getOutputPerFeatureScaleFactors().empty());
  bn->perFeatureScalesPropagation = NO_PROPAGATION;
  bn->initScaleHandlingMembers();
  EXPECT_TRUE(bn->getInputPerFeatureScaleFactors().empty());
  EXPECT_TRUE(bn->getOutputPerFeatureScaleFactors().empty());
  // A zero multiplier makes the factor of feature 0 zero, which forward propagation cannot invert.
  bn->setPlainWeight(2, rowMajor({2}, {0, 1}));
  bn->perFeatureScalesPropagation = FORWARD_PROPAGATION;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { bn->initScaleHandlingMembers(); }),
            "Cannot inverse vector that contains zero value(s)");

  // Encrypted parameters, other axes and orders initiate nothing.
  tc.getConfig().isEncryptedMode = true;
  // The node follows the circuit's current configuration, so changing the mode after construction
  // changes its answer.
  EXPECT_TRUE(bn->isEncryptedParameters());
  EXPECT_FALSE(bn->initiatesPerFeatureScales());
  // This stays set for the nodes below, so their refusals come from shape and axis, not from
  // encryption.
  tc.getConfig().plainBatchNormInEncryptedNn = true;
  EXPECT_FALSE(bn->isEncryptedParameters());
  EXPECT_TRUE(bn->initiatesPerFeatureScales());
  // The axis has to be the channels dimension. A 2D shape has none, axis 1 is the height when
  // channels come last, and it is the channels dimension when they come first.
  const auto flat = nsBatchNorm(tc, freeShape({0, 2}), 1, {{0, 0}, {1, 1}, {1, 1}, {0, 0}}, 0);
  EXPECT_FALSE(flat->initiatesPerFeatureScales());
  const auto height = nsBatchNorm(tc, freeShape({0, 2, 2, 2}), 1, {{0, 0}, {1, 1}, {1, 1}, {0, 0}}, 0);
  EXPECT_FALSE(height->initiatesPerFeatureScales());
  const auto first = nsBatchNorm(tc, freeShape({0, 2, 2, 2}, false), 1, {{0, 0}, {1, 1}, {1, 1}, {0, 0}}, 0);
  EXPECT_TRUE(first->initiatesPerFeatureScales());
}

TEST(NodeScalesTest, BatchNormRefusesAVarianceItCannotUse)
{
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row
  {
    double var1, epsilon;
    std::string value;
  };
  // The reported value is the sum, so variance -2 with epsilon 1 appears as -1. Features 0 and 2
  // have variance 1, so the message has to single out feature 1.
  const std::vector<Row> rows = {
      {-1, 0, "-1"}, {0, 0, "0"}, {-2, 1, "-1"}, {nan, 0, "nan"}, {inf, 0, "inf"}, {-inf, 0, "-inf"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    TensorCircuit tc;
    const auto bn = nsBatchNorm(tc, freeShape({0, 3}), 1, {{0, 0, 0}, {1, r.var1, 1}, {1, 1, 1}, {0, 0, 0}}, r.epsilon);
    const std::string msg =
        "Node Batch_Norm (bn): variance plus epsilon of feature 1 is " + r.value + ", it must be positive and finite";
    // The factor calculation and the plain forward computation must both stop with the same
    // message instead of producing a result from such a variance.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { bn->calcPlainMultFactor(); }), msg);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { bn->tcComputeForwardPlain({DoubleTensor({2, 3})}); }), msg);
  }
}

} // namespace
} // namespace orvane::test
