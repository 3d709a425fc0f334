// The layer readers of NeuralNetJsonParser: one node per layer, its attributes from "config".

#include "ai/nn/readers/NeuralNetJsonParser.h"

#include "ai/tc/NnDataShape.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AddBinaryNode.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

namespace orvane {

namespace {

// jsonWindowPair reads the two positive integers under key into first and second.
void jsonWindowPair(const JsonSubtree& layer, const std::string& key, const std::string& what, int& first, int& second)
{
  // The list must hold exactly two entries of at least 1. The check comes before either output is
  // written, so a refused list leaves first and second as they were.
  const std::vector<int> v = layer.getIntArray(key);
  if (v.size() != 2 || v[0] < 1 || v[1] < 1)
    throw std::runtime_error(what + " must consist of 2 legal integers, " + vectorToString(v) + " given");
  first = v[0];
  second = v[1];
}

// jsonReadWindow reads the window, strides, padding mode and data format of a sliding layer.
void jsonReadWindow(const JsonSubtree& layer, const std::string& kind, const std::string& windowKey,
                    Sliding2DNode& node)
{
  // The document gives height before width: a kernel_size of [3, 5] sets kernelHeight to 3 and
  // kernelWidth to 5, and the strides follow the same order.
  jsonWindowPair(layer, "config." + windowKey, kind + " " + windowKey, node.kernelHeight, node.kernelWidth);
  jsonWindowPair(layer, "config.strides", kind + " strides", node.strideHeight, node.strideWidth);
  const std::string padding = layer.getString("config.padding");
  if (padding == "valid")
    node.paddingMode = Sliding2DNode::PADDING_MODE_VALID;
  else if (padding == "same")
    node.paddingMode = Sliding2DNode::PADDING_MODE_SAME;
  else
    throw std::runtime_error("Supported padding modes for " + kind + " are \"valid\" or \"same\", \"" + padding +
                             "\" given");
  // parseInputLayer builds shapes as height, width, channels, so a window meant for channels-first
  // data would slide over the wrong axes.
  const std::string format = layer.getString("config.data_format");
  if (format != "channels_last")
    throw std::runtime_error("Only channels_last data format is supported, " + format + " given");
}

// jsonPositive returns value, refusing one below 1.
int jsonPositive(int value, const std::string& what)
{
  // Zero is refused as well as negative values. Handing the value back lets a reader check and
  // assign in one expression.
  if (value < 1)
    throw std::runtime_error(what + " must be a positive integer, " + std::to_string(value) + " given");
  return value;
}

// jsonRefuseActivation refuses an activation folded into a Dense or Conv2D layer: the node
// computes the linear map only.
void jsonRefuseActivation(const JsonSubtree& layer, const std::string& name)
{
  // A layer that names no activation counts as linear. Any other activation has to stop the read,
  // because ignoring it would drop a non-linear step of the network.
  if (!layer.doesChildExist("config.activation"))
    return;
  const std::string activation = layer.getString("config.activation");
  if (activation != "linear")
    throw std::runtime_error(
        "Neural network initialization from JSON encountered an activation that is currently not supported: " +
        activation + " in layer " + name);
}

// jsonRefuseDilation refuses a dilated Conv2D: the node slides a dense window.
void jsonRefuseDilation(const JsonSubtree& layer, const std::string& name)
{
  // The rate may be one integer or a pair. Both 1 and [1, 1] mean an undilated window, and so does
  // a missing key; anything else, such as 2 or [2, 1], reaches the throw with its value in the
  // message.
  const std::string key = "config.dilation_rate";
  if (!layer.doesChildExist(key))
    return;
  std::string value;
  if (layer.doesIntExist(key)) {
    if (layer.getInt(key) == 1)
      return;
    value = std::to_string(layer.getInt(key));
  } else {
    const std::vector<int> rate = layer.getIntArray(key);
    // The raw element count is compared too, so the two ones must be the whole list and not just
    // what getIntArray returned.
    if (rate == std::vector<int>{1, 1} && layer.getArrayChild(key).size() == 2)
      return;
    value = vectorToString(rate);
  }
  throw std::runtime_error(
      "Neural network initialization from JSON encountered a dilation rate that is currently not supported: " + value +
      " in layer " + name);
}

} // namespace

// The node starts with no inputs, and no reader here links it to others. The returned reference is
// good as long as the circuit keeps the node. Casting to a reference means that a type that does
// not match T throws std::bad_cast instead of yielding null.
template <class T>
T& NeuralNetJsonParser::addTypedNode(NodeType type, const std::string& name)
{
  TcNode& node = *tensorCircuit.addNode(type, {});
  node.setName(name);
  return dynamic_cast<T&>(node);
}

// Picks the reader by the exact class name. An unknown class is refused before any node is added,
// while the readers create their node first and check its attributes afterwards, so their refusals
// come with the node already in the circuit.
TcNode& NeuralNetJsonParser::parseLayer(const JsonSubtree& layer)
{
  const std::string className = layer.getString("class_name");
  if (className == "InputLayer")
    return parseInputLayer(layer, true);
  if (className == "Dense")
    return parseDenseLayer(layer);
  if (className == "Conv2D")
    return parseConv2DLayer(layer);
  if (className == "AveragePooling2D")
    return parseAveragePooling2DLayer(layer);
  if (className == "Activation" || className == "SquareActivation" || className == "PolyActivation")
    return parseActivationLayer(layer);
  if (className == "Flatten")
    return parseFlattenLayer(layer);
  if (className == "Add")
    return parseAddLayer(layer);
  if (className == "Concatenate")
    return parseConcatLayer(layer);
  if (className == "BatchNormalization")
    return parseBatchNormLayer(layer);
  throw std::runtime_error(
      "Neural network initialization from JSON encountered an operator type that is currently not supported: " +
      className);
}

// With takeName false the node's name stays empty and config.name is not read, so the layer need
// not have one.
TcNode& NeuralNetJsonParser::parseInputLayer(const JsonSubtree& layer, bool takeName)
{
  InputNode& node = addTypedNode<InputNode>(INPUT_NODE, takeName ? layer.getString("config.name") : "");
  // The sizes must leave out the batch axis: three for an image, one for a flat input. An empty
  // list passes the all-positive test, since all_of is true on nothing, and is stopped by the
  // count.
  const std::vector<int> sizes = layer.getIntArray("config.batch_input_shape");
  const bool positive = std::all_of(sizes.begin(), sizes.end(), [](int s) { return s > 0; });
  if ((sizes.size() != 1 && sizes.size() != 3) || !positive)
    throw std::runtime_error(
        "Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer must be "
        "(height,), any other shape is not supported. Received the following input sizes: " +
        vectorToString(sizes));
  // The leading 0 is the batch size, left open: sizes {28, 28, 1} become the shape {0, 28, 28, 1},
  // and {10} becomes {0, 10}.
  std::vector<int> shape = {0};
  shape.insert(shape.end(), sizes.begin(), sizes.end());
  node.inputShapes = {NnDataShape(shape, true, false)};
  return node;
}

TcNode& NeuralNetJsonParser::parseDenseLayer(const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  FcNode& node = addTypedNode<FcNode>(FULLY_CONNECTED_NODE, name);
  node.outputSize = jsonPositive(layer.getInt("config.units"), "Dense units");
  node.hasBias = layer.getBool("config.use_bias");
  jsonRefuseActivation(layer, name);
  return node;
}

TcNode& NeuralNetJsonParser::parseConv2DLayer(const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  ConvolutionNode& node = addTypedNode<ConvolutionNode>(CONV_2D_NODE, name);
  node.numFilters = jsonPositive(layer.getInt("config.filters"), "Conv2D filters");
  // groups is optional: without it the node keeps the value it was created with.
  if (layer.doesIntExist("config.groups"))
    node.groups = jsonPositive(layer.getInt("config.groups"), "Conv2D groups");
  node.hasBias = layer.getBool("config.use_bias");
  jsonReadWindow(layer, "Conv2D", "kernel_size", node);
  jsonRefuseDilation(layer, name);
  jsonRefuseActivation(layer, name);
  return node;
}

TcNode& NeuralNetJsonParser::parseAveragePooling2DLayer(const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  AveragePoolingNode& node = addTypedNode<AveragePoolingNode>(AVERAGE_POOLING_NODE, name);
  jsonReadWindow(layer, "AveragePooling2D", "pool_size", node);
  return node;
}

TcNode& NeuralNetJsonParser::parseActivationLayer(const JsonSubtree& layer)
{
  PolyNode& node = addTypedNode<PolyNode>(POLY_NODE, layer.getString("config.name"));
  const std::string className = layer.getString("class_name");
  if (className == "PolyActivation") {
    node.activationType = PolyNode::polyActivation;
    // The document lists the highest power first; the node keeps power 0 first. Every element
    // must be a finite number: one left out would shift the powers of all the others.
    const std::vector<JsonSubtree> coefs = layer.getArrayChild("config.coefs");
    node.coeffs.clear();
    for (std::size_t i = 0; i < coefs.size(); ++i) {
      // An element with keys of its own is a nested list or object, not a number. The finiteness
      // test runs only when number holds, as || stops at the first true operand.
      const bool number = coefs[i].getAllKeys().empty() && coefs[i].doesDoubleExist("");
      if (!number || !std::isfinite(coefs[i].getDouble("")))
        throw std::runtime_error("PolyActivation layer " + node.getName() + " has the coefficient " +
                                 (coefs[i].getAllKeys().empty() ? coefs[i].getString("") : "of several values") +
                                 " at position " + std::to_string(i) +
                                 " of \"coefs\": every coefficient must be a finite number");
      node.coeffs.push_back(coefs[i].getDouble(""));
    }
    // Coefs [3, 2, 1], meaning 3x^2 + 2x + 1, are pushed in that order and end up as {1, 2, 3}, so
    // the index of a coefficient is its power.
    std::reverse(node.coeffs.begin(), node.coeffs.end());
    return node;
  }
  // An Activation layer gets past this only with "square", and then yields the same node as
  // SquareActivation, whose config.activation is not looked at.
  if (className == "Activation" && layer.getString("config.activation") != "square")
    throw std::runtime_error("Using the \"Activation\" class is deprecated, please use the SquareActivation class");
  node.activationType = PolyNode::squareActivation;
  return node;
}

TcNode& NeuralNetJsonParser::parseFlattenLayer(const JsonSubtree& layer)
{
  return addTypedNode<FlattenNode>(FLATTEN_NODE, layer.getString("config.name"));
}

TcNode& NeuralNetJsonParser::parseAddLayer(const JsonSubtree& layer)
{
  return addTypedNode<AddBinaryNode>(ADD_BINARY_NODE, layer.getString("config.name"));
}

TcNode& NeuralNetJsonParser::parseConcatLayer(const JsonSubtree& layer)
{
  ConcatNode& node = addTypedNode<ConcatNode>(CONCAT_NODE, layer.getString("config.name"));
  // The axis is stored as written: a negative one such as -1 is not converted here.
  node.axis = layer.getInt("config.axis");
  return node;
}

TcNode& NeuralNetJsonParser::parseBatchNormLayer(const JsonSubtree& layer)
{
  BatchNormNode& node = addTypedNode<BatchNormNode>(BATCH_NORM_NODE, layer.getString("config.name"));
  node.epsilon = layer.getDouble("config.epsilon");
  // The axis is read as a list but the node takes a single one: [3] gives axis 3, while an empty
  // list or [1, 2] is refused.
  const std::vector<int> axis = layer.getIntArray("config.axis");
  if (axis.size() != 1)
    throw std::runtime_error("Batch normalization axis attribute is expected to include a single axis, " +
                             vectorToString(axis) + " given");
  node.axis = axis[0];
  return node;
}

} // namespace orvane
