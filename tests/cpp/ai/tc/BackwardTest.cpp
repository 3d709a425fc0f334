/*
 * Tests the backward passes of circuit nodes against gradients obtained in a second way. The first
 * test walks a table of nodes, puts each into a circuit of its own, sets it up, validates it,
 * draws random weights and inputs and hands it to a finite-difference check. That check needs
 * nothing from the node but its forward pass, so the two sides share no gradient code. The second
 * test pins small results worked out by hand, the assertions on the number of inputs, and the node
 * kinds that refuse a backward pass.
 */
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// The error of a central difference falls with the square of the step, about 1e-10 times the third
// derivative here, while rounding in the loss is divided by 2e-5 and so grows as the step shrinks.
// The tolerance of 1e-7 leaves room for both.
const double BW_STEP = 1e-5;
const double BW_TOL = 1e-7;

// bwLoss returns sum(forward(inputs) * g).
double bwLoss(const TcNode& node, const std::vector<DoubleTensor>& inputs, const DoubleTensor& g)
{
  // Multiplying by g element by element makes g the gradient of this sum with respect to the
  // output. The same g can therefore be handed to the backward pass, and both sides differentiate
  // one scalar.
  DoubleTensor out = node.tcComputeForwardPlainWrapper(inputs);
  out.elementMultiply(g);
  return out.sumOfElements();
}

// bwCheck compares the node's backward pass with central finite differences of sum(output * g),
// g random, for every input element and every weight element.
void bwCheck(TcNode& node, const std::vector<DoubleTensor>& inputs, unsigned seed)
{
  // A random g gives each output element its own weight. With all ones, a gradient sent to the
  // wrong element of a transpose or a concat could go unseen.
  const DoubleTensor g = randomTensor(node.tcComputeForwardPlainWrapper(inputs).getShape(), seed);
  // Weight gradients are not returned by the backward call but read from the node afterwards, so
  // their storage is reset first. A node without weights has none to reset.
  if (!node.getPlainWeights().empty())
    node.resetPlainGradients();
  const std::vector<DoubleTensor> grads = node.tcComputeBackwardPlainWrapper(g, inputs);
  // A failed ASSERT leaves bwCheck and not the calling test, so the remaining rows of the table
  // still run. It has to stop here because the loop below indexes grads by input.
  ASSERT_EQ(grads.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    // A broadcast input must get its gradient summed back to its own shape: an input of {2, 1, 4}
    // added to one of {2, 3, 4} gets {2, 1, 4}, not the shape of the output.
    ASSERT_EQ(grads[i].getShape(), inputs[i].getShape());
    for (int k = 0; k < inputs[i].size(); ++k) {
      std::vector<DoubleTensor> plus = inputs;
      std::vector<DoubleTensor> minus = inputs;
      plus[i].at(k) += BW_STEP;
      minus[i].at(k) -= BW_STEP;
      // For a square the formula is exact up to rounding: ((x + h)^2 - (x - h)^2) / 2h = 2x. Each
      // element costs two forward passes, which is why the table keeps its tensors small.
      const double numeric = (bwLoss(node, plus, g) - bwLoss(node, minus, g)) / (2 * BW_STEP);
      EXPECT_NEAR(grads[i].at(k), numeric, BW_TOL) << "element " << k;
    }
  }
  // A copy, since the loop changes the node's weights and needs the drawn values to restore them.
  const std::vector<DoubleTensor> weights = node.getPlainWeights();
  for (std::size_t j = 0; j < weights.size(); ++j) {
    SCOPED_TRACE("weight " + node.getWeightNames()[j]);
    const DoubleTensor& grad = node.getPlainGradients().at(j);
    ASSERT_EQ(grad.getShape(), weights[j].getShape());
    for (int k = 0; k < weights[j].size(); ++k) {
      DoubleTensor w = weights[j];
      w.at(k) += BW_STEP;
      node.setPlainWeight(static_cast<int>(j), w);
      const double up = bwLoss(node, inputs, g);
      // w already stands one step above the drawn value, so two steps down put it one step below.
      w.at(k) -= 2 * BW_STEP;
      node.setPlainWeight(static_cast<int>(j), w);
      const double down = bwLoss(node, inputs, g);
      // Without this restore the shift would stay in the node and spoil the differences of the
      // elements and weights after it.
      node.setPlainWeight(static_cast<int>(j), weights[j]);
      EXPECT_NEAR(grad.at(k), (up - down) / (2 * BW_STEP), BW_TOL) << "element " << k;
    }
  }
}

