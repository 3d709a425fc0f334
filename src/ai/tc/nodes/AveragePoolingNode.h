#pragma once

#include "ai/tc/nodes/Sliding2DNode.h"

namespace orvane {

/// AveragePoolingNode averages image data over a 2-D window; padded positions count as zeros, so
/// the divisor is always the full window area. Under encryption it is a sum pooling whose
/// division lives in the scale factors: output scale = input scale x window area.
class AveragePoolingNode : public Sliding2DNode
{
public:
  AveragePoolingNode() = default;
  ~AveragePoolingNode() override = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return AVERAGE_POOLING_NODE; }
  std::string getTypeAsString() const override { return "Average_Pooling"; }

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Resolves the padding as Sliding2DNode does.
  /// @throws std::runtime_error when "same" padding adds pads: that format leaves them out of the
  ///         average, while this node always counts them.
  void stepValidateAndInitPlainInfo() override;

  /// @throws std::runtime_error "AveragePoolingNode::stepRunHe not implemented".
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;

  /// Replaces both the input and the output per-feature scale factors.
  void updatePerFeatureScaleFactors(const std::vector<double>& scales, bool isInput) override;

  /// Sets input scale index to scale and the output scale to scale x window area.
  /// @throws std::out_of_range beyond the input scale factors.
  void setInputScaleFactor(double scale, int index) override;

  /// Sets the output scale to scale and input scale 0 to scale / window area.
  /// @throws std::out_of_range without an input scale factor.
  void setOutputScaleFactor(double scale) override;

  bool canPropagatePerFeatureScales() const override { return true; }

  /// Returns 4. @throws assert_error for a non-4-D input.
  int getMinApplicableTileOrder() const override;
};

} // namespace orvane
