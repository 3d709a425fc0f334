#pragma once

#include "ai/nn/layers/he/ReduceLayer.h"

namespace orvane {

/// ReduceMeanLayer implements the Reduce_Mean node. It sums like ReduceSumLayer: the division by
/// the axis size lives in the node's scale factors (output scale = size x input scale), so the
/// output holds the sum read at the output scale.
class ReduceMeanLayer : public ReduceLayer
{
public:
  ReduceMeanLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ReduceMeanLayer(const ReduceMeanLayer& other) = default;
  ~ReduceMeanLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// sumOverDim of each reduced packed dimension, in order.
  void applyReduceOp(CTileTensor& tensor) const override;

  /// Duplicates the gradient over the reduced packed dimension and multiplies it by
  /// s_in / (reducedDimSize x s_out), the node's input and output scale factors.
  /// @throws assert_error "reducedDims.size() == 1" for an axis over several packed dimensions.
  void applyInverseReduceOp(CTileTensor& tensor) const override;
};

} // namespace orvane
