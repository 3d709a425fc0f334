/*
 * Turns ONNX convolution, average-pooling and pad nodes into nodes of the tensor circuit. Each
 * layer parser checks the ONNX node, makes sure its main input has a circuit node, adds its own
 * node behind that one, fills in window, strides and padding, and finalizes it last. A Pad adds no
 * node: its output becomes another name for its input's node, and the pool that reads it looks
 * back at the Pad and takes over its pads. For that reason a Pad with a reader of another kind is
 * refused, as is a padding constant other than 0.
 */
#include "ai/nn/readers/onnx/OnnxGraphReader.h"

#include "ai/nn/readers/onnx/OnnxTensorDecoder.h"
#include "ai/nn/readers/onnx/onnx.pb.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/SlidingWindowBounds.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintUtils.h"

#include <climits>
#include <stdexcept>

namespace orvane {

namespace {

// imagePadding maps ONNX pads [height begin, width begin, height end, width end] to a padding.
Padding2d imagePadding(const std::vector<int>& pads)
{
  // Padding2d takes the width pair before the height pair, so the order is swapped here: pads [1,
  // 2, 3, 4] become Padding2d(2, 4, 1, 3).
  return Padding2d(pads.at(1), pads.at(3), pads.at(0), pads.at(2));
}

// imageCheckCount throws "<layer> layer <what> should contain <n> integers, <m> found".
void imageCheckCount(const std::vector<int>& v, std::size_t n, const std::string& layer, const std::string& what)
{
  if (v.size() != n)
    throw std::runtime_error(layer + " layer " + what + " should contain " + std::to_string(n) + " integers, " +
                             std::to_string(v.size()) + " found");
}

} // namespace

// Returns the window as [height, width], both at least 1. The layer argument only names the layer
// in error messages; the callers index the result without checking its size again.
std::vector<int> OnnxGraphReader::getWindowKernel(const NodeProto& node, const std::string& layer) const
{
  const std::vector<int> kernel = attributeIntsToVector(getNodeAttributeByName(node, "kernel_shape"));
  // nn.Conv1d and nn.AvgPool1d export a window of one dimension.
  if (kernel.size() == 1) {
    const bool conv = node.op_type() == "Conv";
    const std::string what = conv ? "convolution" : "average pooling";
    const std::string module = conv ? "nn.Conv" : "nn.AvgPool";
    // For kernel_shape [3] the message advises kernel_size=(1, 3): the length axis becomes the
    // width of an image of height 1.
    const std::string k = std::to_string(kernel[0]);
    throw std::runtime_error("Node " + node.name() + " is a one-dimensional " + what + " (kernel_shape [" + k +
                             "]), as " + module + "1d exports it: only two-dimensional ones are supported; use " +
                             module + "2d with kernel_size=(1, " + k + ") on inputs of shape [N, C, 1, L]");
  }
  // One dimension has been refused above with its own advice; this catches the remaining counts,
  // such as three dimensions or none.
  imageCheckCount(kernel, 2, layer, "kernel_shape");
  validateNodeAttributeRange(node, "kernel_shape", kernel, 1, INT_MAX);
  return kernel;
}

// Builds the convolution node from the ONNX node's attributes and the shape of its filters. The
// weights come last and are skipped under initRandomWeights, so what precedes them must not depend
// on weight values.
void OnnxGraphReader::parseConv2DLayer(const NodeProto& node)
{
  // The inputs are the data, the filters and an optional bias.
  assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"});
  const std::vector<int> kernel = getWindowKernel(node, "Conv2D");
  // Padding is read from "pads" alone, so an automatic padding mode cannot be honoured and is
  // refused.
  validateNodeAttributeIfExists(node, "auto_pad", std::string("NOTSET"));
  validateNodeAttributeIfExists(node, "dilations", std::vector<int>{1, 1});
  const std::string input = getInputNameByIndex(node, 0);
  // addNode throws when an input has no circuit node, so a pending polynomial on the input has to
  // become a node first.
  addActivationLayerIfNeeded(input);
  const std::shared_ptr<TcNode> res = addNode(node.output(0), CONV_2D_NODE, {input});
  res->setName(node.name());
  auto& conv = dynamic_cast<ConvolutionNode&>(*res);
  // parseConv2DWeights relies on this flag, and on conv.groups below, to decide what to load and
  // in which layout.
  conv.hasBias = getNumInputs(node) >= 3;

  conv.kernelHeight = kernel[0];
  conv.kernelWidth = kernel[1];
  // ONNX leaves "strides" optional with a default of 1 along each axis.
  conv.strideHeight = 1;
  conv.strideWidth = 1;
  if (const orvane_onnx::AttributeProto* strides = getNodeAttributeByNameIfExists(node, "strides")) {
    const std::vector<int> s = attributeIntsToVector(*strides);
    imageCheckCount(s, 2, "Conv2D", "strides");
    validateNodeAttributeRange(node, "strides", s, 1, INT_MAX);
    conv.strideHeight = s[0];
    conv.strideWidth = s[1];
  }
  conv.padding = Padding2d();
  if (const orvane_onnx::AttributeProto* pads = getNodeAttributeByNameIfExists(node, "pads")) {
    const std::vector<int> p = attributeIntsToVector(*pads);
    imageCheckCount(p, 4, "Conv2D", "pads");
    validateNodeAttributeRange(node, "pads", p, 0, INT_MAX);
    conv.padding = imagePadding(p);
  }
  // The channels are split into groups: a group count below 1 divides nothing.
  setNodeAttributeByNameWithDefault(conv.groups, node, "group", 1);
  validateNodeAttributeRange(node, "group", {conv.groups}, 1, INT_MAX);

  // The shape comes from the initializer's declared dimensions, without decoding its values, so it
  // is available under initRandomWeights too.
  const std::vector<int> filterShape = getTensorShapeByName(getInputNameByIndex(node, 1));
  if (filterShape.size() != 4)
    throw std::runtime_error("Conv2D layer filters is expected to have 4D shape, while shape is " +
                             std::to_string(filterShape.size()) + "D");
  // ONNX orders filters as [filters, channels per group, height, width], so dimension 0 is the
  // number of output channels.
  conv.numFilters = filterShape[0];
  // Runs once kernel, strides and padding are set, and before the weights are decoded, so a window
  // that does not fit fails early.
  SlidingWindowBounds::validate(conv, getLayerOutputShape(input));
  if (!initRandomWeights)
    parseConv2DWeights(node, conv);
  // Finalizing runs the node's own validation, so the fields and weights above must be in place by
  // now.
  finalizeNode(conv);
}

// Hands the filters and the optional bias to the node as plain weights 0 and 1. conv.groups and
// conv.hasBias must already be set.
void OnnxGraphReader::parseConv2DWeights(const NodeProto& node, ConvolutionNode& conv)
{
  assertNumInputs(node, 2, 3);
  // The permutation names the source dimension for each target position. Without groups, filters
  // of shape [16, 3, 5, 5] become [5, 5, 3, 16], that is height, width, channels, filters. With
  // two groups or more the last two stay in file order: [8, 1, 3, 3] becomes [3, 3, 8, 1].
  conv.setPlainWeight(0, takeInitializerTensor(getInputNameByIndex(node, 1), conv.groups < 2
                                                                                 ? std::vector<int>{2, 3, 1, 0}
                                                                                 : std::vector<int>{2, 3, 0, 1}));
  if (conv.hasBias) {
    assertNumInputs(node, 3);
    DoubleTensor bias = takeInitializerTensor(getInputNameByIndex(node, 2));
    bias.addDim(0, 1);
    conv.setPlainWeight(1, std::move(bias));
  } else {
    assertNumInputs(node, 2);
  }
}

// Builds the pooling node, whose padding comes either from the pool's own "pads" or from a Pad
// node directly before it, but not from both.
void OnnxGraphReader::parseAveragePooling2DLayer(const NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(
      node, {"auto_pad", "ceil_mode", "count_include_pad", "dilations", "kernel_shape", "pads", "strides"});
  const std::vector<int> kernel = getWindowKernel(node, "AveragePooling2D");
  validateNodeAttributeIfExists(node, "auto_pad", std::string("NOTSET"));
  // Rounding the output size up is not supported, so ceil_mode may only be absent or 0.
  validateNodeAttributeIfExists(node, "ceil_mode", int64_t{0});
  validateNodeAttributeIfExists(node, "dilations", std::vector<int>{1, 1});
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  const std::shared_ptr<TcNode> res = addNode(node.output(0), AVERAGE_POOLING_NODE, {input});
  res->setName(node.name());
  auto& pool = dynamic_cast<AveragePoolingNode&>(*res);

  pool.kernelHeight = kernel[0];
  pool.kernelWidth = kernel[1];
  pool.strideHeight = 1;
  pool.strideWidth = 1;
  if (const orvane_onnx::AttributeProto* strides = getNodeAttributeByNameIfExists(node, "strides")) {
    const std::vector<int> s = attributeIntsToVector(*strides);
    imageCheckCount(s, 2, "AveragePooling2D", "strides");
    validateNodeAttributeRange(node, "strides", s, 1, INT_MAX);
    pool.strideHeight = s[0];
    pool.strideWidth = s[1];
  }

  // The pads of a Pad node that produces the input; an input without a producer (the graph
  // input) has none.
  std::optional<std::vector<int>> previousPads;
  if (producerIndex.count(input) > 0) {
    const NodeProto& prev = getPrevNode(node);
    if (prev.op_type() == "Pad") {
      // The Pad was given no node of its own, so its pads have to be fetched from the ONNX node
      // again here.
      previousPads = getPadOperatorPads(prev);
      always_assert(previousPads->size() == 4);
    }
  }
  std::vector<int> pads = {0, 0, 0, 0};
  if (const orvane_onnx::AttributeProto* own = getNodeAttributeByNameIfExists(node, "pads")) {
    pads = attributeIntsToVector(*own);
    imageCheckCount(pads, 4, "AveragePooling2D", "pads");
    validateNodeAttributeRange(node, "pads", pads, 0, INT_MAX);
  }
  // The node has room for one padding, and the two kinds may count differently in the averages, so
  // they are not added up. If one of them is zero, the other is used.
  if (!isAllZeros(pads) && previousPads && !isAllZeros(*previousPads))
    throw std::runtime_error(
        "AveragePooling2D layer cannot specify non-zero pads if previous Pad operator specifies non-zero pads, "
        "received pads of " +
        vectorToString(pads, false, true) + " in AveragePooling2D layer and pads of " +
        vectorToString(*previousPads, false, true) + " in previous Pad operator");
  // With a Pad of [1, 1, 1, 1] and no pads on the pool, the Pad's values are taken; with an
  // all-zero Pad, the pool's own are.
  const std::vector<int>& effective = previousPads && !isAllZeros(*previousPads) ? *previousPads : pads;
  pool.padding = imagePadding(effective);
  // The pooling node counts its padding in every average. The pads of a Pad operator are zeros of
  // the input, which ONNX counts too; the pool's own pads count only with "count_include_pad" 1
  // (its default 0 divides each window by its positions inside the image).
  if (!isAllZeros(pads)) {
    // Absence has to be tested separately, because validateNodeAttributeIfExists concerns an
    // attribute that is present, while a missing one means 0 here.
    if (getNodeAttributeByNameIfExists(node, "count_include_pad") == nullptr)
      throw std::runtime_error("Node " + node.name() +
                               " has non-zero pads and no attribute \"count_include_pad\", whose default value 0 "
                               "leaves the pads out of the averages; the only value currently supported is 1");
    validateNodeAttributeIfExists(node, "count_include_pad", int64_t{1});
  }
  // When a Pad precedes the pool, its output shares the node of the unpadded input, so this shape
  // is the unpadded one and pool.padding adds the border exactly once.
  SlidingWindowBounds::validate(pool, getLayerOutputShape(input));
  finalizeNode(pool);
}

// Explains how to rewrite a model that pads with v. For v = 2, the border becomes 0 + 2 = 2 and an
// inner value 5 becomes (5 - 2) + 2 = 5. An average passes the added v through unchanged, while a
// convolution scales it by the sum of the filter's weights.
std::string OnnxGraphReader::getNonZeroPadAdvice()
{
  return "pad(x, v) equals pad(x - v, 0) + v: pad x - v with zeros in the layer that follows (AvgPool2d(..., "
         "padding=p) or Conv2d(..., padding=p)) and add v's share to its output (v for AvgPool2d, v times the sum of "
         "each filter's weights for Conv2d)";
}

// Looks the constant up without changing the reader's state, trying the "value" attribute before
// input 2. No value means that none is given or that it cannot be determined here;
// validatePadConstantValue is the one that raises errors about the input.
std::optional<double> OnnxGraphReader::findPadConstantValue(const NodeProto& node) const
{
  if (const orvane_onnx::AttributeProto* value = getNodeAttributeByNameIfExists(node, "value"))
    return attributeNumber(*value);
  if (node.input_size() < 3 || node.input(2).empty())
    return std::nullopt;
  // An initializer, or the value of a Constant node.
  const orvane_onnx::TensorProto* tensor = findInitializer(node.input(2));
  // The name is no initializer, so the remaining source is a Constant node, which may hold its
  // number as "value_float" or as a tensor in "value".
  if (tensor == nullptr) {
    const auto producer = producerIndex.find(node.input(2));
    if (producer == producerIndex.end() || graph.node(producer->second).op_type() != "Constant")
      return std::nullopt;
    const NodeProto& constant = graph.node(producer->second);
    if (const orvane_onnx::AttributeProto* f = getNodeAttributeByNameIfExists(constant, "value_float"))
      return attributeNumber(*f);
    const orvane_onnx::AttributeProto* t = getNodeAttributeByNameIfExists(constant, "value");
    if (t == nullptr || !t->has_t())
      return std::nullopt;
    tensor = &t->t();
  }
  // Decodes into a local tensor instead of calling importTensor, which would store the result and
  // release the initializer's values.
  DoubleTensor values;
  try {
    OnnxTensorDecoder::decode(*tensor, values, node.input(2));
  } catch (const std::exception&) {
    // A tensor that does not decode is refused with its own message when the node is read.
    return std::nullopt;
  }
  if (values.size() != 1)
    return std::nullopt;
  return values.at(0);
}

void OnnxGraphReader::validatePadConstantValue(const NodeProto& node)
{
  // Input 2 (opset 11 and later) is the optional constant; an empty name leaves it out.
  const std::optional<std::string> item = getInputNameByIndexIfExists(node, 2);
  // Without this input the constant is 0, the ONNX default, so there is nothing to check.
  if (!item || item->empty())
    return;
  if (!isWeight(*item))
    throw std::runtime_error("Node " + node.name() + " pads with the values of " + *item +
                             ", which depend on the NN input: only padding with the constant 0 is supported");
  // A scalar, or one value in a tensor of any rank (shape [1] as some exporters write it).
  const DoubleTensor& values = importTensor(*item);
  if (values.size() != 1)
    throw std::runtime_error("Node " + node.name() + " pads with the constant " + *item + " of shape " +
                             vectorToString(values.getShape(), false, true) +
                             ": constant_value must hold a single value, and only padding with the constant 0 is "
                             "supported");
  const double value = values.at(0);
  // -0.0 compares equal to 0 and passes; NaN compares unequal and is refused.
  if (value != 0)
    throw std::runtime_error("Node " + node.name() + " pads with the constant value " + std::to_string(value) + " of " +
                             *item + ": only padding with the constant 0 is supported; " + getNonZeroPadAdvice());
}

// Checks that the pads can be moved into the pooling that follows, then gives the output the node
// of the input. The pad amounts are not stored here: parseAveragePooling2DLayer reads them through
// getPadOperatorPads.
void OnnxGraphReader::parsePadOperator(const NodeProto& node)
{
  assertNumInputs(node, 1, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"mode", "paddings", "pads", "value"});
  validateNodeAttributeIfExists(node, "mode", std::string("constant"));
  if (const orvane_onnx::AttributeProto* value = getNodeAttributeByNameIfExists(node, "value")) {
    // This is the attribute form of the constant; validatePadConstantValue below covers the form
    // given as an input.
    if (attributeNumber(*value) != 0)
      throw std::runtime_error("Node " + node.name() +
                               " includes an attribute \"value\" for which the only value currently supported is 0, "
                               "value given: " +
                               std::to_string(attributeNumber(*value)) + "; " + getNonZeroPadAdvice());
  }
  validatePadConstantValue(node);
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  if (getNextNode(node).op_type() != "AveragePool")
    throw std::runtime_error("Pad operator must be followed by an AveragePool operator");
  // The output continues the unpadded input's node, and only an AveragePool takes the pads into
  // its padding: any other reader, or the graph's output, would see the input unpadded.
  const std::string& output = node.output(0);
  const std::string prefix = "Pad operator must be followed by an AveragePool operator: node " + node.name();
  // getNextNode yields a single node, so the other readers of the output are checked one by one.
  for (int i : consumerIndex.at(output)) {
    const NodeProto& reader = graph.node(i);
    if (reader.op_type() != "AveragePool")
      throw std::runtime_error(prefix + " is also read by node " + reader.name() + " of type " + reader.op_type());
  }
  for (const orvane_onnx::ValueInfoProto& graphOutput : graph.output())
    if (graphOutput.name() == output)
      throw std::runtime_error(prefix + " also gives the graph's output " + output);
  markContinuingDataItem(input, output);
}

// Returns the image part of the pads as [height begin, width begin, height end, width end], the
// order imagePadding expects.
std::vector<int> OnnxGraphReader::getPadOperatorPads(const NodeProto& node)
{
  assertNumInputs(node, 1, 3);
  const std::vector<int> pads =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"pads", "paddings"}, false);
  if (pads.size() != 8)
    throw std::runtime_error("Pad operator pads should contain 8 integers, " + std::to_string(pads.size()) + " found");
  // A negative pad would crop the input, which a padding cannot express.
  validateNodeAttributeRange(node, "pads", pads, 0, INT_MAX);
  // ONNX lists the begins of the four axes and then their ends, so indices 0 and 4 belong to the
  // batch and 1 and 5 to the channels.
  if (pads[0] != 0 || pads[1] != 0 || pads[4] != 0 || pads[5] != 0)
    throw std::runtime_error(
        "Pad operator pads should contain 0 padding for the channels and batch dimensions, received " +
        vectorToString(pads, false, true));
  // For example, [0, 0, 1, 2, 0, 0, 3, 4] gives [1, 2, 3, 4].
  return {pads[2], pads[3], pads[6], pads[7]};
}

} // namespace orvane
