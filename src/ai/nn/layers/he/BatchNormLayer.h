#pragma once

#include "ai/nn/layers/he/HeLayer.h"

#include <vector>

namespace orvane {

/// BatchNormLayer implements the Batch_Norm node on one encrypted input: per feature i along the
/// node's axis, y = m[i] x + a[i] with m[i] = scales[i] / sqrt(vars[i] + epsilon) and a[i] =
/// biases[i] - means[i] m[i], both plain per-feature weights ("valsToMult", "valsToAdd") broadcast
/// over the other dims by duplication. The multiplication runs only when the node's per-feature
/// scales cannot travel (NO_PROPAGATION); otherwise m lives in the neighbours' scale factors and
/// the layer only adds, at the input's chain index. a carries the input's scale factor (and, with
/// FORWARD_PROPAGATION, the output's per-feature factors). The layout does not change.
///
/// Saved form: the HeLayer form (with both weights), then numFeatures as a 32-bit integer.
class BatchNormLayer : public HeLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not a BatchNormNode.
  BatchNormLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  BatchNormLayer(const BatchNormLayer& other) = default;
  ~BatchNormLayer() override = default;

  /// Writes the saved form. Returns the bytes written.
  /// @throws the validateInitWeights errors.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the saved form; the layer changes only when all of it was read. Returns the bytes read.
  /// @throws HeLayer::load's errors; std::runtime_error for a truncated stream.
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// The common initialisation, numFeatures, the input checks, then the weights.
  /// @throws initCommonInfo's and loadWeightsFromPlain's errors.
  void init(const TcNode& node) override;

  /// Builds valsToMult (NO_PROPAGATION only) and valsToAdd from the node's plain weights.
  /// @throws as validateInit; std::bad_cast for another node class; assert_error
  ///         "getTcNode().getInputPerFeatureScaleFactors().empty()",
  ///         "getTcNode().getOutputPerFeatureScaleFactors().empty()"; the node's variance check;
  ///         std::out_of_range for a missing weight or a list shorter than numFeatures.
  void loadWeightsFromPlain(const TcNode& node) override;

  /// y = valsToMult * x (then relinearised and rescaled; NO_PROPAGATION only) + valsToAdd.
  /// @throws the validateInitWeights and validateInputs errors; the tile operations' errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns input 0's layout. @throws as validateInit.
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// Builds valsToMult from the per-feature factors m.
  /// @throws the validateInitWeights errors; assert_error "getTcNode().perFeatureScalesPropagation
  ///         == NO_PROPAGATION"; the encoder's errors.
  void initValsToMult(const std::vector<double>& m);

  /// Builds valsToAdd from the node's weights: one chain index below the multiplication's input
  /// when the layer multiplies, else at the input's chain index.
  /// @throws the validateInitWeights errors; std::bad_cast for another node class; std::out_of_range
  ///         for a missing weight, a list shorter than numFeatures or missing per-feature factors.
  void updateValsToAdd(const TcNode& node);

  /// Returns the weight holding v[i] in the whole tile slice of feature i, at chainIndex.
  /// @throws as validateInit; std::out_of_range for v shorter than numFeatures; the encoder's errors.
  std::shared_ptr<TileTensor> buildWeightFromVals(const std::vector<double>& v, int chainIndex, int weightIndex) const;

  int getNumFeatures() const { return numFeatures; }

private:
  int numFeatures = 0;
};

} // namespace orvane
