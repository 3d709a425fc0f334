/*
 * Reads elementwise arithmetic, folding it into polynomial coefficients where it can. Each operand
 * name has a CoefficientsState in coeffsStates, and an operation with a scalar, or between
 * operands of one branch, merely records a new state for the output name. A network node is added
 * only when two data operands come from different branches or when one operand is a non-scalar
 * weight. Weights have to be imported before their states are read. Reciprocal stands apart and
 * works directly on a weight tensor.
 */
#include "ai/nn/readers/onnx/OnnxGraphReader.h"

#include "ai/nn/readers/onnx/onnx.pb.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace orvane {

void OnnxGraphReader::checkElementwiseNode(const NodeProto& node, int numInputs) const
{
  assertNumInputs(node, numInputs);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
}

// Passes on two things: the function that folds the two states, and the name that selects a node
// type when folding is impossible.
void OnnxGraphReader::parseAddOperator(const NodeProto& node)
{
  parseElementWiseBinaryOperator(node, &CoefficientsState::add, "add");
}

void OnnxGraphReader::parseSubOperator(const NodeProto& node)
{
  parseElementWiseBinaryOperator(node, &CoefficientsState::sub, "sub");
}

void OnnxGraphReader::parseMulOperator(const NodeProto& node)
{
  parseElementWiseBinaryOperator(node, &CoefficientsState::multiply, "mul");
}

// Binary means two data inputs. Unary means one data input, with the other operand stored in the
// node as a weight.
NodeType OnnxGraphReader::getNodeTypeForElementwise(const std::string& opName, bool binary)
{
  if (opName == "add")
    return binary ? ADD_BINARY_NODE : ADD_UNARY_NODE;
  if (opName == "sub")
    return binary ? SUB_BINARY_NODE : SUB_UNARY_NODE;
  if (opName == "mul")
    return binary ? MUL_BINARY_NODE : MUL_UNARY_NODE;
  throw std::runtime_error("Unknown op '" + opName + "'");
}

// Shared path of add, sub and mul. Non-scalar weights go to a unary node, different branches to a
// binary node, and the rest is folded.
void OnnxGraphReader::parseElementWiseBinaryOperator(const NodeProto& node, CombineFunc combine,
                                                     const std::string& opName)
{
  checkElementwiseNode(node, 2);
  const std::string a = getInputNameByIndex(node, 0);
  const std::string b = getInputNameByIndex(node, 1);
  const std::string& y = node.output(0);
  // Done before the operands are sorted into scalar and non-scalar, and before coeffsStates is
  // read for them.
  if (isWeight(a))
    importTensor(a);
  if (isWeight(b))
    importTensor(b);
  // Two scalars fall through to the folding below, which combines them like any other pair of
  // states.
  if (isWeight(a) && isWeight(b)) {
    if (isNonScalarWeight(a) || isNonScalarWeight(b))
      throw std::runtime_error("Performing binary operation on two weights tensors (" + a + " and " + b +
                               ") where at least one is non-scalar is not supported");
  } else if (isNonScalarWeight(a)) {
    // The data item is passed first whichever side it stood on. The callee works out the original
    // side from the node.
    parseElementWiseBinaryTensorOperator(node, b, a, opName);
    return;
  } else if (isNonScalarWeight(b)) {
    parseElementWiseBinaryTensorOperator(node, a, b, opName);
    return;
  }
  const CoefficientsState& csA = coeffsStates.at(a);
  const CoefficientsState& csB = coeffsStates.at(b);
  // One set of coefficients describes one source, so operands of different branches need a real
  // node, with each side completed first.
  if (CoefficientsState::areDifferentBranches(csA, csB)) {
    addActivationLayerIfNeeded(a);
    addActivationLayerIfNeeded(b);
    const std::shared_ptr<TcNode> res = addNode(y, getNodeTypeForElementwise(opName, true), {a, b});
    res->setName(node.name());
    finalizeNode(*res);
    return;
  }
  // No node is added: (x + 3) * 2, for example, becomes the coefficients 6 and 2.
  setCoeffsState(node, y, combine(csA, csB));
}

// Adds a node with the data item as its only input and the tensor as its weight. The tensor must
// already be imported, since its shape is read from tensors.
void OnnxGraphReader::parseElementWiseBinaryTensorOperator(const NodeProto& node, const std::string& mainDataItemName,
                                                           const std::string& tensorDataItemName,
                                                           const std::string& opName)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  always_assert(isNonScalarWeight(tensorDataItemName));
  always_assert(!isWeight(mainDataItemName));
  addActivationLayerIfNeeded(mainDataItemName);
  const std::shared_ptr<TcNode> res =
      addNode(node.output(0), getNodeTypeForElementwise(opName, false), {mainDataItemName});
  res->setName(node.name());
  auto* unary = dynamic_cast<ElementwiseBroadcastingUnaryNode*>(res.get());
  always_assert(unary != nullptr);
  unary->setPlainWeightShape(0, tensors.at(tensorDataItemName).getShape());
  // The side matters for subtraction, where w - x and x - w differ.
  unary->weightIsLeft = getInputNameByIndex(node, 0) == tensorDataItemName;
  if (!initRandomWeights)
    unary->setPlainWeight(0, takeTensor(tensorDataItemName));
  finalizeNode(*unary);
}

