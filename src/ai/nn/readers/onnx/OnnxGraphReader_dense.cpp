/*
 * Turns Gemm, MatMul, batch normalisation, Concat and Flatten into network nodes. The usual path
 * is to check the inputs and attributes, call addActivationLayerIfNeeded on data inputs, add the
 * node, fill in its settings and weights, and call finalizeNode last. When initRandomWeights is
 * set, the weight values are not taken from the file, though the sizes of the Gemm and MatMul
 * weights are still read from it. Concat of weights is the exception: it adds no node and stores a
 * computed tensor instead.
 */
#include "ai/nn/readers/onnx/OnnxGraphReader.h"

#include "ai/nn/readers/onnx/onnx.pb.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "hebase/utils/AssertError.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace orvane {

// Builds a fully connected node computing alpha * input * weights + beta * bias, where the third
// input, the bias, is optional. The input itself may not be transposed, so transA must be 0 if
// given.
void OnnxGraphReader::parseGemmOperator(const NodeProto& node)
{
  assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"alpha", "beta", "transA", "transB"});
  validateNodeAttributeIfExists(node, "transA", int64_t{0});
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  const std::shared_ptr<TcNode> res = addNode(node.output(0), FULLY_CONNECTED_NODE, {input});
  res->setName(node.name());
  auto& fc = dynamic_cast<FcNode&>(*res);
  // Set before the weights are parsed, because parseDenseNodeWeights relies on it to decide
  // whether to read a third input.
  fc.hasBias = getNumInputs(node) >= 3;
  const std::vector<int> shape = getTensorShapeByName(getInputNameByIndex(node, 1));
  if (shape.size() != 2)
    throw std::runtime_error("Dense layer weights is expected to have 2D shape, while shape is " +
                             std::to_string(shape.size()) + "D");
  const orvane_onnx::AttributeProto* transB = getNodeAttributeByNameIfExists(node, "transB");
  // The output count is the weight dimension that is not multiplied with the input. Shape {512,
  // 10} gives 10, and so does {10, 512} with transB 1.
  fc.outputSize = transB != nullptr && transB->i() == 1 ? shape[0] : shape[1];
  // The factors scale the weights and the bias: refused before anything is decoded.
  for (const char* factor : {"alpha", "beta"})
    if (const orvane_onnx::AttributeProto* attr = getNodeAttributeByNameIfExists(node, factor))
      getFiniteNumberAttribute(node, *attr);
  if (!initRandomWeights)
    parseDenseNodeWeights(node, fc);
  // Comes after the output size, the bias flag and the weights are in place.
  finalizeNode(fc);
}

// Stores the weights in slot 0 and the bias in slot 1. The node receives no alpha or beta, so both
// factors are multiplied into the values here. parseGemmOperator has already put them through its
// finite-number check.
void OnnxGraphReader::parseDenseNodeWeights(const NodeProto& node, FcNode& fc)
{
  assertNumInputs(node, 2, 3);
  const orvane_onnx::AttributeProto* transB = getNodeAttributeByNameIfExists(node, "transB");
  // With transB 1 the permutation {1, 0} swaps the two dimensions, so {10, 512} arrives as {512,
  // 10}. The outputs are then always the last dimension, in line with outputSize. An empty
  // permutation leaves the order as it is.
  DoubleTensor w =
      takeInitializerTensor(getInputNameByIndex(node, 1),
                            transB != nullptr && transB->i() == 1 ? std::vector<int>{1, 0} : std::vector<int>{});
  if (const orvane_onnx::AttributeProto* alpha = getNodeAttributeByNameIfExists(node, "alpha"))
    w.multiplyScalar(attributeNumber(*alpha));
  fc.setPlainWeight(0, std::move(w));
  if (fc.hasBias) {
    assertNumInputs(node, 3);
    DoubleTensor b = takeInitializerTensor(getInputNameByIndex(node, 2));
    if (const orvane_onnx::AttributeProto* beta = getNodeAttributeByNameIfExists(node, "beta"))
      b.multiplyScalar(attributeNumber(*beta));
    fc.setPlainWeight(1, std::move(b));
  } else {
    assertNumInputs(node, 2);
  }
}

