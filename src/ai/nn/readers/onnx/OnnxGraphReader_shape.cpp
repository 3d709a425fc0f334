/*
 * Reads the operators that rearrange or cut a tensor: Reshape, Squeeze, Unsqueeze, Transpose and
 * Slice. Each has two paths: data computed from the NN input gets a circuit node, while a weight
 * is transformed at once into a tensor stored under the output's name. The batch dimension of data
 * must survive, and its size may be fixed by the model, given by inputBatchSize, or symbolic.
 * Weights that hold shapes may contain the symbolic batch size; marks kept beside the tensor tell
 * which elements stand for it, and a Reshape of data reads them to find the batch.
 */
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

// Reads a list of integers that, depending on the opset, is an input or an attribute. A usable
// input wins over the attributes, and these are tried in the order given; the first option also
// serves as the label in errors. If nothing is found, allowMissing decides between an empty list
// and an error.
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
    // Only initializers are decoded on demand; a tensor computed by an earlier node is already in
    // tensors.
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
        // NaN fails this comparison too and is refused.
        if (std::round(x) != x)
          throw notInteger(x);
        // Saturation keeps "to the end" markers usable: a slice end of 9223372036854775807 becomes
        // 2147483647, still beyond the size of the axis.
        res.push_back(shapeIntFromDouble(x));
      }
      return res;
    }
    // No tensor is stored, but the item may still be a constant known through its state alone; it
    // is read as a list of one element.
    if (doesCoeffsStateExist(*inputName)) {
      if (!isConstantCoeffsState(*inputName))
        throw std::runtime_error("Parsing " + label + " for node " + node.name() + " encountered " + *inputName +
                                 ", which depends on the NN input, while expecting a constant list of integers");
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

// Replaces a single -1 with the size that keeps the number of slots. Sizes must otherwise be
// positive, so a 0 is refused. Without a -1 the shape is left as it is and the totals are not
// compared here.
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
  // The batch counts as a dimension here, which is why this needs a numeric batch size;
  // resolveSymbolicBatchShape handles the other case.
  int64_t slots = 1;
  for (int d : getDimSizesWithInputBatch(dataItem))
    slots *= d;
  if (slots % known != 0 || slots / known > INT_MAX)
    throw std::runtime_error("Cannot reshape into shape " + vectorToString(shape, false, true) +
                             ". The new shape defines " + std::to_string(known) +
                             " slots and a \"-1\" value, while the original shape has " + std::to_string(slots) +
                             " slots. No integer value can replace the \"-1\" value such that the new shape has the "
                             "same number of slots.");
  // For data of shape [8, 3, 4] and target [8, -1], 96 slots / 8 = 12 gives [8, 12].
  shape[minusOne] = static_cast<int>(slots / known);
}

