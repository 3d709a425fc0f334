#pragma once

#include <cstdint>

namespace orvane {

/// NodeType is the kind of a tensor-circuit node and, one to one, of the network layer built for
/// it; saved as int32. Value 1 is unused.
enum NodeType : int32_t
{
  INPUT_NODE = 0,
  ADD_BINARY_NODE = 2,
  ADD_UNARY_NODE = 3,
  SUB_BINARY_NODE = 4,
  SUB_UNARY_NODE = 5,
  MUL_BINARY_NODE = 6,
  MUL_UNARY_NODE = 7,
  MATMUL_BINARY_NODE = 8,
  MATMUL_UNARY_NODE = 9,
  CONCAT_NODE = 10,
  RESHAPE_NODE = 11,
  FLATTEN_NODE = 12,
  TRANSPOSE_NODE = 13,
  SQUEEZE_NODE = 14,
  UNSQUEEZE_NODE = 15,
  REDUCE_SUM_NODE = 16,
  REDUCE_MEAN_NODE = 17,
  POLY_NODE = 18,
  POLY_APPROX_NODE = 19,
  CONV_2D_NODE = 20,
  AVERAGE_POOLING_NODE = 21,
  BATCH_NORM_NODE = 22,
  FULLY_CONNECTED_NODE = 23,
  SLICE_NODE = 24,
};

/// PerFeatureScalesPropagation says where a node's per-feature scale factors are applied: carried
/// to the nodes it feeds, to the node that feeds it, or by the node itself (the default).
enum PerFeatureScalesPropagation : int32_t
{
  FORWARD_PROPAGATION = 0,
  BACKWARD_PROPAGATION = 1,
  NO_PROPAGATION = 2,
};

} // namespace orvane
