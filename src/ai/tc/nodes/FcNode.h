#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// FcNode is a fully connected layer on a 2-D [batch, inputs] tensor: weights "weights"
/// ([inputs, outputSize]) and, when hasBias, "bias" ([outputSize]). Its output scale does not
/// follow its input scale.
class FcNode : public TcNode
{
public:
  int outputSize = -1;
  bool hasBias = true;
  /// Whether this node's layer flattens its input (set by the network builder).
  bool performFlatten = false;
  /// Whether the node runs in the interleaved tile layout (set by the network builder).
  bool interleaved = false;

  FcNode();
  ~FcNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Fully_Connected"; }

  /// Returns inputs x outputs, plus the outputs with a bias. @throws std::overflow_error beyond int.
  int getNumParameters() const override;

  /// Declares the weight shapes, then requires a 2-D input; the output height is outputSize.
  /// @throws std::runtime_error "Fully-connected layer must have a 2D input, received the
  ///         following input: <shape>".
  void stepValidateAndInitPlainInfo() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;

  /// @throws std::runtime_error "FcNode::stepRunHe not implemented".
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;

  bool isOutputScaleIndependentOfInputScale() const override { return true; }

  /// Replaces the input per-feature scale factors of an interleaved node.
  /// @throws std::invalid_argument "per-feature scales supported only for interleaved" or
  ///         "per-feature scales supported only for input".
  void updatePerFeatureScaleFactors(const std::vector<double>& scales, bool isInput) override;

  bool canAbsorbPerFeatureScales() const override { return interleaved; }

  /// Returns 5 when interleaved, else 3. @throws assert_error for a non-2-D input.
  int getMinApplicableTileOrder() const override;

  /// Returns the height of the first input node's output shape.
  /// @throws std::out_of_range without an input node.
  int getInputSize() const;
};

} // namespace orvane