// Resolves a target when the batch size has no number. Dimension 0 must be the batch, and the
// remaining dimensions are matched against the slots of one sample. On return shape[0] is 0 and
// the others are positive. The shape must not be empty, and marks, when given, must have one
// element per dimension.
void OnnxGraphReader::resolveSymbolicBatchShape(const NodeProto& node, std::vector<int>& shape,
                                                const DoubleTensor* marks, const std::string& dataItem) const
{
  // A nonzero mark says that the element is the batch size, whatever number the shape holds at
  // that place.
  const auto marked = [&](std::size_t i) { return marks != nullptr && marks->at(static_cast<int>(i)) != 0; };
  // shown prints the shape with "batch" for the symbolic batch size.
  const auto shown = [&] {
    std::string res = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
      res += (i > 0 ? "," : "") + (marked(i) ? std::string("batch") : std::to_string(shape[i]));
    return res + "]";
  };
  // The batch may not move to another dimension, so a mark beyond dimension 0 is an error.
  for (std::size_t i = 1; i < shape.size(); ++i)
    if (marked(i))
      throw std::runtime_error("Cannot reshape into shape " + shown() + " in node " + node.name() +
                               ": the batch size of the model input must stay dimension 0. The batch size must not "
                               "be manipulated");
  // Dimension 0 keeps the batch: the symbolic batch size itself, or a -1 that the rest leaves to it.
  const bool batchGiven = marked(0);
  // For samples of 12 slots, [batch, -1] and [-1, 12] both pass. [1, 12] does not: its 1 is a
  // plain number, which would fix the batch.
  if (!batchGiven && shape[0] != -1)
    throw std::runtime_error(
        "Cannot reshape into shape " + shown() + ". The shape has batch size of " + std::to_string(shape[0]) +
        " while the batch size of the model input is symbolic. The batch size must not be manipulated. torch writes "
        "the batch size of its example input into such a shape when dynamic_axes names an input that the export "
        "does not create: export with input_names matching the keys of dynamic_axes (input_names=[\"input\"], "
        "dynamic_axes={\"input\": {0: \"batch\"}}), or without dynamic_axes for a fixed batch");
  int64_t known = 1;
  int minusOne = -1;
  // A further -1 is accepted only if dimension 0 is marked as the batch. When dimension 0 is
  // itself -1, a second one would leave two unknowns for a single equation.
  for (std::size_t i = 1; i < shape.size(); ++i) {
    if (shape[i] > 0)
      known = std::min<int64_t>(known * shape[i], int64_t{1} << 40);
    else if (shape[i] == -1 && batchGiven && minusOne < 0)
      minusOne = static_cast<int>(i);
    else
      throw std::runtime_error("Cannot reshape into shape " + shown() +
                               ", shape must include positive values only, with the exception of an optional single "
                               "-1 value");
  }
  // Dimension 0 is left out of the product, so both sides count slots per sample.
  const std::vector<int> dims = getLayerOutputShape(dataItem).getDimSizes();
  int64_t slots = 1;
  for (std::size_t i = 1; i < dims.size(); ++i)
    slots *= dims[i];
  if (minusOne >= 0) {
    if (slots % known != 0 || slots / known > INT_MAX)
      throw std::runtime_error("Cannot reshape into shape " + shown() + ". The new shape defines " +
                               std::to_string(known) +
                               " slots per sample and a \"-1\" value, while a sample of the "
                               "original shape has " +
                               std::to_string(slots) +
                               " slots. No integer value can replace the \"-1\" value such that the new shape has the "
                               "same number of slots.");
    // A sample of shape [3, 4] and the target [batch, -1] give 12 / 1 = 12.
    shape[minusOne] = static_cast<int>(slots / known);
  } else if (known != slots) {
    throw std::runtime_error("Cannot reshape into shape " + shown() + ". The new shape defines " +
                             std::to_string(known) + " slots per sample while a sample of the original shape has " +
                             std::to_string(slots) + " slots. The batch size must not be manipulated");
  }
  // The batch size is not part of the new shape, so its place holds 0, just as
  // parseReshapeOperator writes it for a numeric batch.
  shape[0] = 0;
}

