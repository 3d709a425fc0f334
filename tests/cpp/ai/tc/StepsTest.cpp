/*
 * Runs the circuit-wide steps and the plain forward pass on small circuits and checks flags,
 * weights, outputs and error texts. The steps depend on each other through flags kept in the
 * circuit: validation sets init_arch, random initialisation needs it and adds plain_weights, and
 * the forward pass needs plain_weights, which clearing takes away again. stMlp builds the raw
 * network that validation starts from, and stReady carries it through validation and random
 * weights. Failing runs are also checked for what they leave behind in the circuit or in the
 * output vector.
 */
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/steps/StepClearConfidentialInfo.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// stMlp builds input [0,4] -> fc(3) -> square -> fc(2), unnamed but the last.
void stMlp(TensorCircuit& tc)
{
  const auto in = addInputNode(tc, freeShape({0, 4}));
  // Replaces the node's output shape with a default one, so the shapes further down the circuit
  // have to come from validation.
  in->outputShape = NnDataShape();
  const auto fc1 = std::dynamic_pointer_cast<FcNode>(tc.addNode(FULLY_CONNECTED_NODE, {in}));
  fc1->outputSize = 3;
  const auto sq = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {fc1}));
  sq->activationType = PolyNode::squareActivation;
  const auto fc2 = std::dynamic_pointer_cast<FcNode>(tc.addNode(FULLY_CONNECTED_NODE, {sq}));
  fc2->outputSize = 2;
  // Naming only this node lets the tests tell generated names from a name that must be kept.
  fc2->setName("out");
}

TEST(StepsTest, ValidationNamesNodesDerivesShapesAndSetsInitArch)
{
  TensorCircuit tc;
  stMlp(tc);
  StepValidatePlainCircuitAndInitPlainInfo step;
  step.apply(tc);
  EXPECT_EQ(tc.getFlagsAsString(), "[init_arch]");
  // A generated name joins the type's display name, the node index and a fixed suffix.
  EXPECT_EQ(tc.getNode(0).getName(), "Input_0_orvane_autonamed");
  EXPECT_EQ(tc.getNode(1).getName(), "Fully_Connected_1_orvane_autonamed");
  EXPECT_EQ(tc.getNode(2).getName(), "Polynomial_2_orvane_autonamed");
  EXPECT_EQ(tc.getNode(3).getName(), "out");
  EXPECT_EQ(tc.getNode(3).outputShape, freeShape({0, 2}));
  // The last layer takes the 3 features of the first one and gives 2, hence weights of {3, 2} and
  // a bias of {2}.
  EXPECT_EQ(tc.getNode(3).getPlainWeightShapes(), (std::vector<std::vector<int>>{{3, 2}, {2}}));
  // A second run changes nothing.
  step.apply(tc);
  // The name generated by the first run counts as a given name now and is not extended again.
  EXPECT_EQ(tc.getNode(1).getName(), "Fully_Connected_1_orvane_autonamed");
  EXPECT_EQ(tc.getFlagsAsString(), "[init_arch]");
  // The const form is not supported.
  const TensorCircuit& constTc = tc;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { step.apply(constTc); }),
            "ComputationStep::apply (const) not implemented");
  // The base class refuses the non-const form as well, so a step supports a form only by
  // overriding it.
  ComputationStep base;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { base.apply(tc); }), "ComputationStep::apply (non-const) not implemented");
}

