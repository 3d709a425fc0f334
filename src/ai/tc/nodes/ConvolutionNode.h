#pragma once

#include "ai/tc/nodes/Sliding2DNode.h"

namespace orvane {

/// ConvolutionNode is a 2-D convolution over image data: weights "filters" ([kernel height,
/// kernel width, channels per filter, filters], or [.., filters, channels per filter] when
/// grouped) and, when hasBias, "bias" ([1, filters]). Grouping is supported only depth-wise
/// (channels = filters = groups). Its output scale does not follow its input scale.
class ConvolutionNode : public Sliding2DNode
{
public:
  int numFilters = -1;
  int groups = 1;
  bool hasBias = true;
  /// Whether the node runs in the interleaved tile layout (set by the network builder).
  bool interleaved = false;

  ConvolutionNode();
  ~ConvolutionNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return CONV_2D_NODE; }
  std::string getTypeAsString() const override { return "Convolution"; }

  /// Returns filters x kernel area x channels per filter, plus the biases.
  /// @throws std::overflow_error beyond the int range.
  int getNumParameters() const override;

  /// Window validation, then the weight shapes and the output channels.
  /// @throws std::runtime_error "In convolution layer, multiple groups are currently supported
  ///         only if ..." for a grouped convolution that is not depth-wise.
  void stepValidateAndInitPlainInfo() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// @throws std::runtime_error "ConvolutionNode::stepRunHe not implemented".
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;

  bool isOutputScaleIndependentOfInputScale() const override { return true; }

  /// Replaces the input (interleaved only) or output per-feature scale factors.
  /// @throws std::runtime_error "Setting per-feature input scales is supported for convolution
  ///         only in interleaved mode".
  void updatePerFeatureScaleFactors(const std::vector<double>& scales, bool isInput) override;

  bool canAbsorbPerFeatureScales() const override { return true; }

  /// Returns 5 when interleaved, else 3. @throws assert_error for a non-4-D input.
  int getMinApplicableTileOrder() const override;

  /// Returns the input channels divided by groups.
  int getNumChannelsPerFilter() const;
  bool hasMultiGroups() const { return groups > 1; }
};

} // namespace orvane