// Reshapes data through a circuit node and weights directly. The target shape is settled first,
// because both paths need it.
void OnnxGraphReader::parseReshapeOperator(const NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"shape", "allowzero"});
  // Only the default is accepted. A 0 in the target is not expanded to the input's size; the
  // checks below refuse it.
  validateNodeAttributeIfExists(node, "allowzero", int64_t{0});
  const std::optional<std::string> targetItem = getInputNameByIndexIfExists(node, 1);
  std::vector<int> target = parseIntsFromInputOrAttributes(node, targetItem, {"shape"}, false);
  if (target.empty())
    throw std::runtime_error("Reshape layer shape should not be empty");
  // The elements of the target that stand for a batch size the file leaves symbolic.
  const DoubleTensor* targetMarks = targetItem && !targetItem->empty() ? findBatchEntries(*targetItem) : nullptr;
  const std::string input = getInputNameByIndex(node, 0);
  if (!isWeight(input)) {
    // Must precede the shape checks, which read the output shape of the input's node.
    addActivationLayerIfNeeded(input);
    if (isSymbolicBatch()) {
      resolveSymbolicBatchShape(node, target, targetMarks, input);
    } else {
      replaceMinusOneInShape(target, input);
    }
    if (!modelSpecifiedFixedBatchSize && !isSymbolicBatch()) {
      // With inputBatchSize 8 and data of shape [8, 3, 4], the target [8, 12] passes and becomes
      // [0, 12]. [4, 24] has the same 96 slots but is refused, because it would mix samples.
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
  // A weight needs a concrete shape right away, and a symbolic batch size has no number to offer.
  if (targetMarks != nullptr)
    throw std::runtime_error("Node " + node.name() + " of type Reshape reshapes the weight " + input +
                             " into a shape that holds the batch size of the NN input, which the file leaves "
                             "symbolic: export the model with a fixed batch size");
  DoubleTensor& t = copyTensorToOutput(node, input);
  int64_t count = 1;
  // A size of 0 or -1 turns the count negative, and it stays so: [2, -1, 3] runs through 2, -1 and
  // -3. It then cannot equal the tensor's size, so a weight's target must consist of positive
  // sizes.
  for (int d : target)
    count = d > 0 ? std::min<int64_t>(count * d, int64_t{1} << 40) : -1;
  if (count != t.size())
    throw std::runtime_error("Cannot reshape tensor " + input + " of shape " + t.getShapeAsString() + " into shape " +
                             vectorToString(target, false, true));
  t.reshapeLastOrder(target);
  // Reshaping keeps the order of the elements, so giving the marks the same shape keeps each one
  // at its element.
  if (const DoubleTensor* marks = findBatchEntries(input)) {
    DoubleTensor reshaped = *marks;
    reshaped.reshapeLastOrder(target);
    setBatchEntries(node.output(0), std::move(reshaped));
  }
}

void OnnxGraphReader::parseSqueezeOperator(const NodeProto& node) { parseSqueezeOrUnsqueeze(node, true); }

void OnnxGraphReader::parseUnsqueezeOperator(const NodeProto& node) { parseSqueezeOrUnsqueeze(node, false); }

// Both operators read their axes alike and differ only in the node type or tensor operation, which
// the squeeze flag selects.
void OnnxGraphReader::parseSqueezeOrUnsqueeze(const NodeProto& node, bool squeeze)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes"});
  const std::vector<int> axes =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  // An empty list is an error for Unsqueeze, which would have nothing to insert, while Squeeze
  // passes it on.
  if (!squeeze && axes.empty())
    throw std::runtime_error("Unsqueeze layer axes should not be empty");
  const std::string input = getInputNameByIndex(node, 0);
  if (!isWeight(input)) {
    addActivationLayerIfNeeded(input);
    const std::shared_ptr<TcNode> res = addNode(node.output(0), squeeze ? SQUEEZE_NODE : UNSQUEEZE_NODE, {input});
    res->setName(node.name());
    // The axes are handed over as the file gives them; finalizeNode then has the node validate
    // itself.
    if (squeeze)
      dynamic_cast<SqueezeNode&>(*res).axes = axes;
    else
      dynamic_cast<UnsqueezeNode&>(*res).axes = axes;
    finalizeNode(*res);
    return;
  }
  // The output gets its own copy, so the input stays intact for other readers.
  DoubleTensor& t = copyTensorToOutput(node, input);
  if (squeeze)
    DoubleTensorOperators::squeeze(t, axes);
  else
    DoubleTensorOperators::unsqueeze(t, axes);
  // The marks go through the same operation as the values, so that an index still means the same
  // element in both.
  if (const DoubleTensor* marks = findBatchEntries(input)) {
    DoubleTensor moved = *marks;
    if (squeeze)
      DoubleTensorOperators::squeeze(moved, axes);
    else
      DoubleTensorOperators::unsqueeze(moved, axes);
    setBatchEntries(node.output(0), std::move(moved));
  }
}

