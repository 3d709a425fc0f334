/*
 * Exercises what node types share: construction by type, weight slots, axis checks, the forward
 * and backward wrappers, copying and scale factors. A node made by the factory belongs to no
 * circuit, and calls that need the circuit, its configuration or its HE context then throw; nodes
 * added to a TensorCircuit read those settings from it at each call. For computing, validation
 * comes first to settle the shapes, weights are then put in by slot, and the wrappers run on the
 * result. Backward calls add to the gradients until a weight step uses them and sets them back to
 * zero.
 */
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceSumNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

TEST(TcNodeTest, FactoryBuildsEveryTypeWithItsDisplayName)
{
  // The position in this list is the numeric value of the node type, so its order must follow the
  // enumeration. Entry 1 is empty because that type is refused.
  const std::vector<std::string> names = {"Input",
                                          "",
                                          "Add_Binary",
                                          "Add_Unary",
                                          "Sub_Binary",
                                          "Sub_Unary",
                                          "Mul_Binary",
                                          "Mul_Unary",
                                          "Matrix_Multiplication_Binary",
                                          "Matrix_Multiplication_Unary",
                                          "Concat",
                                          "Reshape",
                                          "Flatten",
                                          "Transpose",
                                          "Squeeze",
                                          "Unsqueeze",
                                          "Reduce_Sum",
                                          "Reduce_Mean",
                                          "Polynomial",
                                          "PolyApprox",
                                          "Convolution",
                                          "Average_Pooling",
                                          "Batch_Norm",
                                          "Fully_Connected",
                                          "Slice"};
  ASSERT_EQ(names.size(), 25u);
  for (int t = 0; t < 25; ++t) {
    SCOPED_TRACE(t);
    const auto type = static_cast<NodeType>(t);
    if (t == 1) {
      EXPECT_EQ(errorOf<std::runtime_error>([&] { TcNode::constructByType(type); }), "not supported yet");
      EXPECT_EQ(errorOf<std::runtime_error>([&] { TcNode::convertTypeToString(type); }), "not supported yet");
      continue;
    }
    const std::shared_ptr<TcNode> node = TcNode::constructByType(type);
    EXPECT_EQ(node->getType(), type);
    EXPECT_EQ(node->getTypeAsString(), names[t]);
    EXPECT_EQ(TcNode::convertTypeToString(type), names[t]);
    // Without a name of its own a node is described by its type alone.
    EXPECT_EQ(node->getTypeAndNameAsString(), names[t]);
    // The index is -1 for a node that is in no circuit.
    EXPECT_EQ(node->getIndex(), -1);
    EXPECT_EQ(node->perFeatureScalesPropagation, NO_PROPAGATION);
    EXPECT_EQ(node->getOutputScaleFactor(), 1.0);
    // From construction on there is one value slot and one shape slot for each weight name, so all
    // three lists share one index.
    EXPECT_EQ(node->getPlainWeights().size(), node->getWeightNames().size());
    EXPECT_EQ(node->getPlainWeightShapes().size(), node->getWeightNames().size());
  }
  // Covers the first value past the end, a negative one and one far outside; the number itself
  // appears in the error.
  for (int bad : {25, -1, 1000})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { TcNode::constructByType(static_cast<NodeType>(bad)); }),
              "Unknown or unsupported node type " + std::to_string(bad));
  EXPECT_EQ(TcNode::convertTypeToString(FULLY_CONNECTED_NODE), "Fully_Connected");
  // The approximation node starts with defined numbers.
  const auto approx = std::dynamic_pointer_cast<PolyApproxNode>(TcNode::constructByType(POLY_APPROX_NODE));
  EXPECT_EQ(approx->numIterations, 0);
  EXPECT_EQ(approx->scale, 1.0);
  EXPECT_EQ(approx->minInput, 0.0);
  EXPECT_EQ(approx->maxInput, 0.0);
  EXPECT_TRUE(approx->function.empty());
  EXPECT_EQ(TcNode::convertTypeToString(static_cast<NodeType>(8)), "Matrix_Multiplication_Binary");
}