// BwRow is one node under test: its type, input shapes (batch 0 when free), the batch sizes of the
// tensors fed to it, and its set-up (weights drawn after validation from their declared shapes).
struct BwRow
{
  std::string name;
  NodeType type;
  std::vector<NnDataShape> shapes;
  // Batch sizes may differ between the inputs of one row: the broadcast matmul feeds batch 2
  // against batch 1, so the gradient of the second must be summed over the batch.
  std::vector<std::vector<int>> tensors;
  // Runs before validation, because the validated shapes depend on the fields it sets. It is null
  // where a node has nothing to set.
  std::function<void(TcNode&)> setup;
};

TEST(BackwardTest, GradientsAgainstCentralFiniteDifferences)
{
  const auto fc = [](TcNode& n) { dynamic_cast<FcNode&>(n).outputSize = 3; };
  const auto mm = [](std::vector<int> w, bool left) {
    // Captures by value: the returned set-up is stored in a row and runs long after the parameters
    // w and left are gone.
    return [=](TcNode& n) {
      n.setPlainWeightShape(0, w);
      dynamic_cast<MatMulUnaryNode&>(n).weightIsLeft = left;
    };
  };
  const auto weight = [](std::vector<int> w) { return [=](TcNode& n) { n.setPlainWeightShape(0, w); }; };
  const auto poly = [](std::string type, std::vector<double> coeffs) {
    return [=](TcNode& n) {
      auto& p = dynamic_cast<PolyNode&>(n);
      p.activationType = type;
      p.coeffs = coeffs;
    };
  };
  const auto mean = [](int axis, bool keep) {
    return [=](TcNode& n) {
      auto& r = dynamic_cast<ReduceNode&>(n);
      r.axis = axis;
      r.keepDims = keep;
    };
  };
  // The two-operand rows put the smaller operand now first, now second, since each side has its
  // own gradient path; sub also needs the sign of its second operand to be right. The constant
  // polynomial covers the case where the gradient is zero throughout.
  const std::vector<BwRow> rows = {
      {"fully connected", FULLY_CONNECTED_NODE, {freeShape({0, 4})}, {{2, 4}}, fc},
      {"fully connected, no bias",
       FULLY_CONNECTED_NODE,
       {freeShape({0, 4})},
       {{3, 4}},
       [&](TcNode& n) {
         fc(n);
         dynamic_cast<FcNode&>(n).hasBias = false;
       }},
      {"matmul, weight right", MATMUL_UNARY_NODE, {freeShape({0, 3, 4})}, {{2, 3, 4}}, mm({4, 2}, false)},
      {"matmul, weight left", MATMUL_UNARY_NODE, {freeShape({0, 3, 4})}, {{2, 3, 4}}, mm({2, 3}, true)},
      {"matmul, two inputs",
       MATMUL_BINARY_NODE,
       {freeShape({0, 2, 3}), freeShape({0, 3, 4})},
       {{2, 2, 3}, {2, 3, 4}},
       nullptr},
      {"matmul, two inputs, broadcast",
       MATMUL_BINARY_NODE,
       {freeShape({0, 2, 2, 3}), freeShape({0, 1, 3, 2})},
       {{2, 2, 2, 3}, {1, 1, 3, 2}},
       nullptr},
      {"add", ADD_BINARY_NODE, {freeShape({0, 3, 4}), freeShape({0, 1, 4})}, {{2, 3, 4}, {2, 1, 4}}, nullptr},
      {"sub", SUB_BINARY_NODE, {freeShape({0, 3, 1}), freeShape({0, 3, 4})}, {{2, 3, 1}, {1, 3, 4}}, nullptr},
      {"mul", MUL_BINARY_NODE, {freeShape({0, 3, 4}), freeShape({0, 3, 1})}, {{2, 3, 4}, {2, 3, 1}}, nullptr},
      {"add weight", ADD_UNARY_NODE, {freeShape({0, 3, 4})}, {{2, 3, 4}}, weight({1, 4})},
      {"mul weight", MUL_UNARY_NODE, {freeShape({0, 3, 4})}, {{2, 3, 4}}, weight({1, 3, 1})},
      {"concat",
       CONCAT_NODE,
       {freeShape({0, 3, 2}), freeShape({0, 3, 4})},
       {{2, 3, 2}, {2, 3, 4}},
       [](TcNode& n) { dynamic_cast<ConcatNode&>(n).axis = -1; }},
      {"transpose",
       TRANSPOSE_NODE,
       {freeShape({0, 2, 3, 4})},
       {{2, 2, 3, 4}},
       [](TcNode& n) {
         // This permutation is not its own inverse, so a backward pass that applied it again in
         // place of the inverse would return the wrong shape.
         dynamic_cast<TransposeNode&>(n).perm = {0, 3, 1, 2};
       }},
      {"reduce mean", REDUCE_MEAN_NODE, {freeShape({0, 3, 4})}, {{2, 3, 4}}, mean(1, false)},
      {"reduce mean, kept", REDUCE_MEAN_NODE, {freeShape({0, 3, 4})}, {{2, 3, 4}}, mean(-1, true)},
      {"square", POLY_NODE, {freeShape({0, 5})}, {{2, 5}}, poly("square", {})},
      {"poly", POLY_NODE, {freeShape({0, 5})}, {{2, 5}}, poly("poly", {0.3, -1, 0.5, 2})},
      {"poly, constant", POLY_NODE, {freeShape({0, 5})}, {{2, 5}}, poly("poly", {4})},
  };
  // Raised before each draw, so weights, inputs and g all come from different seeds while every
  // run sees the same numbers.
  unsigned seed = 100;
  for (const BwRow& r : rows) {
    SCOPED_TRACE(r.name);
    TensorCircuit tc;
    const std::shared_ptr<TcNode> node = addNodeOn<TcNode>(tc, r.type, r.shapes);
    if (r.setup)
      r.setup(*node);
    // Must come after the set-up and before the weights: the loop below draws one tensor for each
    // weight shape known after validation.
    node->stepValidateAndInitPlainInfo();
    for (std::size_t j = 0; j < node->getPlainWeightShapes().size(); ++j)
      node->setPlainWeight(static_cast<int>(j), randomTensor(node->getPlainWeightShapes()[j], ++seed));
    std::vector<DoubleTensor> inputs;
    for (const std::vector<int>& s : r.tensors)
      inputs.push_back(randomTensor(s, ++seed));
    bwCheck(*node, inputs, ++seed);
  }
}

