// NeuralNet: the layer table, one layer class per node type.

#include "ai/nn/network/NeuralNet.h"

#include "ai/nn/layers/he/AddBinaryLayer.h"
#include "ai/nn/layers/he/AddUnaryLayer.h"
#include "ai/nn/layers/he/BatchNormLayer.h"
#include "ai/nn/layers/he/ConcatLayer.h"
#include "ai/nn/layers/he/FlattenLayer.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "ai/tc/nodes/TcNode.h"

#include <stdexcept>

namespace orvane {

std::vector<std::shared_ptr<HeLayer>> NeuralNet::constructLayers(const HeContext& he, const NeuralNetContext& nnContext,
                                                                 const TensorCircuit& tc)
{
  std::vector<std::shared_ptr<HeLayer>> res;
  res.reserve(tc.getNumNodes());
  for (int i = 0; i < tc.getNumNodes(); ++i)
    res.push_back(constructLayer(he, nnContext, tc.getNode(i), i));
  return res;
}

std::shared_ptr<HeLayer> NeuralNet::constructLayer(const HeContext& he, const NeuralNetContext& nnContext,
                                                   const TcNode& node, int index)
{
  // One entry per layer class, by node type.
  switch (node.getType()) {
  case INPUT_NODE: return std::make_shared<InputLayer>(he, nnContext, index);
  case FLATTEN_NODE: return std::make_shared<FlattenLayer>(he, nnContext, index);
  case ADD_BINARY_NODE: return std::make_shared<AddBinaryLayer>(he, nnContext, index);
  case CONCAT_NODE: return std::make_shared<ConcatLayer>(he, nnContext, index);
  case ADD_UNARY_NODE: return std::make_shared<AddUnaryLayer>(he, nnContext, index);
  case BATCH_NORM_NODE: return std::make_shared<BatchNormLayer>(he, nnContext, index);
  default: break;
  }
  throw std::runtime_error("Unknown or unsupported layer type " + std::to_string(node.getType()));
}

} // namespace orvane
