#pragma once

#include "ai/tc/nodes/ReduceNode.h"

namespace orvane {

/// ReduceMeanNode averages its input along axis. Under encryption it is a sum whose division by
/// the dimension size n lives in the scale factors: output scale = n x input scale.
class ReduceMeanNode : public ReduceNode
{
public:
  ReduceMeanNode() = default;
  ~ReduceMeanNode() override = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return REDUCE_MEAN_NODE; }
  std::string getTypeAsString() const override { return "Reduce_Mean"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Returns the output gradient divided by n and spread over the reduced dimension.
  /// @throws std::out_of_range without inputs; assert_error
  ///         "res.at(0).getShape() == inputs.at(0).getShape()".
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;

  /// Sets input scale 0 to scale and the output scale to n x scale.
  /// @throws assert_error "index == 0"; std::out_of_range without an input shape or scale.
  void setInputScaleFactor(double scale, int index) override;

  /// Sets the output scale to scale and input scale 0 to scale / n.
  /// @throws std::out_of_range without an input shape or scale.
  void setOutputScaleFactor(double scale) override;

private:
  // reducedSize returns the input's size along axis.
  int reducedSize() const { return inputShapes.at(0).getDimSize(axis); }
};

} // namespace orvane
