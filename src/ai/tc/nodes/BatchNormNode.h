#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// BatchNormNode normalises its input along axis with four per-feature weights "means", "vars",
/// "scales" and "biases": x becomes (x - mean) x scale / sqrt(var + epsilon) + bias. Over the
/// channels of plain-parameter image data it initiates per-feature scales, moving the
/// multiplication into the scales of its neighbours.
class BatchNormNode : public TcNode
{
public:
  /// The dimension whose entries are the features.
  int axis = 0;
  /// Added to each variance.
  double epsilon = 0;

  BatchNormNode();
  ~BatchNormNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return BATCH_NORM_NODE; }
  std::string getTypeAsString() const override { return "Batch_Norm"; }

  /// Returns 4 x the number of features. @throws std::overflow_error beyond int.
  int getNumParameters() const override;

  /// Checks the axis (0 only with a fixed batch size) and declares the four weights [features].
  /// @throws std::runtime_error "Illegal axis <a> for batch normalization with input <shape>".
  void stepValidateAndInitPlainInfo() override;

  /// Draws the four weights, then sets every variance to 1.
  void stepInitRandomWeights(double low, double high, double sparseRate) override;

  /// @throws std::runtime_error as calcPlainMultFactor for a variance it cannot use.
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Sets the per-feature scales by the propagation: forward the output ones to 1 / factor,
  /// backward the input ones to the factor, none clears both.
  /// @throws std::invalid_argument "Cannot inverse vector that contains zero value(s)".
  void initScaleHandlingMembers() override;

  bool initiatesPerFeatureScales() const override;

  /// Returns whether the circuit is in encrypted mode without plain batch-normalisation constants.
  bool isEncryptedParameters() const override;

  /// Returns the input's size along axis.
  int getNumFeatures() const;

  /// Returns scales[i] / sqrt(vars[i] + epsilon) for each feature.
  /// @throws std::runtime_error "Node <type and name>: variance plus epsilon of feature <i> is
  ///         <v>, it must be positive and finite" for such a feature.
  std::vector<double> calcPlainMultFactor() const;

private:
  // checkedVariances returns the flattened variances after checking each against epsilon.
  std::vector<double> checkedVariances() const;
};

} // namespace orvane
