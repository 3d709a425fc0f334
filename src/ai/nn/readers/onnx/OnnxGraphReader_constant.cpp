/*
 * Handles ONNX nodes whose result can be worked out while the file is read, so that none of them
 * adds a network node of its own here. Identity, and Cast on a data item, only make the output
 * name equivalent to the input name. The others store a computed tensor in tensors under the
 * output name, from where later nodes read it as a weight. Most follow one order: validate, return
 * if the output already exists, reserve the element count, then compute and store. Shape can also
 * mark the element that stands for a symbolic batch size, and Cast and Gather carry those marks
 * along with the values.
 */
#include "ai/nn/readers/onnx/OnnxGraphReader.h"

#include "ai/nn/readers/onnx/OnnxTensorDecoder.h"
#include "ai/nn/readers/onnx/onnx.pb.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensorOperators.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

// constantRefuseEmpty refuses a tensor with a dimension of size 0 as an input of node: it holds no
// value to gather and no shape a network could use.
void constantRefuseEmpty(const orvane_onnx::NodeProto& node, const std::string& item, const DoubleTensor& t)
{
  const std::vector<int> shape = t.getShape();
  // A scalar has an empty shape, so nothing is found and it passes.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end())
    throw std::runtime_error("Node " + node.name() + " of type " + node.op_type() + " reads tensor " + item +
                             " of shape " + vectorToString(shape, false, true) + ", which has a dimension of size 0");
}

} // namespace

// Works for weights and data items alike, since no value is touched: later lookups of the output
// name resolve to the input.
void OnnxGraphReader::parseIdentityOperator(const NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  addEquivalence(node.output(0), getInputNameByIndex(node, 0));
}

// A weight is converted value by value into a new output tensor. A data item has no values yet, so
// its cast can only be an alias of the input.
void OnnxGraphReader::parseCastOperator(const NodeProto& node)
{
  using T = orvane_onnx::TensorProto;
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"to"});
  const int64_t to = getNodeAttributeByName(node, "to").i();
  const std::string input = getInputNameByIndex(node, 0);
  // Only the two floating-point targets may be ignored for data. A cast to an integer or bool
  // would change the values at run time, which an alias cannot express.
  if (!isWeight(input)) {
    if (to != T::FLOAT && to != T::DOUBLE)
      throw std::runtime_error("Orvane only supports Cast operator on a non-weight with \"to\" attribute that "
                               "specifies casting into onnx.TensorProto.FLOAT (" +
                               std::to_string(T::FLOAT) + ") or onnx.TensorProto.DOUBLE (" + std::to_string(T::DOUBLE) +
                               "), a value of " + std::to_string(to) + " given");
    addEquivalence(node.output(0), input);
    return;
  }
  // The switch below edits t in place, so it has to work on the output's tensor and not on the
  // input's, which other nodes may still read.
  DoubleTensor& t = copyTensorToOutput(node, input);
  // A cast keeps the position of each element, so the marks of the input fit the output unchanged.
  // Without this step, a Shape followed by a Cast would lose track of which element is the
  // symbolic batch size.
  if (const DoubleTensor* marks = findBatchEntries(input))
    setBatchEntries(node.output(0), *marks);
  switch (to) {
  // The tensor already holds floating-point values, so there is nothing to convert.
  case T::FLOAT:
  case T::DOUBLE: break;
  // Integer targets share one conversion: neither the width nor the signedness of the type plays a
  // part in it.
  case T::UINT8:
  case T::INT8:
  case T::UINT16:
  case T::INT16:
  case T::INT32:
  case T::INT64:
  case T::UINT32:
  case T::UINT64: t.castToInt(); break;
  case T::BOOL: t.castToBool(); break;
  default:
    throw std::runtime_error("Cast operator \"to\" attribute encountered data type " + std::to_string(to) +
                             " that is not supported. Expecting one of the following types: onnx.TensorProto.FLOAT (" +
                             std::to_string(T::FLOAT) + "), TensorProto.DOUBLE (" + std::to_string(T::DOUBLE) +
                             "), TensorProto.BOOL (" + std::to_string(T::BOOL) + "), TensorProto.UINT8 (" +
                             std::to_string(T::UINT8) + "), TensorProto.INT8 (" + std::to_string(T::INT8) +
                             "), TensorProto.UINT16 (" + std::to_string(T::UINT16) + "), TensorProto.INT16 (" +
                             std::to_string(T::INT16) + "), TensorProto.UINT32 (" + std::to_string(T::UINT32) +
                             "), TensorProto.INT32 (" + std::to_string(T::INT32) + "), TensorProto.UINT64 (" +
                             std::to_string(T::UINT64) + "), TensorProto.INT64 (" + std::to_string(T::INT64) + ")");
  }
}