// Chooses between two kinds of node: a binary one when both operands are data, and a unary one
// holding the weight when exactly one is. Two weights are refused, and so is a scalar weight.
void OnnxGraphReader::parseMatMulOperator(const NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string a = getInputNameByIndex(node, 0);
  const std::string b = getInputNameByIndex(node, 1);
  for (const std::string& operand : {a, b}) {
    // Both operands are prepared before the cases are told apart. The import matters later as
    // well, because the weight's shape is read straight from tensors.
    if (!isWeight(operand)) {
      addActivationLayerIfNeeded(operand);
    } else if (importTensor(operand).order() == 0) {
      throw std::runtime_error("Performing MatMul operation involving a scalar weight (" + operand +
                               ") is not supported");
    }
  }
  const bool aIsWeight = isWeight(a);
  const bool bIsWeight = isWeight(b);
  if (!aIsWeight && !bIsWeight) {
    const std::shared_ptr<TcNode> res = addNode(node.output(0), MATMUL_BINARY_NODE, {a, b});
    res->setName(node.name());
    finalizeNode(*res);
    return;
  }
  if (aIsWeight && bIsWeight)
    throw std::runtime_error("Performing MatMul operation on two non-scalar weights tensors (" + a + " and " + b +
                             ") is not supported");
  // From here on exactly one operand is a weight, so a single flag settles both roles.
  const std::string& data = aIsWeight ? b : a;
  const std::string& weight = aIsWeight ? a : b;
  const std::shared_ptr<TcNode> res = addNode(node.output(0), MATMUL_UNARY_NODE, {data});
  res->setName(node.name());
  auto& mm = dynamic_cast<MatMulUnaryNode&>(*res);
  // A matrix product depends on the order of its operands, and the node has only the data as
  // input, so the side of the weight must be recorded.
  mm.weightIsLeft = aIsWeight;
  // The shape is needed even when the values will be random, and it is read before takeTensor
  // takes the tensor.
  mm.setPlainWeightShape(0, tensors.at(weight).getShape());
  if (!initRandomWeights)
    mm.setPlainWeight(0, takeTensor(weight));
  finalizeNode(mm);
}

// Expects the data followed by scales, biases, means and variances. Only inference behaviour is
// accepted, so training_mode must be 0 if present. A momentum attribute is allowed but not read,
// since it matters only in training.
void OnnxGraphReader::parseBatchNormLayer(const NodeProto& node)
{
  assertNumInputs(node, 5);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"epsilon", "momentum", "training_mode"});
  validateNodeAttributeIfExists(node, "training_mode", int64_t{0});
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  const std::shared_ptr<TcNode> res = addNode(node.output(0), BATCH_NORM_NODE, {input});
  res->setName(node.name());
  auto& bn = dynamic_cast<BatchNormNode&>(*res);
  // The default that ONNX defines for a node without an epsilon attribute.
  bn.epsilon = 1e-05;
  if (const orvane_onnx::AttributeProto* eps = getNodeAttributeByNameIfExists(node, "epsilon")) {
    // A zero, NaN or infinite epsilon cannot keep the normalisation finite.
    const double epsilon = attributeNumber(*eps);
    if (epsilon == 0 || !std::isfinite(epsilon))
      throw std::runtime_error("Batch normalization layer epsilon attribute should contain a non-zero float value");
    bn.epsilon = epsilon;
  }
  // ONNX places the channels in dimension 1, directly after the batch.
  bn.axis = 1;
  if (!initRandomWeights)
    parseBatchNormLayerWeights(node, bn);
  finalizeNode(bn);
}

void OnnxGraphReader::parseBatchNormLayerWeights(const NodeProto& node, TcNode& bn)
{
  assertNumInputs(node, 5);
  // The order must match that of the node's inputs: names[k] belongs to input k + 1, because input
  // 0 is the data. "means", at k = 2, is therefore read from input 3.
  static const std::vector<std::string> names = {"scales", "biases", "means", "vars"};
  for (int k = 0; k < 4; ++k) {
    DoubleTensor t = takeInitializerTensor(getInputNameByIndex(node, k + 1));
    // Brings each statistic to a single dimension holding all its elements, whatever shape the
    // file gave it.
    t.reshapeLastOrder({t.size()});
    bn.setPlainWeight(bn.getWeightIndexByName(names[k]), std::move(t));
  }
}