TEST(StepsTest, ValidationFailures)
{
  // One way to break a circuit: spoil changes a fresh stMlp circuit before validation, and error
  // is the text expected, with "assert: " in front when it comes from an assertion.
  struct Row
  {
    std::string name;
    std::function<void(TensorCircuit&)> spoil;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"duplicate names", [](TensorCircuit& tc) { tc.getNode(1).setName("out"); },
       "Node with name out already exists in the circuit, nodes names must be unique"},
      {"matmul without a weight shape", [](TensorCircuit& tc) { tc.addNode(MATMUL_UNARY_NODE, {tc.getNodePtr(3)}); },
       "assert: otherShape.size() > 1"},
      {"weight while none expected",
       [](TensorCircuit& tc) {
         // The shape {4, 3} is the right one for this node; the weight is refused only because the
         // plain_weights flag is absent.
         tc.getNode(1).setPlainWeight(0, DoubleTensor({4, 3}));
       },
       "Node Fully_Connected (Fully_Connected_1_orvane_autonamed) has non empty weight at 0 of shape [4,3] though "
       "the circuit has flags indicating no weights should exist this point []"},
      {"weight of another shape",
       [](TensorCircuit& tc) {
         // With this flag, validation expects weights and compares their shapes with the derived
         // ones.
         tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
         tc.getNode(1).setPlainWeight(0, DoubleTensor({3, 4}));
         // The bias has its proper shape, which leaves the transposed first weight as this node's
         // only mismatch.
         tc.getNode(1).setPlainWeight(1, DoubleTensor({3}));
       },
       "Node Fully_Connected (Fully_Connected_1_orvane_autonamed), weight weights: shape meta data is [4,3] while "
       "actual shape is [3,4]"},
      {"illegal circuit", [](TensorCircuit& tc) { tc.addNode(POLY_NODE, {}); },
       "Tensor circuit is not a single component"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TensorCircuit tc;
    stMlp(tc);
    if (r.name == "duplicate names")
      tc.getNode(2).setName("x");
    r.spoil(tc);
    std::string got;
    try {
      StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
      // A row that does not throw then fails in the comparison below instead of passing unnoticed.
      got = "<no exception>";
    } catch (const assert_error& e) {
      // Keeps just the asserted condition: the text up to and including "Assertion failed: ",
      // which is 18 characters long, is cut off.
      const std::string msg = e.what();
      got = "assert: " + msg.substr(msg.find("Assertion failed: ") + 18);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, r.error);
    // The flag marks a completed validation, so a failed run must not leave it set.
    EXPECT_FALSE(tc.hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
  }
  // A declared shape without dimensions, with or without plain weights.
  for (bool weights : {false, true}) {
    SCOPED_TRACE(weights ? "with weights" : "without weights");
    TensorCircuit tc;
    stMlp(tc);
    StepValidatePlainCircuitAndInitPlainInfo step;
    step.apply(tc);
    if (weights) {
      StepInitRandomWeights(-1, 1, 0).apply(tc);
      // The circuit now has weights and the matching flag, so this validation takes the path that
      // compares actual shapes, and it must pass before the shape data is spoiled.
      step.apply(tc);
    }
    TcNode& node = tc.getNode(1);
    // Empties the declared shape of the bias after validation, then calls the check on this node
    // alone.
    node.setPlainWeightShape(1, {});
    EXPECT_EQ(errorOf<std::runtime_error>([&] { step.validatePlainShapes(node); }),
              "Node Fully_Connected (Fully_Connected_1_orvane_autonamed) has empty plain shape 1");
  }
}

// stReady returns the validated MLP with random weights.
void stReady(TensorCircuit& tc)
{
  // The order is fixed: random initialisation refuses a circuit without init_arch, which
  // validation sets. The arguments -1, 1, 0 are the lower bound, the upper bound and the sparse
  // rate.
  stMlp(tc);
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  StepInitRandomWeights(-1, 1, 0).apply(tc);
}

TEST(StepsTest, RandomWeightsFromOneSeedPerTensor)
{
  TensorCircuit fresh;
  stMlp(fresh);
  StepInitRandomWeights step(-1, 1, 0);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { step.apply(fresh); }),
            "Initializing random weights: tensor-circuit is missing required flags [init_arch]");
  TensorCircuit tc;
  stReady(tc);
  EXPECT_EQ(tc.getFlagsAsString(), "[init_arch,plain_weights]");
  const DoubleTensor w1 = tc.getNode(1).getPlainWeights()[0];
  EXPECT_EQ(w1.getShape(), (std::vector<int>{4, 3}));
  EXPECT_GT(w1.maxAbs(), 0);
  // Drawn after all the circuit's weights and still equal to the first of them, so initRandom
  // gives the same values again for the same shape and arguments instead of continuing a shared
  // sequence.
  DoubleTensor same({4, 3});
  same.initRandom(-1, 1, 0);
  EXPECT_EQ(maxAbsDiff(w1, same), 0);
  // A second run would overwrite existing weights, so the plain_weights flag blocks it and the
  // values stay as drawn.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { step.apply(tc); }),
            "Initializing random weights: tensor-circuit has flags not allowed in this operation, [plain_weights]");
  EXPECT_EQ(maxAbsDiff(tc.getNode(1).getPlainWeights()[0], w1), 0);
  // Bad bounds change no weight.
  TensorCircuit other;
  stMlp(other);
  StepValidatePlainCircuitAndInitPlainInfo().apply(other);
  // The circuit is validated, so the arguments are the only thing wrong: first a minimum above the
  // maximum, then a sparse rate of 2, outside 0 to 1.
  EXPECT_EQ(assertConditionOf([&] { StepInitRandomWeights(1, -1, 0).apply(other); }), "min <= max");
  EXPECT_EQ(assertConditionOf([&] { StepInitRandomWeights(-1, 1, 2).apply(other); }),
            "sparseRate >= 0 && sparseRate <= 1");
  EXPECT_EQ(other.getNode(1).getPlainWeights()[0].size(), 0);
  EXPECT_FALSE(other.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  // Batch normalisation draws its variances as ones; validation accepts the drawn weights.
  TensorCircuit bnTc;
  const auto in = addInputNode(bnTc, freeShape({0, 3}));
  const auto bn = std::dynamic_pointer_cast<BatchNormNode>(bnTc.addNode(BATCH_NORM_NODE, {in}));
  // Axis 1 is the feature axis of [batch, 3], which gives each weight 3 elements.
  bn->axis = 1;
  StepValidatePlainCircuitAndInitPlainInfo().apply(bnTc);
  // Neither the range -1 to 1 nor the sparse rate of 0.5 may touch the variances, which have to
  // stay exactly one.
  StepInitRandomWeights(-1, 1, 0.5).apply(bnTc);
  EXPECT_EQ(bn->getPlainWeights()[1].getFlattened(), (std::vector<double>{1, 1, 1}));
  EXPECT_NO_THROW(StepValidatePlainCircuitAndInitPlainInfo().apply(bnTc));
}

