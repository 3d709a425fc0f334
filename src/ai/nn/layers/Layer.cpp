/*
 * Keeps the state that network layers share: index, name, type and two initialisation flags. The
 * flags build on each other, since markInitWeights needs markInit first and save needs both. The
 * node is looked up in the circuit by index on each access, so the layer holds no pointer to it.
 * Saving and loading go through one field list, and the byte counts they return are differences of
 * stream positions.
 */
#include "ai/nn/layers/Layer.h"

#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

#include <ostream>
#include <stdexcept>
#include <utility>

namespace orvane {

Layer::Layer(const NeuralNetContext& nnContextVal, int layerIndexVal)
    : nnContext(nnContextVal), layerIndex(layerIndexVal)
{}

Layer::~Layer() = default;

void Layer::markInit() { initialized = true; }

void Layer::markInitWeights()
{
  // Without an earlier markInit this throws and the weights flag stays as it was.
  validateInit();
  weightsInitialized = true;
}

void Layer::validateInit() const
{
  if (!initialized)
    throw std::runtime_error("Layer has not been initialized yet");
}

void Layer::validateInitWeights() const
{
  validateInit();
  if (!weightsInitialized)
    throw std::runtime_error("Layer weights have not been initialized yet");
}

std::string Layer::getTypeAsString() const
{
  // The node names the model file's kind where it runs as another (TcNode::getKindAsString).
  if (layerIndex >= 0 && nnContext.hasTensorCircuit() && layerIndex < nnContext.getTensorCircuit().getNumNodes() &&
      getTcNode().getType() == type)
    return getTcNode().getKindAsString();
  // Reached for a negative index, a network without a circuit, an index past the end or a node of
  // another type. In a circuit of 3 nodes, index 3 fails the third test, so the node is not
  // fetched.
  return TcNode::convertTypeToString(type);
}

std::string Layer::getTypeAndNameAsString() const
{
  std::string res = getTypeAsString();
  if (!name.empty())
    res += " (" + name + ")";
  return res;
}

void Layer::validateNumInputs(int given, int expected) const
{
  if (given != expected)
    throw std::runtime_error("Neural Network " + getTypeAndNameAsString() + " layer expects " +
                             std::to_string(expected) + " input(s), " + std::to_string(given) + " given");
}

const TcNode& Layer::getTcNode() const
{
  always_assert(layerIndex >= 0);
  return nnContext.getTensorCircuit().getNode(layerIndex);
}

TcNode& Layer::getTcNode()
{
  always_assert(layerIndex >= 0);
  return nnContext.getTensorCircuit().getNode(layerIndex);
}

void Layer::writeLayerFields(std::ostream& stream) const
{
  // The order must match readLayerFields. The type is not written, so a loaded layer keeps the one
  // it was built with.
  BinIoUtils::writeBool(stream, reservedFlag);
  BinIoUtils::writeBool(stream, initialized);
  BinIoUtils::writeBool(stream, weightsInitialized);
  BinIoUtils::writeString(stream, name);
  BinIoUtils::writeInt32(stream, layerIndex);
}

Layer::LayerFields Layer::readLayerFields(std::istream& stream)
{
  LayerFields res;
  res.reservedFlag = BinIoUtils::readBool(stream);
  res.initialized = BinIoUtils::readBool(stream);
  res.weightsInitialized = BinIoUtils::readBool(stream);
  res.name = BinIoUtils::readString(stream, MAX_LOADED_NAME_LENGTH + 1);
  res.layerIndex = BinIoUtils::readInt32(stream);
  return res;
}

void Layer::takeLayerFields(LayerFields&& fields)
{
  reservedFlag = fields.reservedFlag;
  initialized = fields.initialized;
  weightsInitialized = fields.weightsInitialized;
  name = std::move(fields.name);
  layerIndex = fields.layerIndex;
}

std::streamoff Layer::save(std::ostream& stream) const
{
  validateInitWeights();
  const std::streamoff start = stream.tellp();
  writeLayerFields(stream);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff Layer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // The whole field set is read before a member changes, so an exception while reading leaves the
  // layer as it was.
  takeLayerFields(readLayerFields(stream));
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