// Decodes the tensor held in the "value" attribute and stores it under the output name. Other ways
// of giving a constant are refused by the attribute check.
void OnnxGraphReader::parseConstantOperator(const NodeProto& node)
{
  assertNumInputs(node, 0);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"value"});
  const orvane_onnx::TensorProto& value = getNodeAttributeByName(node, "value").t();
  const std::string& output = node.output(0);
  // A tensor already stored under this name is kept, and the content is not decoded a second time.
  if (doesTensorExist(output))
    return;
  // The dimensions are checked and their element count is reserved before the content is decoded,
  // so an oversized tensor is refused before memory is spent on it. Dimensions {2, 3} count as 6
  // elements.
  const std::vector<int> dims = OnnxTensorDecoder::getCheckedDims(value, output);
  reserveComputed(node,
                  OnnxTensorDecoder::getCheckedCount(std::vector<int64_t>(dims.begin(), dims.end()), "Tensor", output));
  DoubleTensor t;
  parseTensorContent(value, t, output);
  // Stored only once decoding has succeeded: if parseTensorContent throws, no half-filled tensor
  // stays behind under this name.
  tensors.emplace(output, std::move(t));
}

// Produces a one-dimensional tensor with the dimension sizes of the input from start up to, but
// not including, end. For a data item of shape [batch, 3, 224, 224] with start 1 and end -1, end
// becomes 3 and the result is {3, 224}.
void OnnxGraphReader::parseShapeOperator(const NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"start", "end"});
  const std::string input = getInputNameByIndex(node, 0);
  std::vector<int> sizes;
  // A batch size the file leaves symbolic has no value: its element holds 0 and is marked.
  bool symbolicBatch = false;
  // A weight carries its shape itself. For a data item the shape comes from the layer that outputs
  // it, so that layer has to exist before it is asked.
  if (isWeight(input)) {
    const DoubleTensor& t = importTensor(input);
    constantRefuseEmpty(node, input, t);
    sizes = t.getShape();
  } else {
    addActivationLayerIfNeeded(input);
    symbolicBatch = isSymbolicBatch();
    sizes = symbolicBatch ? getLayerOutputShape(input).getDimSizes() : getDimSizesWithInputBatch(input);
  }
  const int order = static_cast<int>(sizes.size());
  int start = 0;
  int end = order;
  // With neither attribute present, the defaults 0 and order select the whole shape.
  setNodeAttributeByNameWithDefault(start, node, "start", 0);
  setNodeAttributeByNameWithDefault(end, node, "end", order);
  // start and end count from the end when negative: start in [-order, order), end in [-order, order].
  const auto outside = [&](const std::string& name, int value, int last) {
    return std::runtime_error("Node " + node.name() + " of type Shape includes an attribute \"" + name + "\" of " +
                              std::to_string(value) + ", outside the rank " + std::to_string(order) + " of " + input +
                              ": it must lie in [" + std::to_string(-order) + "," + std::to_string(last) + "]");
  };
  // The max lets a scalar, whose order is 0, keep the default start of 0, which would otherwise
  // count as out of range.
  if (start < -order || start >= std::max(order, 1))
    throw outside("start", start, order - 1);
  if (end < -order || end > order)
    throw outside("end", end, order);
  // Shifted only after the range checks, so both values now lie in [0, order] and are valid
  // offsets into sizes.
  if (start < 0)
    start += order;
  if (end < 0)
    end += order;
  // A scalar is exempt: its start and end are both 0 and the result has no elements.
  if (order > 0 && start >= end)
    throw std::runtime_error("Node " + node.name() + " of type Shape selects no dimension of " + input + ": start " +
                             std::to_string(start) + " is not below end " + std::to_string(end));
  const std::string& output = node.output(0);
  if (doesTensorExist(output))
    return;
  const std::vector<int> kept(sizes.begin() + start, sizes.begin() + end);
  reserveComputed(node, static_cast<int64_t>(kept.size()));
  DoubleTensor res(std::vector<int>{static_cast<int>(kept.size())});
  for (std::size_t i = 0; i < kept.size(); ++i)
    res.at(static_cast<int>(i)) = kept[i];
  // The batch is dimension 0, so it is part of the result only when start is 0. The check above
  // then ensures at least one element, so position 0 exists. For sizes {0, 3, 224, 224} the marks
  // are {1, 0, 0, 0}.
  if (symbolicBatch && start == 0) {
    DoubleTensor marks;
    marks.init(res.getShape(), 0.0);
    marks.at(0) = 1;
    setBatchEntries(output, std::move(marks));
  }
  tensors.emplace(output, std::move(res));
}