TEST(StepsTest, ClearingRemovesTheWeights)
{
  TensorCircuit tc;
  stReady(tc);
  StepClearConfidentialInfo step;
  step.apply(tc);
  EXPECT_EQ(tc.getFlagsAsString(), "[confidential_info_cleared,init_arch]");
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    // The slots themselves are gone, unlike a weight not yet set, which is a slot holding an empty
    // tensor. Names and shapes remain, so the architecture can still be read.
    EXPECT_TRUE(tc.getNode(i).getPlainWeights().empty());
    EXPECT_EQ(tc.getNode(i).getWeightNames().size(), tc.getNode(i).getPlainWeightShapes().size());
  }
  // Without this check the equality in the loop could also hold for nodes that had lost both names
  // and shapes.
  EXPECT_EQ(tc.getNode(1).getWeightNames().size(), 2u);
  step.apply(tc);
  EXPECT_EQ(tc.getFlagsAsString(), "[confidential_info_cleared,init_arch]");
}

TEST(StepsTest, PlainForwardPass)
{
  TensorCircuit tc;
  stReady(tc);
  // The caller owns this vector and sizes it with one entry per node; the pass writes each node's
  // output at the node's index.
  std::vector<DoubleTensor> outputs(tc.getNumNodes());
  const auto x = std::make_shared<const DoubleTensor>(randomTensor({5, 4}, 3));
  // The circuit has one input node, and the surplus null entry does not disturb the pass.
  TcComputeForwardPlain(outputs).apply(tc, {x, nullptr});
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(maxAbsDiff(outputs[0], *x), 0);
  // Node by node against the wrappers.
  DoubleTensor h = tc.getNode(1).tcComputeForwardPlainWrapper({*x});
  EXPECT_EQ(maxAbsDiff(outputs[1], h), 0);
  // Squares h by multiplying it with a copy of itself, so the operand does not change while h is
  // being overwritten.
  h.elementMultiply(DoubleTensor(h));
  EXPECT_EQ(maxAbsDiff(outputs[2], h), 0);
  EXPECT_EQ(outputs[3].getShape(), (std::vector<int>{5, 2}));
  EXPECT_EQ(maxAbsDiff(outputs[3], tc.getNode(3).tcComputeForwardPlainWrapper({h})), 0);

  // Without the flags nothing runs.
  TensorCircuit cleared;
  stReady(cleared);
  StepClearConfidentialInfo().apply(cleared);
  // One-element tensors serve as markers: a size still at 1 after the refused run shows that
  // nothing was written.
  std::vector<DoubleTensor> untouched(4, DoubleTensor({1}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TcComputeForwardPlain(untouched).apply(cleared, {x}); }),
            "Running compute-forward-plain: tensor-circuit is missing required flags [plain_weights]");
  EXPECT_EQ(untouched[0].size(), 1);
  // No input, a short output vector.
  EXPECT_THROW(TcComputeForwardPlain(outputs).apply(tc, {}), std::out_of_range);
  // Two entries for four nodes. The first entry would fit, yet it stays empty, so the size is
  // checked before any node runs.
  std::vector<DoubleTensor> shortOutputs(2);
  EXPECT_THROW(TcComputeForwardPlain(shortOutputs).apply(tc, {x}), std::out_of_range);
  EXPECT_EQ(shortOutputs[0].size(), 0);
}