TEST(BackwardTest, KnownValuesAndUnsupportedNodes)
{
  TensorCircuit tc;
  const auto mean = addNodeOn<ReduceNode>(tc, REDUCE_MEAN_NODE, {freeShape({0, 3})});
  mean->axis = 1;
  mean->keepDims = true;
  mean->stepValidateAndInitPlainInfo();
  // The mean of three elements passes a third of its gradient to each of them, so 1 for the first
  // row becomes 1/3 three times and 2 for the second becomes 2/3. The input values play no part in
  // this, just their shape.
  const std::vector<DoubleTensor> grads =
      mean->tcComputeBackwardPlainWrapper(rowMajor({2, 1}, {1, 2}), {DoubleTensor({2, 3})});
  EXPECT_LT(maxAbsDiff(grads.at(0), rowMajor({2, 3}, {1. / 3, 1. / 3, 1. / 3, 2. / 3, 2. / 3, 2. / 3})), 1e-15);
  // A missing input shows up here as an out-of-range access, while the transpose, matmul and add
  // below assert on the number of inputs.
  EXPECT_THROW(mean->tcComputeBackwardPlain(DoubleTensor({2, 1}), {}), std::out_of_range);

  const auto poly = addNodeOn<PolyNode>(tc, POLY_NODE, {freeShape({0, 3})});
  poly->activationType = PolyNode::polyActivation;
  // A single coefficient is a constant polynomial, whose derivative has no terms left.
  poly->coeffs = {7};
  poly->stepValidateAndInitPlainInfo();
  EXPECT_EQ(poly->tcComputeBackwardPlainWrapper(DoubleTensor({2, 3}), {randomTensor({2, 3}, 1)}).at(0).maxAbs(), 0);

  const auto transpose = addNodeOn<TransposeNode>(tc, TRANSPOSE_NODE, {freeShape({0, 2, 3})});
  transpose->perm = {0, 2, 1};
  transpose->stepValidateAndInitPlainInfo();
  // Swapping the last two dims turns an input of {4, 2, 3} into an output of {4, 3, 2}, so the
  // gradient has to come back as {4, 2, 3}.
  EXPECT_EQ(
      transpose->tcComputeBackwardPlainWrapper(DoubleTensor({4, 3, 2}), {DoubleTensor({4, 2, 3})}).at(0).getShape(),
      (std::vector<int>{4, 2, 3}));
  EXPECT_EQ(assertConditionOf([&] {
              transpose->tcComputeBackwardPlain(DoubleTensor({4, 3, 2}), {});
            }),
            "inputs.size() == 1");
  // Set after validation, so it is the backward pass itself that meets dim 5 in a tensor of order
  // 3.
  transpose->perm = {0, 5, 1};
  EXPECT_THROW(transpose->tcComputeBackwardPlain(DoubleTensor({4, 3, 2}), {DoubleTensor({4, 2, 3})}),
               std::out_of_range);

  const auto mm = addNodeOn<TcNode>(tc, MATMUL_BINARY_NODE, {freeShape({0, 2, 3}), freeShape({0, 3, 4})});
  EXPECT_EQ(assertConditionOf([&] {
              mm->tcComputeBackwardPlain(DoubleTensor({1, 2, 4}), {DoubleTensor({1, 2, 3})});
            }),
            "inputs.size() == 2");
  const auto add = addNodeOn<ElementwiseBroadcastingUnaryNode>(tc, ADD_UNARY_NODE, {freeShape({0, 3})});
  add->setPlainWeightShape(0, {1, 3});
  add->stepValidateAndInitPlainInfo();
  add->setPlainWeight(0, DoubleTensor({1, 3}));
  // Weight and gradient storage are prepared so that the second input is the one thing wrong with
  // the call below.
  add->resetPlainGradients();
  EXPECT_EQ(assertConditionOf([&] {
              add->tcComputeBackwardPlain(DoubleTensor({2, 3}), {DoubleTensor({2, 3}), DoubleTensor({2, 3})});
            }),
            "inputs.size() == 1");
  // These nodes are built outside a circuit and called with empty arguments, so the refusal has to
  // come before any look at shapes or inputs. The subtraction of a weight is among them although
  // the two-input subtraction above has a backward pass.
  for (NodeType type : {SUB_UNARY_NODE, RESHAPE_NODE, SQUEEZE_NODE, UNSQUEEZE_NODE, SLICE_NODE, REDUCE_SUM_NODE,
                        CONV_2D_NODE, AVERAGE_POOLING_NODE, BATCH_NORM_NODE, FLATTEN_NODE, POLY_APPROX_NODE}) {
    SCOPED_TRACE(TcNode::convertTypeToString(type));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { TcNode::constructByType(type)->tcComputeBackwardPlain({}, {}); }),
              "not implemented");
  }
}

} // namespace
} // namespace orvane::test
