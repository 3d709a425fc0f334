#include "ai/nn/readers/onnx/OnnxGraphReader.h"

#include "ai/nn/readers/onnx/onnx.pb.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensorOperators.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

// shapeIntFromDouble returns x truncated to an int, saturated at the int range.
int shapeIntFromDouble(double x) { return static_cast<int>(std::clamp<double>(x, INT_MIN, INT_MAX)); }

} // namespace

std::vector<int> OnnxGraphReader::parseIntsFromInputOrAttributes(const NodeProto& node,
                                                                 const std::optional<std::string>& inputName,
                                                                 const std::vector<std::string>& attributeOptions,
                                                                 bool allowMissing)
{
  always_assert(!attributeOptions.empty());
  const std::string& label = attributeOptions.front();
  const auto notInteger = [&](double x) {
    return std::runtime_error("Parsing " + label + " for node " + node.name() + " encountered a value of " +
                              std::to_string(x) + " which is not an integer");
  };
  // An input named by the empty string is absent.
  if (inputName && !inputName->empty()) {
    if (findInitializer(*inputName) != nullptr)
      importTensor(*inputName);
    const auto it = tensors.find(*inputName);
    if (it != tensors.end()) {
      const DoubleTensor& t = it->second;
      if (t.order() != 1)
        throw std::runtime_error("Parsing " + label + " for node " + node.name() + " encountered a tensor of shape " +
                                 vectorToString(t.getShape(), false, true) + " while expecting 1D tensor of integers");
      std::vector<int> res;
      res.reserve(t.size());
      for (int i = 0; i < t.size(); ++i) {
        const double x = t.at(i);
        if (std::round(x) != x)
          throw notInteger(x);
        res.push_back(shapeIntFromDouble(x));
      }
      return res;
    }
    if (doesCoeffsStateExist(*inputName)) {
      always_assert(isConstantCoeffsState(*inputName));
      const double x = coeffsStates.at(*inputName).readConstant();
      if (std::round(x) != x)
        throw notInteger(x);
      return {shapeIntFromDouble(x)};
    }
  }
  for (const std::string& attr : attributeOptions)
    if (const orvane_onnx::AttributeProto* a = getNodeAttributeByNameIfExists(node, attr))
      return attributeIntsToVector(*a);
  if (allowMissing)
    return {};
  throw std::runtime_error("Parsing " + label + " for node " + node.name() +
                           " failed: could not detect the desired element either as a separate input or as an "
                           "attribute of the node");
}

void OnnxGraphReader::replaceMinusOneInShape(std::vector<int>& shape, const std::string& dataItem) const
{
  int64_t known = 1;
  int minusOne = -1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] > 0) {
      known = std::min<int64_t>(known * shape[i], int64_t{1} << 40);
    } else if (shape[i] == -1 && minusOne < 0) {
      minusOne = static_cast<int>(i);
    } else {
      throw std::runtime_error("Cannot reshape into shape " + vectorToString(shape, false, true) +
                               ", shape must include positive values only, with the exception of an optional single "
                               "-1 value");
    }
  }
  if (minusOne < 0)
    return;
  int64_t slots = 1;
  for (int d : getDimSizesWithInputBatch(dataItem))
    slots *= d;
  if (slots % known != 0 || slots / known > INT_MAX)
    throw std::runtime_error("Cannot reshape into shape " + vectorToString(shape, false, true) +
                             ". The new shape defines " + std::to_string(known) +
                             " slots and a \"-1\" value, while the original shape has " + std::to_string(slots) +
                             " slots. No integer value can replace the \"-1\" value such that the new shape has the "
                             "same number of slots.");
  shape[minusOne] = static_cast<int>(slots / known);
}