TEST(TcNodeTest, DefaultSlotsOfTheFactoryNodes)
{
  struct Row
  {
    NodeType type;
    std::vector<std::string> weights;
    // True when the output scale can be set without regard to the input scale;
    // DefaultScaleHandling shows the effect on a convolution and on a slice node.
    bool independent;
    // The number of inputs that the forward wrapper compares with the number it is given.
    int expectedInputs;
  };
  const std::vector<Row> rows = {
      {INPUT_NODE, {}, false, 0},
      {ADD_BINARY_NODE, {}, false, 2},
      {MUL_BINARY_NODE, {}, false, 2},
      {MATMUL_BINARY_NODE, {}, false, 2},
      {CONCAT_NODE, {}, false, 2},
      {ADD_UNARY_NODE, {"weights"}, false, 1},
      {MUL_UNARY_NODE, {"weights"}, true, 1},
      {MATMUL_UNARY_NODE, {"weights"}, true, 1},
      {CONV_2D_NODE, {"filters", "bias"}, true, 1},
      {FULLY_CONNECTED_NODE, {"weights", "bias"}, true, 1},
      {BATCH_NORM_NODE, {"means", "vars", "scales", "biases"}, false, 1},
      {AVERAGE_POOLING_NODE, {}, false, 1},
      {POLY_APPROX_NODE, {}, true, 1},
      {SLICE_NODE, {}, false, 1},
  };
  for (const Row& r : rows) {
    const std::shared_ptr<TcNode> n = TcNode::constructByType(r.type);
    SCOPED_TRACE(n->getTypeAsString());
    EXPECT_EQ(n->getWeightNames(), r.weights);
    EXPECT_EQ(n->isOutputScaleIndependentOfInputScale(), r.independent);
    EXPECT_EQ(n->getExpectedNumInputs(), r.expectedInputs);
    // The next three expectations follow from the type instead of a table column: among these rows
    // just the two binary products are multiplicative, just the convolution absorbs per-feature
    // scales and just average pooling passes them on.
    EXPECT_EQ(n->isMultiplicativeBinaryOp(), r.type == MUL_BINARY_NODE || r.type == MATMUL_BINARY_NODE);
    EXPECT_EQ(n->canAbsorbPerFeatureScales(), r.type == CONV_2D_NODE);
    EXPECT_EQ(n->canPropagatePerFeatureScales(), r.type == AVERAGE_POOLING_NODE);
  }
}

TEST(TcNodeTest, NamesWeightsAndCircuitAccess)
{
  const std::shared_ptr<TcNode> slice = TcNode::constructByType(SLICE_NODE);
  EXPECT_EQ(slice->getTypeAndNameAsString(), "Slice");
  slice->setName("s1");
  EXPECT_EQ(slice->getTypeAndNameAsString(), "Slice (s1)");
  const std::shared_ptr<TcNode> conv = TcNode::constructByType(CONV_2D_NODE);
  conv->setName("conv1");
  // The index is the position in the node's weight names, {"filters", "bias"}, so bias is 1.
  EXPECT_EQ(conv->getWeightIndexByName("bias"), 1);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { conv->getWeightIndexByName("kernel"); }),
            "Node Convolution (conv1) has no weight named 'kernel'");
  // A convolution has slots 0 and 1, so 2 is the first index past the end, for values and for
  // shapes alike.
  EXPECT_THROW(conv->setPlainWeight(2, DoubleTensor({1})), std::out_of_range);
  EXPECT_THROW(conv->setPlainWeightShape(2, {1}), std::out_of_range);
  // The two wrapper calls pass no inputs although a convolution expects one, and still report the
  // absent circuit, so that check comes before the input count.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { conv->getTensorCircuit(); }, [&] { conv->getHeContext(); }, [&] { conv->getNeuralNetConfig(); },
           [&] { conv->getVerbosity(); }, [&] { conv->isVerbose(); }, [&] { conv->isEncryptedParameters(); },
           [&] { conv->tcComputeForwardPlainWrapper({}); }, [&] { conv->tcComputeBackwardPlainWrapper({}, {}); }})
    EXPECT_EQ(errorOf<std::runtime_error>(call), "No tensor circuit object set");
  TensorCircuit tc;
  const std::shared_ptr<TcNode> in = addInputNode(tc, freeShape({0, 4}));
  // Being in a circuit is not enough: the HE context and the network configuration are set
  // separately, and each has its own error.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { in->getHeContext(); }), "Tensor circuit has uninitialized HE");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { in->getNeuralNetConfig(); }), "NeuralNetConfig not set");
  EXPECT_FALSE(in->isVerbose());
  // Changed after the node was added, and the node sees it at once, because it reads the circuit's
  // configuration at each call.
  tc.getConfig().verbosity = 1;
  EXPECT_TRUE(in->isVerbose());
  // Nothing is traced on the empty simulation context.
  const std::shared_ptr<EmptyContext> empty = tileEmpty();
  tc.setHeContext(*empty);
  // The verbosity is still 1 here, so it is the context alone that silences the node.
  EXPECT_FALSE(in->isVerbose());
  const std::shared_ptr<HeContext> mockup = tileMockup();
  tc.setHeContext(*mockup);
  EXPECT_TRUE(in->isVerbose());
  EXPECT_TRUE(in->isEncryptedParameters());
  // The context stays the same, so the answer changes through the configuration flag alone.
  tc.getConfig().isEncryptedMode = false;
  EXPECT_FALSE(in->isEncryptedParameters());
}