// Broadcasts a weight in both directions: a size of 1 on either side yields to the other. Shape
// {3, 1} expanded to {2, 1, 4} gives {2, 3, 4}, with 24 elements reserved.
void OnnxGraphReader::parseExpandOperator(const NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string input = getInputNameByIndex(node, 0);
  if (!isWeight(input))
    throw std::runtime_error("Expand operator is only supported on weights, cannot apply it on data item " + input);
  const std::vector<int> target = parseIntsFromInputOrAttributes(node, getInputNameByIndex(node, 1), {"shape"}, false);
  if (target.empty())
    throw std::runtime_error("Expand operator shape should not be empty");
  // Sizes of 0 and -1 are refused, so the target cannot ask for a dimension to be inferred.
  if (!isAllPositives(target))
    throw std::runtime_error("Expand operator shape must include positive values for all dimension sizes, a shape "
                             "of " +
                             vectorToString(target, false, true) + " received");
  // Importing also puts the tensor into tensors, where it is looked up again below.
  const std::vector<int> shape = importTensor(input).getShape();
  // The broadcast shape (aligned at the last dimension) and its size, before anything is allocated.
  const std::size_t order = std::max(shape.size(), target.size());
  std::vector<int64_t> outShape(order);
  for (std::size_t i = 0; i < order; ++i) {
    // The shorter shape is treated as if padded with leading ones. For shape {3, 1} and order 3, i
    // = 0 reads 1, i = 1 reads shape[0] = 3 and i = 2 reads shape[1] = 1.
    const int a = i < order - shape.size() ? 1 : shape[i - (order - shape.size())];
    const int b = i < order - target.size() ? 1 : target[i - (order - target.size())];
    if (a != b && a != 1 && b != 1)
      throw std::runtime_error("Expand operator cannot broadcast tensor " + input + " of shape " +
                               vectorToString(shape, false, true) + " to shape " + vectorToString(target, false, true));
    outShape[i] = std::max(a, b);
  }
  const std::string& output = node.output(0);
  if (doesTensorExist(output))
    return;
  reserveComputed(node, OnnxTensorDecoder::getCheckedCount(outShape, "Node", node.name()));
  // A copy is expanded, because other nodes may read the input in its original shape.
  DoubleTensor res = tensors.at(input);
  DoubleTensorOperators::expand(res, target);
  tensors.emplace(output, std::move(res));
}

// Picks slices of a weight along one axis, by indices that are a weight too. A common use is
// taking single sizes out of the result of a Shape node, which is why the batch marks are gathered
// as well.
void OnnxGraphReader::parseGatherOperator(const NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  const std::string data = getInputNameByIndex(node, 0);
  const std::string indices = getInputNameByIndex(node, 1);
  if (!isWeight(data) || !isWeight(indices))
    throw std::runtime_error("Gather operator is only supported on data and indices which are weights, cannot apply "
                             "it on data and indices associated with data items " +
                             data + " and " + indices);
  int axis = 0;
  setNodeAttributeByNameWithDefault(axis, node, "axis", 0);
  const DoubleTensor& values = importTensor(data);
  const DoubleTensor& index = importTensor(indices);
  // Refusing empty tensors also keeps dimSize above 0, and the reserved count further down divides
  // by it.
  constantRefuseEmpty(node, data, values);
  constantRefuseEmpty(node, indices, index);
  const std::string& output = node.output(0);
  if (doesTensorExist(output))
    return;
  // The axis and every index must name an element: refused here, in the node's terms.
  const int order = values.order();
  // A scalar has order 0, so no axis passes this check.
  if (axis < -order || axis >= order)
    throw std::runtime_error("Node " + node.name() + " of type Gather includes an attribute \"axis\" of " +
                             std::to_string(axis) + ", outside the rank " + std::to_string(order) + " of " + data);
  // Also the basis of the reserved count: data of shape {4, 5} on axis 0 has 20 / 4 = 5 values per
  // slice, so 3 indices reserve 15.
  const int dimSize = values.getDimSize(axis < 0 ? axis + order : axis);
  for (int i = 0; i < index.size(); ++i) {
    const double v = index.at(i);
    // Comparing with the rounded value refuses fractions, and NaN too, since NaN differs from
    // itself. Negative indices count from the end, so a size of 4 admits -4 to 3.
    if (std::round(v) != v || v < -dimSize || v >= dimSize)
      throw std::runtime_error("Node " + node.name() + " of type Gather reads index " + std::to_string(v) + " of " +
                               indices + ", outside the " + std::to_string(dimSize) + " elements of axis " +
                               std::to_string(axis) + " of " + data + ": indices must be integers in [" +
                               std::to_string(-dimSize) + "," + std::to_string(dimSize - 1) + "]");
  }
  // The result holds the indices' count of slices along axis.
  reserveComputed(node, static_cast<int64_t>(index.size()) * (values.size() / dimSize));
  DoubleTensor res = values;
  DoubleTensorOperators::gather(res, index, axis);
  // The same gather on the marks keeps each one beside its value. Indices {1, 0} on values {0, 3,
  // 224} marked {1, 0, 0} give values {3, 0} marked {0, 1}.
  if (const DoubleTensor* marks = findBatchEntries(data)) {
    DoubleTensor gathered = *marks;
    DoubleTensorOperators::gather(gathered, index, axis);
    setBatchEntries(output, std::move(gathered));
  }
  tensors.emplace(output, std::move(res));
}

} // namespace orvane