// Permutes the dimensions of data through a circuit node, or those of a weight directly. "perm"
// must be given.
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
  // A list is a permutation exactly if sorting it gives 0, 1, 2 and so on: [0, 2, 1] passes, while
  // [0, 0, 2] fails at index 1. A copy is sorted because the original order is still needed below.
  // Its length must also equal the tensor's rank, and the check has to come before reorderDims
  // uses the list.
  std::vector<int> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < static_cast<int>(sorted.size()); ++i)
    if (sorted[i] != i || static_cast<int>(sorted.size()) != t.order())
      throw std::runtime_error("Transpose layer perm " + vectorToString(perm, false, true) +
                               " is not a permutation of the dimensions of tensor " + input + " of shape " +
                               t.getShapeAsString());
  t.reorderDims(perm);
}

// Normalizes the ranges to non-negative starts, ends and axes, drops those that keep a whole axis,
// and then slices a weight directly or adds a node for data. If no range is left, the output is
// simply the input.
void OnnxGraphReader::parseSliceOperator(const NodeProto& node)
{
  assertNumInputs(node, 1, 5);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes", "ends", "starts"});
  // Inputs 1 to 4 are starts, ends, axes and steps, in the order ONNX defines; axes and steps may
  // be missing.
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
    // A symbolic batch size has no value: only a range that keeps the whole axis passes over it.
    if (!modelSpecifiedFixedBatchSize)
      dims.at(0) = isSymbolicBatch() ? INT_MAX : inputBatchSize;
  } else {
    dims = importTensor(input).getShape();
  }
  const int order = static_cast<int>(dims.size());
  const std::string prefix = "Node " + node.name() + " of type Slice";
  if (order == 0)
    throw std::runtime_error(prefix + " slices " + input + ", a scalar: it takes a tensor of one dimension or more");
  const auto count = [](std::size_t n) { return static_cast<int>(n); };
  // Without axes the entries apply to dimensions 0, 1, 2 and so on, and one is required for each
  // dimension. With axes, a subset of the dimensions is enough.
  if (starts.empty() || starts.size() != ends.size() || count(starts.size()) > order ||
      (!axes.empty() && axes.size() != starts.size()) || (axes.empty() && count(starts.size()) != order) ||
      (!steps.empty() && steps.size() != starts.size()))
    throw std::runtime_error(prefix + " lists " + std::to_string(starts.size()) + " starts, " +
                             std::to_string(ends.size()) + " ends, " + std::to_string(axes.size()) + " axes and " +
                             std::to_string(steps.size()) + " steps for " + input + " of rank " +
                             std::to_string(order) +
                             ": starts and ends need one entry per sliced axis, as do axes and "
                             "steps when given (one per dimension without axes)");
  if (axes.empty())
    for (int i = 0; i < order; ++i)
      axes.push_back(i);
  for (int step : steps)
    if (step != 1)
      throw std::runtime_error("Slice operator is currently supported only with steps equal 1, " +
                               std::to_string(step) + " received");

  // Three parallel lists, with one entry per axis that is really cut.
  std::vector<int> sliceStarts;
  std::vector<int> sliceEnds;
  std::vector<int> sliceAxes;
  // Each axis may be named once: a second range on an axis would replace the first.
  std::vector<bool> axisSeen(order, false);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // Negative axes count from the end: -1 on a tensor of rank 4 is axis 3.
    const int axis = axes[k] < 0 ? axes[k] + order : axes[k];
    if (axis < 0 || axis >= order)
      throw std::runtime_error(prefix + " names the axis " + std::to_string(axes[k]) + ", outside the rank " +
                               std::to_string(order) + " of " + input);
    if (axisSeen[axis])
      throw std::runtime_error("Node " + node.name() + " includes an attribute \"axes\" of " +
                               vectorToString(axes, false, true) + ", which names the axis " + std::to_string(axis) +
                               " more than once");
    axisSeen[axis] = true;
    const int dimSize = dims[axis];
    // Negative positions count from the end of the axis. With size 10, start -3 and end 2147483647
    // become 7 and 10.
    const int64_t start = starts[k] < 0 ? int64_t{starts[k]} + dimSize : starts[k];
    const int64_t rawEnd = ends[k] < 0 ? int64_t{ends[k]} + dimSize : ends[k];
    const int64_t end = std::min<int64_t>(rawEnd, dimSize);
    const bool batchAxis = data && axis == 0 && !modelSpecifiedFixedBatchSize;
    // A range covering the whole axis changes nothing. On a symbolic batch, whose size stands in
    // as INT_MAX, the range from 0 to 2147483647 passes here, while 0 to 4 goes on to the error
    // below.
    if (start == 0 && rawEnd >= dimSize)
      continue;
    if (batchAxis)
      throw std::runtime_error(
          "Cannot slice along a batch dimension (0) unless a model-specified fixed batch size is effective.");
    // Ranges that are empty or start outside the axis are refused, not clamped: start -20 on an
    // axis of size 10 gives -10 and fails.
    if (start < 0 || start >= dimSize || start >= end)
      throw std::runtime_error(prefix + " selects the range [" + std::to_string(starts[k]) + "," +
                               std::to_string(ends[k]) + ") of axis " + std::to_string(axis) + " of " + input +
                               ", whose size is " + std::to_string(dimSize) +
                               ": the range must hold at least one element of the axis");
    sliceStarts.push_back(static_cast<int>(start));
    sliceEnds.push_back(static_cast<int>(end));
    sliceAxes.push_back(axis);
  }

  const std::string& output = node.output(0);
  if (!data) {
    // The output already has its tensor; computing it again would charge the element budget twice.
    if (doesTensorExist(output))
      return;
    const DoubleTensor* marks = findBatchEntries(input);
    // Nothing is cut, so the values and their marks are passed on as they are.
    if (sliceStarts.empty()) {
      copyTensorToOutput(node, input);
      if (marks != nullptr)
        setBatchEntries(output, *marks);
      return;
    }
    int64_t count = 1;
    std::vector<int> outDims = dims;
    // Only sliced axes change size: [4, 10] cut to [7, 10) on axis 1 gives [4, 3], or 12 elements
    // to reserve.
    for (std::size_t k = 0; k < sliceAxes.size(); ++k)
      outDims[sliceAxes[k]] = sliceEnds[k] - sliceStarts[k];
    for (int d : outDims)
      count *= d;
    // The reservation comes before the slice is computed, so an oversized result is refused before
    // it takes memory.
    reserveComputed(node, count);
    tensors.emplace(output, tensors.at(input).getMultiDimSlice(sliceStarts, sliceEnds, sliceAxes));
    // Cutting the marks the same way may leave none: [batch, 3, 4] sliced to its last two elements
    // has no batch entry, and setBatchEntries then stores nothing.
    if (marks != nullptr)
      setBatchEntries(output, marks->getMultiDimSlice(sliceStarts, sliceEnds, sliceAxes));
    return;
  }
  // Data that keeps its full extent needs no slice node; the output is tied to the input instead.
  if (sliceStarts.empty()) {
    addEquivalence(output, input);
    return;
  }
  const std::shared_ptr<TcNode> res = addNode(output, SLICE_NODE, {input});
  res->setName(node.name());
  auto& slice = dynamic_cast<SliceNode&>(*res);
  // The node receives the normalized lists, not the ones from the file, so it sees no negative
  // positions and no ends beyond the axis.
  slice.starts = sliceStarts;
  slice.ends = sliceEnds;
  slice.axes = sliceAxes;
  finalizeNode(slice);
}

} // namespace orvane