TEST(StepsTest, PlainForwardReshapesTheInputAndFeedsInputsInLinkOrder)
{
  TensorCircuit tc;
  const auto in = addInputNode(tc, freeShape({0, 2, 3, 1}));
  // The sum node has the lower index, but the subtraction is linked as {b, a}. Feeding inputs by
  // index instead of by link order would flip the sign of the result.
  const auto a = tc.addNode(REDUCE_SUM_NODE, {in});
  const auto b = tc.addNode(POLY_NODE, {in});
  const auto sub = tc.addNode(SUB_BINARY_NODE, {b, a});
  std::dynamic_pointer_cast<PolyNode>(b)->activationType = PolyNode::squareActivation;
  // Axis 3 has extent 1, so the kept-dimension sum equals the input and the circuit computes x * x
  // - x. For x = 0.5 that is -0.25, while swapped inputs would give 0.25.
  std::dynamic_pointer_cast<ReduceNode>(a)->axis = 3;
  std::dynamic_pointer_cast<ReduceNode>(a)->keepDims = true;
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  // Set by hand, since no weights are drawn here and the forward pass insists on the flag.
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  std::vector<DoubleTensor> outputs(4);
  // Three dimensions instead of the declared four; the 12 elements also fit [2, 2, 3, 1], the
  // shape the input node must give.
  const auto x = std::make_shared<const DoubleTensor>(randomTensor({2, 2, 3}, 5));
  TcComputeForwardPlain(outputs).apply(tc, {x});
  EXPECT_EQ(outputs[0].getShape(), (std::vector<int>{2, 2, 3, 1}));
  DoubleTensor expected = outputs[0];
  expected.elementMultiply(outputs[0]);
  expected.elementSub(outputs[0]);
  EXPECT_LT(maxAbsDiff(outputs[3], expected), 1e-15);
  (void)sub;
}

TEST(StepsTest, PlainForwardWrapsANodeFailure)
{
  TensorCircuit tc;
  stReady(tc);
  // Replaced after validation, so the mismatch first shows in the forward pass: the [5, 3] output
  // of node 2 cannot be multiplied by a [5, 2] matrix.
  tc.getNode(3).setPlainWeight(0, DoubleTensor({5, 2}));
  std::vector<DoubleTensor> outputs(4);
  const auto x = std::make_shared<const DoubleTensor>(randomTensor({5, 4}, 3));
  try {
    TcComputeForwardPlain(outputs).apply(tc, {x});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string msg = e.what();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this text; the shapes that follow are left open.
    EXPECT_EQ(msg.rfind("Tensor circuit plain forward pass of Fully_Connected (out) layer failed: Cannot multiply "
                        "two matrices of shapes",
                        0),
              0u)
        << msg;
    // The wrapper is a std::runtime_error that also carries the original exception, which callers
    // can rethrow.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), std::runtime_error);
  }
  // The outputs before the failing node are kept.
  EXPECT_EQ(outputs[2].getShape(), (std::vector<int>{5, 3}));
  // A wrong input shape is reported the same way, naming the first node.
  const auto wrong = std::make_shared<const DoubleTensor>(DoubleTensor({5, 3}));
  // The error names node 1 and not the input node, so the shape is caught at the node that
  // consumes the input. The spoiled weight of node 3 is never reached.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TcComputeForwardPlain(outputs).apply(tc, {wrong}); }),
            "Tensor circuit plain forward pass of Fully_Connected (Fully_Connected_1_orvane_autonamed) layer failed: "
            "Expecting shape [any,4] but found [5,3]");
}

} // namespace
} // namespace orvane::test