// A negative axis counts from the end: with 4 dimensions -1 becomes 3 and -4 becomes 0, and values
// outside -4 to 3 are illegal. The batch test works on the normalised axis, so -4 and 0 are
// refused alike unless the batch size is fixed.
TEST(TcNodeTest, ValidateAxis)
{
  struct Row
  {
    int axis;
    bool fixed;
    std::string result; // the normalised axis or the error
  };
  const std::string batch = "Illegal axis for Reduce_Sum, operation cannot be applied along a batch dimension (0) "
                            "unless a model-specified fixed batch size is effective.";
  const std::vector<Row> rows = {
      {-1, false, "3"},
      {2, false, "2"},
      {4, false, "Illegal axis 4 for Reduce_Sum with input(s):\n[batch,2,3,4] (channels last: true)"},
      {-5, false, "Illegal axis -5 for Reduce_Sum with input(s):\n[batch,2,3,4] (channels last: true)"},
      {-4, false, batch},
      {0, false, batch},
      {-4, true, "0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.axis) + (r.fixed ? " fixed" : ""));
    ReduceSumNode node;
    // validateAxis needs only the input shapes, so they are set directly and no circuit is built.
    // The first extent is 0 for a free batch and 1 for the fixed one.
    node.inputShapes = {NnDataShape({r.fixed ? 1 : 0, 2, 3, 4}, true, r.fixed)};
    try {
      // The row's result holds either the axis as text or the error, so the same field serves the
      // returned value and the handler below.
      EXPECT_EQ(std::to_string(node.validateAxis(r.axis)), r.result);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), r.result);
    }
  }
  // With no input shapes there are no dimensions to check the axis against.
  EXPECT_THROW(ReduceSumNode().validateAxis(0), std::out_of_range);
}

TEST(TcNodeTest, ForwardWrapperChecksCountAndShapes)
{
  TensorCircuit tc;
  const auto node = addNodeOn<PolyNode>(tc, POLY_NODE, {freeShape({0, 3})});
  node->activationType = PolyNode::squareActivation;
  node->setName("sq");
  node->stepValidateAndInitPlainInfo();
  // Both tensors have the right shape, so the count alone is wrong.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              node->tcComputeForwardPlainWrapper({DoubleTensor({5, 3}), DoubleTensor({5, 3})});
            }),
            "Tensor circuit node Polynomial (sq) expects 1 input(s), 2 given");
  // The batch extent of 0 in the node's shape stands for any size, so 5 rows are accepted.
  EXPECT_NO_THROW(node->tcComputeForwardPlainWrapper({DoubleTensor({5, 3})}));
  // The wrapper compares with the shapes the node holds at the time of the call, so this change
  // after validation makes 3 features fail against 4.
  node->inputShapes = {freeShape({0, 4})};
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              node->tcComputeForwardPlainWrapper({DoubleTensor({5, 3})});
            }),
            "Expecting shape [any,4] but found [5,3]");
}