// The first input decides the path. If it is a weight, all inputs must be weights and the result
// is computed at once, for any number of inputs from two up. Otherwise a node with exactly two
// data inputs is added.
void OnnxGraphReader::parseConcatLayer(const NodeProto& node)
{
  assertNumInputs(node, 2, -1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  const orvane_onnx::AttributeProto& axisAttr = getNodeAttributeByName(node, "axis");
  const int axis = attributeInt(axisAttr);
  const std::string first = getInputNameByIndex(node, 0);
  if (isWeight(first)) {
    // Concatenation of weights, computed while reading: every count is checked first.
    const DoubleTensor& t0 = importTensor(first);
    // Summed in 64 bits, as several tensors can together exceed the range of an int.
    int64_t count = t0.size();
    // Besides refusing a mix of weights and data, this pass imports every input, which the lookups
    // in tensors further down depend on.
    for (int i = 1; i < getNumInputs(node); ++i) {
      const std::string in = getInputNameByIndex(node, i);
      if (!isWeight(in))
        throw std::runtime_error("Performing Concat operation between a weight and a non-weight tensors (" + first +
                                 " and " + in + ") is not supported");
      count += importTensor(in).size();
    }
    const std::string& out = node.output(0);
    if (doesTensorExist(out))
      return;
    reserveComputed(node, count);
    DoubleTensor res = tensors.at(first);
    // A scalar has no dimension to join along: with order 0 the range check below refuses any
    // axis.
    const int dim = res.order() == 0 ? axis : DoubleTensor::computeDim(axis, res.order());
    if (dim < 0 || dim >= res.order())
      throw std::runtime_error("Concat axis " + std::to_string(axis) + " is out of range for tensor " + first +
                               " of shape " + res.getShapeAsString());
    // Appends in the order of the node's inputs, onto a copy that already holds the first one.
    for (int i = 1; i < getNumInputs(node); ++i)
      res.putSlice(dim, -1, tensors.at(getInputNameByIndex(node, i)));
    tensors.emplace(out, std::move(res));
    // The marks of a symbolic batch size move with their elements.
    bool marked = false;
    for (int i = 0; i < getNumInputs(node); ++i)
      marked = marked || findBatchEntries(getInputNameByIndex(node, i)) != nullptr;
    if (marked) {
      // Inputs without marks contribute zeros, so the marks end up in the same shape as the
      // result. Joining a marked {0} with an unmarked {512} gives marks {1, 0}.
      DoubleTensor marks = getBatchEntriesOrZeros(first);
      for (int i = 1; i < getNumInputs(node); ++i)
        marks.putSlice(dim, -1, getBatchEntriesOrZeros(getInputNameByIndex(node, i)));
      setBatchEntries(out, std::move(marks));
    }
    return;
  }
  // Must precede the check for two inputs: circular padding arrives as three, and would otherwise
  // be reported merely as a wrong number of inputs.
  validateNotCircularPadding(node, axis);
  assertNumInputs(node, 2);
  const std::string second = getInputNameByIndex(node, 1);
  if (isWeight(second))
    throw std::runtime_error("Performing Concat operation between a weight and a non-weight tensors (" + second +
                             " and " + first + ") is not supported");
  addActivationLayerIfNeeded(first);
  addActivationLayerIfNeeded(second);
  const std::shared_ptr<TcNode> res = addNode(node.output(0), CONCAT_NODE, {first, second});
  res->setName(node.name());
  dynamic_cast<ConcatNode&>(*res).axis = axis;
  finalizeNode(*res);
}

// Throws if the node has the pattern of circular padding, and otherwise does nothing. The axis
// serves only the message.
void OnnxGraphReader::validateNotCircularPadding(const NodeProto& node, int axis) const
{
  if (getNumInputs(node) != 3)
    return;
  // torch pads circularly by putting a slice of the end of an axis before the data and a slice of
  // its start after it.
  const std::string middle = getInputNameByIndex(node, 1);
  // Tells whether input i is produced by a Slice node that reads the middle input. An input that
  // no node produces has no entry in producerIndex and does not match.
  const auto isSliceOfMiddle = [&](int i) {
    const auto producer = producerIndex.find(node.input(i));
    if (producer == producerIndex.end())
      return false;
    const NodeProto& slice = graph.node(producer->second);
    // The slice's input is resolved to its equivalent name because middle was resolved too.
    // Otherwise an Identity in between would hide the match.
    return slice.op_type() == "Slice" && slice.input_size() > 0 && getEquivalentName(slice.input(0)) == middle;
  };
  // Both outer inputs must match. A slice on one side only is not this pattern and is left to the
  // caller's check on the number of inputs.
  if (isSliceOfMiddle(0) && isSliceOfMiddle(2))
    throw std::runtime_error(
        "Node " + node.name() + " of type Concat puts slices of " + middle + " on both sides of it along axis " +
        std::to_string(axis) +
        ", as torch exports circular padding (F.pad(..., mode=\"circular\") or Conv2d(..., "
        "padding_mode=\"circular\")): padding in mode circular is not supported, only padding with zeros is: "
        "train the network with zero padding in the layer that follows (AvgPool2d(..., padding=p) or Conv2d(..., "
        "padding=p)) instead");
}

// Supports only axis 1, which keeps the batch and merges everything after it.
void OnnxGraphReader::parseFlattenLayer(const NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  validateNodeAttributeIfExists(node, "axis", int64_t{1});
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  const NnDataShape in = getLayerOutputShape(input);
  if (in.getOrder() == 4) {
    const std::shared_ptr<TcNode> res = addNode(node.output(0), FLATTEN_NODE, {input});
    res->setName(node.name());
    finalizeNode(*res);
    return;
  }
  // A flatten node takes images; any other data becomes [batch, elements per sample] by the
  // reshape that keeps the batch, as torch's x.view(x.size(0), -1) does.
  const int elements = in.getNumElements();
  // With a fixed batch the element count includes it and must be divided by it: [8, 16, 32] has
  // 4096 elements and becomes {8, 512}. Without one, the batch size is written as 0 and the count
  // is already per sample, giving {0, 512}.
  const std::vector<int> sizes = in.getModelSpecifiedFixedBatchSize()
                                     ? std::vector<int>{in.getDimSize(0), elements / in.getDimSize(0)}
                                     : std::vector<int>{0, elements};
  const std::shared_ptr<TcNode> res = addNode(node.output(0), RESHAPE_NODE, {input});
  res->setName(node.name());
  dynamic_cast<ReshapeNode&>(*res).newShape = in.copyWithNewDimSizes(sizes);
  res->getTags().insert(TcNode::TAG_FILE_FLATTEN);
  finalizeNode(*res);
}

} // namespace orvane
