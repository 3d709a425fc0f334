// NeuralNet: the layer table, one layer class per node type.

#include "ai/nn/network/NeuralNet.h"

#include "ai/nn/layers/he/ActivationLayer.h"
#include "ai/nn/layers/he/AddBinaryLayer.h"
#include "ai/nn/layers/he/AddUnaryLayer.h"
#include "ai/nn/layers/he/BatchNormLayer.h"
#include "ai/nn/layers/he/ConcatLayer.h"
#include "ai/nn/layers/he/ConvolutionLayer.h"
#include "ai/nn/layers/he/FcLayer.h"
#include "ai/nn/layers/he/FlattenLayer.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/nn/layers/he/InterleavedFcLayer.h"
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"
#include "ai/nn/layers/he/MatMulBinaryLayer.h"
#include "ai/nn/layers/he/MatMulUnaryLayer.h"
#include "ai/nn/layers/he/MulBinaryLayer.h"
#include "ai/nn/layers/he/MulUnaryLayer.h"
#include "ai/nn/layers/he/PolyApproxLayer.h"
#include "ai/nn/layers/he/ReduceMeanLayer.h"
#include "ai/nn/layers/he/ReduceSumLayer.h"
#include "ai/nn/layers/he/ReshapeLayer.h"
#include "ai/nn/layers/he/SliceLayer.h"
#include "ai/nn/layers/he/SqueezeLayer.h"
#include "ai/nn/layers/he/SubBinaryLayer.h"
#include "ai/nn/layers/he/SubUnaryLayer.h"
#include "ai/nn/layers/he/TransposeLayer.h"
#include "ai/nn/layers/he/UnsqueezeLayer.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/TcNode.h"

#include <stdexcept>

namespace orvane {

// Turns a tensor circuit into the network's runtime layers by walking its nodes in index order and
// choosing a layer class from each node's type. The node itself is used just for that choice: a
// layer receives the two contexts and its node's index, not the node. Position in the returned
// vector therefore equals node index, so the layer at position 3 was built for node 3. An
// unsupported node makes the whole call throw, and the layers built up to then are released with
// the local vector.
std::vector<std::shared_ptr<HeLayer>> NeuralNet::constructLayers(const HeContext& he, const NeuralNetContext& nnContext,
                                                                 const TensorCircuit& tc)
{
  std::vector<std::shared_ptr<HeLayer>> res;
  // Reserving sets capacity but leaves the size at zero, so the first push_back lands at position
  // 0. A circuit with no nodes gives an empty vector.
  res.reserve(tc.getNumNodes());
  for (int i = 0; i < tc.getNumNodes(); ++i)
    res.push_back(constructLayer(he, nnContext, tc.getNode(i), i));
  return res;
}

// Adding a node type means adding a case here. The index is passed on unchecked and has to be the
// node's own position in the circuit, as the loop in constructLayers ensures.
std::shared_ptr<HeLayer> NeuralNet::constructLayer(const HeContext& he, const NeuralNetContext& nnContext,
                                                   const TcNode& node, int index)
{
  // One entry per node type; convolution and fully connected nodes by their interleaved flag (a
  // node of another class fails the reference cast with std::bad_cast).
  switch (node.getType()) {
  case INPUT_NODE: return std::make_shared<InputLayer>(he, nnContext, index);
  case ADD_BINARY_NODE: return std::make_shared<AddBinaryLayer>(he, nnContext, index);
  case ADD_UNARY_NODE: return std::make_shared<AddUnaryLayer>(he, nnContext, index);
  case SUB_BINARY_NODE: return std::make_shared<SubBinaryLayer>(he, nnContext, index);
  case SUB_UNARY_NODE: return std::make_shared<SubUnaryLayer>(he, nnContext, index);
  case MUL_BINARY_NODE: return std::make_shared<MulBinaryLayer>(he, nnContext, index);
  case MUL_UNARY_NODE: return std::make_shared<MulUnaryLayer>(he, nnContext, index);
  case MATMUL_BINARY_NODE: return std::make_shared<MatMulBinaryLayer>(he, nnContext, index);
  case MATMUL_UNARY_NODE: return std::make_shared<MatMulUnaryLayer>(he, nnContext, index);
  case CONCAT_NODE: return std::make_shared<ConcatLayer>(he, nnContext, index);
  case RESHAPE_NODE: return std::make_shared<ReshapeLayer>(he, nnContext, index);
  case FLATTEN_NODE: return std::make_shared<FlattenLayer>(he, nnContext, index);
  case TRANSPOSE_NODE: return std::make_shared<TransposeLayer>(he, nnContext, index);
  case SQUEEZE_NODE: return std::make_shared<SqueezeLayer>(he, nnContext, index);
  case UNSQUEEZE_NODE: return std::make_shared<UnsqueezeLayer>(he, nnContext, index);
  case REDUCE_SUM_NODE: return std::make_shared<ReduceSumLayer>(he, nnContext, index);
  case REDUCE_MEAN_NODE: return std::make_shared<ReduceMeanLayer>(he, nnContext, index);
  // The two polynomial node types map to different classes: this one to ActivationLayer,
  // POLY_APPROX_NODE to PolyApproxLayer.
  case POLY_NODE: return std::make_shared<ActivationLayer>(he, nnContext, index);
  case POLY_APPROX_NODE: return std::make_shared<PolyApproxLayer>(he, nnContext, index);
  case CONV_2D_NODE:
    // The flag is read through the derived class, so the type tag and the node's dynamic class
    // must agree.
    if (dynamic_cast<const ConvolutionNode&>(node).interleaved)
      return std::make_shared<InterleavedConvolutionLayer>(he, nnContext, index);
    return std::make_shared<ConvolutionLayer>(he, nnContext, index);
  // Unlike convolution, pooling consults no flag here: the interleaved class is the sole choice.
  case AVERAGE_POOLING_NODE: return std::make_shared<InterleavedMeanPoolingLayer>(he, nnContext, index);
  case BATCH_NORM_NODE: return std::make_shared<BatchNormLayer>(he, nnContext, index);
  case FULLY_CONNECTED_NODE:
    // Same selection as for convolution: a set flag returns early, otherwise control drops to the
    // plain layer.
    if (dynamic_cast<const FcNode&>(node).interleaved)
      return std::make_shared<InterleavedFcLayer>(he, nnContext, index);
    return std::make_shared<FcLayer>(he, nnContext, index);
  case SLICE_NODE: return std::make_shared<SliceLayer>(he, nnContext, index);
  // Because of this default, a compiler's usual missing-case warning stays silent for a new
  // enumerator, which then shows up at run time through the throw below.
  default: break;
  }
  // Every supported case has returned by now. The message carries the enumerator's numeric value,
  // not its name, so a type whose value is 40 ends the text with "40".
  throw std::runtime_error("Unknown or unsupported layer type " + std::to_string(node.getType()));
}

} // namespace orvane