TEST(TcNodeTest, VerboseTracesOfTheForwardWrapper)
{
  TensorCircuit tc;
  const auto node = addNodeOn<PolyNode>(tc, POLY_NODE, {freeShape({0, 3})});
  node->activationType = PolyNode::squareActivation;
  node->setName("sq");
  node->stepValidateAndInitPlainInfo();
  tc.getConfig().verbosity = 1;
  // Capturing starts right before the call, so output from the setup cannot enter the exact
  // comparison below.
  testing::internal::CaptureStdout();
  node->tcComputeForwardPlainWrapper({DoubleTensor({2, 3})});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n=== [forward] Polynomial (sq)\n1 inputs:\n"
                                                    "   input #0 shape: [2, 3]\n0 weights:\n   Actions:\n"
                                                    "   Output shape: [2, 3]\n");
  // The same call on the same node, so the silence comes from the verbosity alone.
  tc.getConfig().verbosity = 0;
  testing::internal::CaptureStdout();
  node->tcComputeForwardPlainWrapper({DoubleTensor({2, 3})});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(TcNodeTest, CopyHasNoWeightValuesLinksOrCircuit)
{
  TensorCircuit tc;
  const auto conv = addNodeOn<ConvolutionNode>(tc, CONV_2D_NODE, {freeShape({0, 5, 5, 3})});
  conv->setName("c");
  // Kernel, stride and filter count have to be set before validation, which derives the weight and
  // output shapes from them.
  conv->kernelHeight = conv->kernelWidth = 3;
  conv->strideHeight = conv->strideWidth = 1;
  conv->numFilters = 2;
  conv->interleaved = true;
  conv->getTags().insert("tagLargeActivationRoot");
  conv->stepValidateAndInitPlainInfo();
  // A 3 by 3 kernel over 3 input channels with 2 filters gives {3, 3, 3, 2}, and the bias is {1,
  // 2}.
  conv->setPlainWeight(0, DoubleTensor({3, 3, 3, 2}));
  conv->setPlainWeight(1, DoubleTensor({1, 2}));
  // Gives the original gradients, so that finding none in the copy means they were left out.
  conv->resetPlainGradients();
  const auto copy = std::dynamic_pointer_cast<ConvolutionNode>(conv->cloneWithoutWeights());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->getName(), "c");
  EXPECT_EQ(copy->getWeightNames(), conv->getWeightNames());
  EXPECT_EQ(copy->getPlainWeightShapes(), conv->getPlainWeightShapes());
  // The copy keeps both slots, each with an empty tensor, so weights can be set by the same
  // indices later.
  ASSERT_EQ(copy->getPlainWeights().size(), 2u);
  for (const DoubleTensor& w : copy->getPlainWeights())
    EXPECT_EQ(w.size(), 0);
  EXPECT_TRUE(copy->getPlainGradients().empty());
  EXPECT_TRUE(copy->getInputNodes().empty());
  // The index is copied although the copy is in no circuit, so a valid index does not prove that a
  // node belongs to one.
  EXPECT_EQ(copy->getIndex(), conv->getIndex());
  EXPECT_EQ(copy->getTags(), conv->getTags());
  EXPECT_EQ(copy->inputShapes, conv->inputShapes);
  EXPECT_EQ(copy->outputShape, conv->outputShape);
  EXPECT_TRUE(copy->interleaved);
  EXPECT_EQ(copy->numFilters, 2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { copy->getTensorCircuit(); }), "No tensor circuit object set");
}