// Division by a scalar weight only. The dividend may be data or a scalar: (2 + 4x) / 2 folds to 1
// + 2x.
void OnnxGraphReader::parseDivOperator(const NodeProto& node)
{
  checkElementwiseNode(node, 2);
  const std::string a = getInputNameByIndex(node, 0);
  const std::string b = getInputNameByIndex(node, 1);
  if (isWeight(a))
    importScalar(a);
  const double val = importScalar(b);
  // Folding divides every coefficient by val: zero (within the folding tolerance) has no quotient.
  if (MathUtils::isEqual(val, 0, 1e-10))
    throw std::runtime_error("Node " + node.name() + " of type Div divides by " + b + ", whose value " +
                             std::to_string(val) +
                             " is zero or within 1e-10 of it: the divisor must be a non-zero "
                             "scalar");
  setCoeffsState(node, node.output(0), CoefficientsState::divide(coeffsStates.at(a), val));
}

// Folds a power with a scalar exponent. A constant base accepts any exponent, so 4 to the power
// 0.5 gives 2, while a data base needs a whole exponent of at least 0.
void OnnxGraphReader::parsePowOperator(const NodeProto& node)
{
  checkElementwiseNode(node, 2);
  const std::string a = getInputNameByIndex(node, 0);
  const std::string b = getInputNameByIndex(node, 1);
  if (isWeight(a))
    importScalar(a);
  // A base such as x + 1 is not a single term, so it is first turned into an activation layer. The
  // state is looked up again afterwards, and further down it is asserted to be a monomial.
  if (!coeffsStates.at(a).isMonomial())
    addActivationLayerIfNeeded(a);
  const double e = importScalar(b);
  const CoefficientsState& cs1 = coeffsStates.at(a);
  if (cs1.isConstant()) {
    setCoeffsState(node, node.output(0),
                   CoefficientsState::getConstant(cs1.getSource(), std::pow(cs1.readConstant(), e)));
    return;
  }
  if (!MathUtils::isEqual(e, std::trunc(e), 1e-10) || e < 0)
    throw std::runtime_error("Pow operator should have a positive integer exponent, " + std::to_string(e) + " found");
  // The exponent must fit an int, and the folded degree the supported maximum.
  const int64_t degree = cs1.getDegree();
  // The product is formed in floating point, so it cannot overflow an integer, and the INT_MAX
  // test protects the conversion to int below. A base of degree 2 raised to the power 3 is checked
  // as degree 6.
  if (e > INT_MAX || (degree > 0 && std::trunc(e) * static_cast<double>(degree) > MAX_FOLDED_DEGREE))
    throw std::runtime_error("Node " + node.name() + " of type " + node.op_type() + " raises a polynomial of degree " +
                             std::to_string(degree) + " to the power " + std::to_string(e) +
                             ", above the supported maximum degree of " + std::to_string(MAX_FOLDED_DEGREE));
  always_assert(cs1.isMonomial());
  // Raises both the coefficient and the degree: 3x^2 to the power 2 becomes 9x^4.
  setCoeffsState(node, node.output(0), CoefficientsState::pow(cs1, static_cast<int>(std::trunc(e))));
}

// Negates the coefficients, for data and scalar weights alike, without adding a node.
void OnnxGraphReader::parseNegOperator(const NodeProto& node)
{
  checkElementwiseNode(node, 1);
  const std::string a = getInputNameByIndex(node, 0);
  if (isWeight(a))
    importScalar(a);
  setCoeffsState(node, node.output(0), CoefficientsState::negate(coeffsStates.at(a)));
}

// Limited to weights, because 1 / x is not a polynomial and could not be folded for data.
void OnnxGraphReader::parseReciprocalOperator(const NodeProto& node)
{
  checkElementwiseNode(node, 1);
  const std::string a = getInputNameByIndex(node, 0);
  if (!isWeight(a))
    throw std::runtime_error("Reciprocal operator is only supported on weights, cannot apply it on data item " + a);
  // The inversion edits the output's tensor in place, not the input's.
  copyTensorToOutput(node, a).elementInverse();
}

} // namespace orvane
