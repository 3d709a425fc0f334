/*
 * Turns a node type tag into a new, default-constructed node of the matching subclass, handed back
 * as a shared pointer to the base class. A tag without a usable class ends in an exception, so no
 * path returns a null pointer. The new node carries no shapes, weights or settings from a circuit;
 * these have to be filled in afterwards, for example by its load method, which reads the body of a
 * node but not its type.
 */
#include "ai/tc/nodes/TcNode.h"

#include "ai/tc/nodes/AddBinaryNode.h"
#include "ai/tc/nodes/AddUnaryNode.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/MulBinaryNode.h"
#include "ai/tc/nodes/MulUnaryNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceMeanNode.h"
#include "ai/tc/nodes/ReduceSumNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/SubBinaryNode.h"
#include "ai/tc/nodes/SubUnaryNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"

#include <stdexcept>

namespace orvane {

std::shared_ptr<TcNode> TcNode::constructByType(NodeType type)
{
  // Switching on the integer lets the plain number 1 have its own case. A new NodeType enumerator
  // that gets no case here still compiles and fails at run time in the default branch.
  switch (static_cast<int32_t>(type)) {
  case INPUT_NODE: return std::make_shared<InputNode>();
  // Kept apart from the default branch so that this value is reported as known but unsupported.
  case 1: throw std::runtime_error("not supported yet");
  case ADD_BINARY_NODE: return std::make_shared<AddBinaryNode>();
  case ADD_UNARY_NODE: return std::make_shared<AddUnaryNode>();
  case SUB_BINARY_NODE: return std::make_shared<SubBinaryNode>();
  case SUB_UNARY_NODE: return std::make_shared<SubUnaryNode>();
  case MUL_BINARY_NODE: return std::make_shared<MulBinaryNode>();
  case MUL_UNARY_NODE: return std::make_shared<MulUnaryNode>();
  case MATMUL_BINARY_NODE: return std::make_shared<MatMulBinaryNode>();
  case MATMUL_UNARY_NODE: return std::make_shared<MatMulUnaryNode>();
  case CONCAT_NODE: return std::make_shared<ConcatNode>();
  case RESHAPE_NODE: return std::make_shared<ReshapeNode>();
  case FLATTEN_NODE: return std::make_shared<FlattenNode>();
  case TRANSPOSE_NODE: return std::make_shared<TransposeNode>();
  case SQUEEZE_NODE: return std::make_shared<SqueezeNode>();
  case UNSQUEEZE_NODE: return std::make_shared<UnsqueezeNode>();
  case REDUCE_SUM_NODE: return std::make_shared<ReduceSumNode>();
  case REDUCE_MEAN_NODE: return std::make_shared<ReduceMeanNode>();
  case POLY_NODE: return std::make_shared<PolyNode>();
  case POLY_APPROX_NODE: return std::make_shared<PolyApproxNode>();
  // Tag and class must stay paired: the H5 weight loader picks its reader by the CONV_2D_NODE tag
  // and then casts the node to ConvolutionNode, which throws std::bad_cast on a mismatch. The same
  // holds for FULLY_CONNECTED_NODE and FcNode.
  case CONV_2D_NODE: return std::make_shared<ConvolutionNode>();
  case AVERAGE_POOLING_NODE: return std::make_shared<AveragePoolingNode>();
  case BATCH_NORM_NODE: return std::make_shared<BatchNormNode>();
  case FULLY_CONNECTED_NODE: return std::make_shared<FcNode>();
  case SLICE_NODE: return std::make_shared<SliceNode>();
  default: throw std::runtime_error("Unknown or unsupported node type " + std::to_string(static_cast<int32_t>(type)));
  }
}

} // namespace orvane