void OnnxGraphReader::parseReshapeOperator(const NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"shape", "allowzero"});
  validateNodeAttributeIfExists(node, "allowzero", int64_t{0});
  std::vector<int> target =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"shape"}, false);
  if (target.empty())
    throw std::runtime_error("Reshape layer shape should not be empty");
  const std::string input = getInputNameByIndex(node, 0);
  if (!isWeight(input)) {
    addActivationLayerIfNeeded(input);
    replaceMinusOneInShape(target, input);
    if (!modelSpecifiedFixedBatchSize) {
      if (target[0] != inputBatchSize)
        throw std::runtime_error("Cannot reshape into shape " + vectorToString(target, false, true) +
                                 ". The shape has batch size of " + std::to_string(target[0]) +
                                 " while the batch size of the model input is " + std::to_string(inputBatchSize) +
                                 ". The batch size must not be manipulated");
      target[0] = 0;
    }
    const std::shared_ptr<TcNode> res = addNode(node.output(0), RESHAPE_NODE, {input});
    res->setName(node.name());
    auto& reshape = dynamic_cast<ReshapeNode&>(*res);
    reshape.newShape = NnDataShape(target, false, modelSpecifiedFixedBatchSize);
    finalizeNode(reshape);
    return;
  }
  DoubleTensor& t = copyTensorToOutput(node, input);
  int64_t count = 1;
  for (int d : target)
    count = d > 0 ? std::min<int64_t>(count * d, int64_t{1} << 40) : -1;
  if (count != t.size())
    throw std::runtime_error("Cannot reshape tensor " + input + " of shape " + t.getShapeAsString() + " into shape " +
                             vectorToString(target, false, true));
  t.reshapeLastOrder(target);
}

void OnnxGraphReader::parseSqueezeOperator(const NodeProto& node) { parseSqueezeOrUnsqueeze(node, true); }

void OnnxGraphReader::parseUnsqueezeOperator(const NodeProto& node) { parseSqueezeOrUnsqueeze(node, false); }

void OnnxGraphReader::parseSqueezeOrUnsqueeze(const NodeProto& node, bool squeeze)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes"});
  const std::vector<int> axes =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  if (!squeeze && axes.empty())
    throw std::runtime_error("Unsqueeze layer axes should not be empty");
  const std::string input = getInputNameByIndex(node, 0);
  if (!isWeight(input)) {
    addActivationLayerIfNeeded(input);
    const std::shared_ptr<TcNode> res = addNode(node.output(0), squeeze ? SQUEEZE_NODE : UNSQUEEZE_NODE, {input});
    res->setName(node.name());
    if (squeeze)
      dynamic_cast<SqueezeNode&>(*res).axes = axes;
    else
      dynamic_cast<UnsqueezeNode&>(*res).axes = axes;
    finalizeNode(*res);
    return;
  }
  DoubleTensor& t = copyTensorToOutput(node, input);
  if (squeeze)
    DoubleTensorOperators::squeeze(t, axes);
  else
    DoubleTensorOperators::unsqueeze(t, axes);
}

void OnnxGraphReader::parseTransposeOperator(const NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"perm"});
  const std::vector<int> perm = attributeIntsToVector(getNodeAttributeByName(node, "perm"));
  if (perm.empty())
    throw std::runtime_error("Transpose layer perm should not be empty");
  const std::string input = getInputNameByIndex(node, 0);
  if (!isWeight(input)) {
    addActivationLayerIfNeeded(input);
    const std::shared_ptr<TcNode> res = addNode(node.output(0), TRANSPOSE_NODE, {input});
    res->setName(node.name());
    dynamic_cast<TransposeNode&>(*res).perm = perm;
    finalizeNode(*res);
    return;
  }
  DoubleTensor& t = copyTensorToOutput(node, input);
  std::vector<int> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < static_cast<int>(sorted.size()); ++i)
    if (sorted[i] != i || static_cast<int>(sorted.size()) != t.order())
      throw std::runtime_error("Transpose layer perm " + vectorToString(perm, false, true) +
                               " is not a permutation of the dimensions of tensor " + input + " of shape " +
                               t.getShapeAsString());
  t.reorderDims(perm);
}

