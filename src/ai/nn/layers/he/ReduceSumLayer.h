#pragma once

#include "ai/nn/layers/he/ReduceLayer.h"

namespace orvane {

/// ReduceSumLayer implements the Reduce_Sum node: sums over every packed dimension of the axis.
/// It does not train (applyInverseReduceOp is the base's refusal).
class ReduceSumLayer : public ReduceLayer
{
public:
  ReduceSumLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ReduceSumLayer(const ReduceSumLayer& other) = default;
  ~ReduceSumLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// sumOverDim of each reduced packed dimension, in order.
  void applyReduceOp(CTileTensor& tensor) const override;
};

} // namespace orvane