TEST(TcNodeTest, TrainingGradientsAndWeightSteps)
{
  TensorCircuit tc;
  const auto fc = addNodeOn<FcNode>(tc, FULLY_CONNECTED_NODE, {freeShape({0, 2})});
  fc->outputSize = 2;
  fc->stepValidateAndInitPlainInfo();
  fc->setPlainWeight(0, rowMajor({2, 2}, {1, 2, 3, 4}));
  fc->setPlainWeight(1, rowMajor({2}, {0.5, -0.5}));
  // Without gradients the step changes nothing.
  fc->updatePlainWeights(0.1);
  EXPECT_EQ(maxAbsDiff(fc->getPlainWeights()[0], rowMajor({2, 2}, {1, 2, 3, 4})), 0);
  // The backward wrapper creates zero gradients first.
  const DoubleTensor x = rowMajor({1, 2}, {1, 2});
  const DoubleTensor g = rowMajor({1, 2}, {1, -1});
  fc->tcComputeBackwardPlainWrapper(g, {x});
  ASSERT_EQ(fc->getPlainGradients().size(), 2u);
  // The weight gradient is the product of input and output gradient: for x = {1, 2} and g = {1,
  // -1} the rows are {1, -1} and {2, -2}.
  EXPECT_LT(maxAbsDiff(fc->getPlainGradients()[0], rowMajor({2, 2}, {1, -1, 2, -2})), 1e-15);
  // A second call adds to the gradients instead of replacing them, so the values double and the
  // bias gradient becomes twice g.
  fc->tcComputeBackwardPlainWrapper(g, {x});
  EXPECT_LT(maxAbsDiff(fc->getPlainGradients()[0], rowMajor({2, 2}, {2, -2, 4, -4})), 1e-15);
  EXPECT_LT(maxAbsDiff(fc->getPlainGradients()[1], rowMajor({2}, {2, -2})), 1e-15);
  fc->updatePlainWeights(0.5);
  // Each weight loses 0.5 times its gradient: 1 - 1 = 0, 2 + 1 = 3, 3 - 2 = 1 and 4 + 2 = 6. The
  // bias moves by the same rule from {0.5, -0.5} to {-0.5, 0.5}.
  EXPECT_LT(maxAbsDiff(fc->getPlainWeights()[0], rowMajor({2, 2}, {0, 3, 1, 6})), 1e-15);
  EXPECT_LT(maxAbsDiff(fc->getPlainWeights()[1], rowMajor({2}, {-0.5, 0.5})), 1e-15);
  // The step resets the gradients to zero, so the next backward call starts a new sum and the same
  // gradient is not applied twice.
  for (const DoubleTensor& grad : fc->getPlainGradients())
    EXPECT_EQ(grad.maxAbs(), 0);
  EXPECT_THROW(fc->updatePlainGradient(2, g), std::out_of_range);
}

TEST(TcNodeTest, DefaultScaleHandling)
{
  TensorCircuit tc;
  const auto in = addInputNode(tc, freeShape({0, 4}));
  const auto sum = tc.addNode(REDUCE_SUM_NODE, {in});
  // An input node has no predecessor, so it takes its input scale from its own output metadata,
  // which must be set before the call below.
  in->getOutputMetadata().scaleFactor = 1024;
  in->initScaleHandlingMembers();
  EXPECT_EQ(in->getInputScaleFactors(), std::vector<double>{1024});
  // Takes the scale from the input node, so that node has to be prepared first. A sum leaves the
  // scale unchanged, hence 1024 on both sides.
  sum->initScaleHandlingMembers();
  EXPECT_EQ(sum->getInputScaleFactor(), 1024);
  EXPECT_EQ(sum->getOutputScaleFactor(), 1024);
  // For a node whose output scale follows its input, setting the output also sets the input scale.
  sum->setOutputScaleFactor(8);
  EXPECT_EQ(sum->getInputScaleFactor(), 8);
  EXPECT_THROW(sum->setInputScaleFactor(2, 1), std::out_of_range);
  // A node whose output follows its input needs exactly one input and one input scale.
  const auto fresh = tc.addNode(REDUCE_SUM_NODE, {in});
  EXPECT_EQ(assertConditionOf([&] { fresh->setOutputScaleFactor(3); }),
            "inputScaleFactors.size() == inputNodes.size()");
  const auto add = tc.addNode(ADD_UNARY_NODE, {in});
  // Links the same input a second time, so the unary node now has two inputs and no single scale
  // to follow.
  tc.connectNodesInternalPointers(in->getIndex(), add->getIndex());
  EXPECT_EQ(assertConditionOf([&] { add->initScaleHandlingMembers(); }), "inputNodes.size() == 1");
  EXPECT_EQ(assertConditionOf([&] { add->setOutputScaleFactor(3); }), "inputNodes.size() <= 1");
  // With neither inputs nor scales both counts are 0 and the assertions hold; the call fails only
  // when it reaches for the first input scale.
  const auto lone = TcNode::constructByType(SLICE_NODE);
  EXPECT_THROW(lone->setOutputScaleFactor(2), std::out_of_range);
  // The output scale of a convolution is independent of its input scale, so it can be set without
  // any input.
  const auto conv = TcNode::constructByType(CONV_2D_NODE);
  EXPECT_NO_THROW(conv->setOutputScaleFactor(2));
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { TcNode::constructByType(SLICE_NODE)->updatePerFeatureScaleFactors({1}, true); }),
            "Setting per-feature scales is not supported for Slice layer");
  // Calls the node's own backward function, not the wrapper, so the error is that of a node type
  // without a backward pass and not that of a node without a circuit.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { lone->tcComputeBackwardPlain({}, {}); }), "not implemented");
}

} // namespace
} // namespace orvane::test
