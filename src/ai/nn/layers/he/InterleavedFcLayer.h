#pragma once

#include "ai/nn/layers/he/HeLayer.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvane {

/// InterleavedFcLayer runs a fully connected node whose input is an encrypted 4-D image (batch,
/// rows, columns, channels) in an interleaved tile layout, as the interleaved convolution and
/// pooling layers leave it. Rather than flattening the image, it multiplies the image, duplicated
/// along a free packed dimension (the output dimension), by a weight tile tensor holding for
/// every output one weight per (row, column, channel), then sums over rows, columns and channels,
/// first across tiles and then inside tiles. The outputs lie along the output dimension. It is
/// never the first layer of a network.
///
/// Weights: HeLayer's weight 0 ("Weights") and 1 ("Bias", absent without a bias). The weights'
/// features (the flattened image) lie over the rows, columns and channels dims; their layouts
/// (a general mapping of the features over those dims) and scales, set by initWeights and load,
/// let decryptDecode give them back as the node's [inputSize, outputSize]. Saved form after
/// HeLayer's (which carries both): inputSize, outputSize, rowsDim, colsDim, channelsDim,
/// batchDim, rowsSize, colsSize, channelsSize (int32).
class InterleavedFcLayer : public HeLayer
{
public:
  InterleavedFcLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  InterleavedFcLayer(const InterleavedFcLayer& other) = default;
  ~InterleavedFcLayer() override;

  std::streamoff save(std::ostream& stream) const override;
  /// Reads the base body (as HeLayer::load) and the nine integers into temporaries, deduces the
  /// weights' layouts and scales from them, then takes them: a failed load leaves the layer
  /// unchanged.
  /// @throws HeLayer::load's and the reader's errors; std::runtime_error "Invalid interleaved fully
  ///         connected layer: its rows, columns, channels, batch and output dims must be distinct
  ///         dims of its <n>-dim input".
  std::streamoff load(std::istream& stream) override;

  /// Reads the plain weights ([inputSize, outputSize], scaled to the output scale and laid out
  /// along the packed dimensions) and bias ([outputSize]), then initWeights. On a debug-empty
  /// context nothing is read.
  /// @throws std::bad_cast for a node that is not an FcNode; assertShapeEquals' errors;
  ///         assert_error "getTcNode().getOutputPerFeatureScaleFactors().empty()".
  void loadWeightsFromPlain(const TcNode& node) override;

  /// Checks the image layout: complete, of the mapping's order, four original dimensions; the
  /// rows, columns and channels hold inputSize values; the batch size or no duplicated batch.
  /// @throws assert_error "!inputShape.isIncomplete()", "inputLayouts.at(0).getOrder() ==
  ///         inputShape.getNumDims()", "inputLayouts.at(0).getOrigOrder() == 4";
  ///         std::invalid_argument "Interleaved FC input shape original sizes X*Y*C should equal
  ///         <n> but equal <m>", "Interleaved FC input shape should have batch size of <b>",
  ///         "Interleaved FC input shape should have no duplicated values".
  void validateInputShapesInInit() override;

  /// Accepts any input layout.
  void validateInputLayouts(const TcNode& node) const override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// @throws std::invalid_argument "Interleaved Fully-Connected layer cannot be a first layer of
  ///         an NN"; the errors of the common initialisation, the checks and the weights.
  void init(const TcNode& node) override;

  /// Returns true: only the output scale affects the values a bootstrap sees.
  bool canOnlyOutputScaleAffectBootstrapVals() const override { return true; }

  /// Multiplies, sums over the image dimensions, adds the bias and optionally flattens.
  /// @throws std::runtime_error "Layer weights have not been initialized yet" without weights (a
  ///         shallow clone); validateInitWeights' and validateInputs' errors; the tile operations'.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns the batch and the outputs (at the output dimension), the image dimensions unmapped,
  /// or merged into one when the node flattens.
  /// @throws assert_error "inputLayouts.size() == 1", "inputLayouts.at(0).getOrigOrder() == 4",
  ///         "inputLayouts.at(0).getOrder() == 5", "resDim == 0 || resDim == 3",
  ///         "res.getOrigOrder() == layerSpec.outputShape.getOrder()".
  TensorDimensionMapping calculateOutputLayout(const TcNode& layerSpec) const override;

  /// Encodes the weights at the product's chain index and the bias one below it (zeros of their
  /// layouts on a debug-empty context), and sets their layouts and scales (none when the weights
  /// carry the input's per-feature scales).
  void initWeights(DoubleTensor& plainWeights, std::optional<DoubleTensor>& plainBias);

  /// Returns (weights layout, bias layout) derived from the input layout.
  std::pair<TTShape, TTShape> buildWeightsAndBiasShapes() const;

  /// Returns the output dimension: the unmapped packed dimension with the largest tile.
  int getDimDuplicated() const;
  std::vector<int> getSummedDims() const { return {rowsDim, colsDim, channelsDim}; }
  /// Returns the sorted image dimensions when the node flattens, else nothing.
  /// @throws assert_error "(res == vector{0, 1, 2}) || (res == vector{1, 2, 3})".
  std::vector<int> getFlattenedDims() const;
  bool requiresClear() const;
  bool requiresDuplicate() const;

  const std::shared_ptr<TileTensor>& getWeightsTensor() const { return weights.at(0); }
  const std::shared_ptr<TileTensor>& getBiasTensor() const { return weights.at(1); }

private:
  int inputSize = -1;
  int outputSize = -1;
  int rowsDim = -1;
  int colsDim = -1;
  int channelsDim = -1;
  int batchDim = -1;
  int rowsSize = -1;
  int colsSize = -1;
  int channelsSize = -1;

  // performsFlattening returns the node's flatten flag.
  bool performsFlattening() const;
};

} // namespace orvane