// The assertions below keep the text of their conditions, which compare sizes with the order.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
void OnnxGraphReader::parseSliceOperator(const NodeProto& node)
{
  assertNumInputs(node, 1, 5);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes", "ends", "starts"});
  const std::vector<int> starts =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"starts"}, false);
  const std::vector<int> ends =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 2), {"ends"}, false);
  std::vector<int> axes = parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 3), {"axes"}, true);
  const std::vector<int> steps =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 4), {"steps"}, true);

  const std::string input = getInputNameByIndex(node, 0);
  const bool data = !isWeight(input);
  std::vector<int> dims;
  if (data) {
    addActivationLayerIfNeeded(input);
    dims = getLayerOutputShape(input).getDimSizes();
    if (!modelSpecifiedFixedBatchSize) {
      const int batchSize = inputBatchSize;
      always_assert(batchSize > 0);
      dims.at(0) = batchSize;
    }
  } else {
    dims = importTensor(input).getShape();
  }
  const int order = static_cast<int>(dims.size());
  always_assert(order > 0);
  always_assert(starts.size() == ends.size());
  always_assert(!starts.empty());
  always_assert(starts.size() <= order);
  if (axes.empty()) {
    always_assert(starts.size() == order);
    for (int i = 0; i < order; ++i)
      axes.push_back(i);
  } else {
    always_assert(axes.size() == starts.size());
  }
  if (!steps.empty()) {
    always_assert(steps.size() == starts.size());
    for (int step : steps)
      if (step != 1)
        throw std::runtime_error("Slice operator is currently supported only with steps equal 1, " +
                                 std::to_string(step) + " received");
  }

  std::vector<int> sliceStarts;
  std::vector<int> sliceEnds;
  std::vector<int> sliceAxes;
  // Each axis may be named once: a second range on an axis would replace the first.
  std::vector<bool> axisSeen(order, false);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    int axis = axes[k] < 0 ? axes[k] + order : axes[k];
    always_assert(axis >= 0);
    always_assert(axis < order);
    if (axisSeen[axis])
      throw std::runtime_error("Node " + node.name() + " includes an attribute \"axes\" of " +
                               vectorToString(axes, false, true) + ", which names the axis " + std::to_string(axis) +
                               " more than once");
    axisSeen[axis] = true;
    const int dimSize = dims[axis];
    const int64_t start = starts[k] < 0 ? int64_t{starts[k]} + dimSize : starts[k];
    always_assert(start >= 0);
    always_assert(start < dimSize);
    const int64_t rawEnd = ends[k] < 0 ? int64_t{ends[k]} + dimSize : ends[k];
    const int64_t end = std::min<int64_t>(rawEnd, dimSize);
    always_assert(start < end);
    if (start == 0 && rawEnd >= dimSize)
      continue;
    if (data && axis == 0 && !modelSpecifiedFixedBatchSize)
      throw std::runtime_error(
          "Cannot slice along a batch dimension (0) unless a model-specified fixed batch size is effective.");
    sliceStarts.push_back(static_cast<int>(start));
    sliceEnds.push_back(static_cast<int>(end));
    sliceAxes.push_back(axis);
  }

  const std::string& output = node.output(0);
  if (!data) {
    if (doesTensorExist(output))
      return;
    if (sliceStarts.empty()) {
      copyTensorToOutput(node, input);
      return;
    }
    int64_t count = 1;
    std::vector<int> outDims = dims;
    for (std::size_t k = 0; k < sliceAxes.size(); ++k)
      outDims[sliceAxes[k]] = sliceEnds[k] - sliceStarts[k];
    for (int d : outDims)
      count *= d;
    reserveComputed(node, count);
    tensors.emplace(output, tensors.at(input).getMultiDimSlice(sliceStarts, sliceEnds, sliceAxes));
    return;
  }
  if (sliceStarts.empty()) {
    addEquivalence(output, input);
    return;
  }
  const std::shared_ptr<TcNode> res = addNode(output, SLICE_NODE, {input});
  res->setName(node.name());
  auto& slice = dynamic_cast<SliceNode&>(*res);
  slice.starts = sliceStarts;
  slice.ends = sliceEnds;
  slice.axes = sliceAxes;
  finalizeNode(slice);
}
#pragma GCC diagnostic pop

} // namespace orvane
