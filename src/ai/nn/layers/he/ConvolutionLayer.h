#pragma once

#include "ai/nn/layers/he/HeLayer.h"

#include <optional>
#include <utility>

namespace orvane {

class ConvolutionNode;

/// ConvolutionLayer implements a convolution node (ConvolutionNode, not interleaved) of one input
/// channel as the first layer after the network input. Two packings of the input
/// [dim 0, dim 1, batch]:
///
/// - image to column: the client sends the image unfolded into its convolution windows, dim 0
///   the window element k = i * kernelWidth + j, dim 1 the output position and filter p * F + f
///   (position-major, filter-minor; p = row * outWidth + column, F filters), so the convolution is
///   one multiply-and-sum over dim 0 with a filter tensor that repeats every filter at every
///   position, plus the biases one chain index lower;
/// - batch packing (tile size 1 in dims 0 and 1): dim 0 the image rows, dim 1 the columns, the
///   samples along the slots; TTConvolution convolves it (no padding).
///
/// The output is [1, outHeight * outWidth * F, batch] under the XB mapping, dim 1 ordered as the
/// unfolded input's. Filters are multiplied by output scale / input scale (and the per-feature
/// output scales), biases by the output scale (and those scales). The weights "Filters" and
/// "Bias" are HeLayer weight slots 0 and 1 (1 empty without bias); the saved form is HeLayer's.
class ConvolutionLayer : public HeLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not a ConvolutionNode.
  ConvolutionLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ConvolutionLayer(const ConvolutionLayer& other) = default;
  ~ConvolutionLayer() override = default;

  /// HeLayer::save.
  std::streamoff save(std::ostream& stream) const override;
  /// HeLayer::load.
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// Refuses a node that is not fed by the network input, then the common initialisation, the
  /// input checks and the filters.
  /// @throws std::invalid_argument "Convolution layer of image to column packing must be the
  ///         first layer of the NN", "Convolution layer in batch packing takes no padding";
  ///         initCommonInfo's, validateInputShapesInInit's and loadWeightsFromPlain's errors.
  void init(const TcNode& node) override;

  /// Completes an incomplete input layout from getInputShapeForEncoding, then checks it.
  /// @throws as validateInit; std::invalid_argument (reported) "Convolution input shape must be
  ///         3D", "Convolution input shape must have <n> slots", "Convolution input shape does
  ///         not equal expected at dim <0|1|2>", "Convolution input shape should have no
  ///         duplicated values at dim 2".
  void validateInputShapesInInit() override;

  /// Returns the input's tile sizes with the original sizes of the packing (see the class
  /// comment); the batch size too when the model fixes it.
  /// @throws as validateInit; assert_error "index == 0".
  TTShape getInputShapeForEncoding(int index) const override;

  /// Builds the filters (and biases) from the node's plain weights.
  /// @throws as validateInit; std::bad_cast for another node class; std::invalid_argument for a
  ///         missing weight name; std::runtime_error "Expecting shape ..." for filters other than
  ///         [kernelHeight, kernelWidth, 1, numFilters] or biases other than [1, numFilters];
  ///         assert_error "getTcNode().getInputPerFeatureScaleFactors().empty()".
  void loadWeightsFromPlain(const TcNode& node) override;

  /// Encodes (or encrypts) the filters at the input's chain index (adjusted for bootstrapping)
  /// and the biases one lower.
  /// @param w [kernelHeight, kernelWidth, numFilters], scaled.
  /// @param b [1, 1, numFilters], scaled, when the node has a bias.
  void initFilters(const DoubleTensor& w, const std::optional<DoubleTensor>& b);

  /// Returns the tile layouts of the filters and of the biases (incomplete where the tensors set
  /// the sizes).
  /// @throws as validateInit.
  std::pair<TTShape, TTShape> buildFiltersAndBiasesShapes() const;

  /// Returns the filters and biases tensors in the packing's arrangement.
  /// @throws as validateInit.
  std::pair<DoubleTensor, std::optional<DoubleTensor>>
  buildFiltersAndBiasesTensors(const DoubleTensor& w, const std::optional<DoubleTensor>& b) const;

  /// Returns whether the input is batch packed (tile size 1 in dims 0 and 1).
  /// @throws as validateInit.
  bool isBatchPackingMode() const;

  /// output = the convolution of input 0 (see the class comment).
  /// @throws the validateInitWeights and validateInputs errors; the tile operations' errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns TENSOR_DIM_MAPPING_XB.
  /// @throws as validateInit; std::out_of_range without an input mapping; std::invalid_argument
  ///         "Convolution layer of image to column packing must have an input in XYB__C dimension
  ///         mapping" for an input mapping other than the image mapping of the configuration's
  ///         channel order.
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// Returns the filters' and biases' sizes, summed in batch packing (both awake together), else
  /// the larger.
  /// @throws as HeLayer::getEstimatedMemoryUsageBytesForList.
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;

  /// The weight slots.
  const std::shared_ptr<TileTensor>& getFilters() const { return weights.at(0); }
  const std::shared_ptr<TileTensor>& getBiases() const { return weights.at(1); }

private:
  // convNode returns the layer's node. @throws std::bad_cast for another node class.
  const ConvolutionNode& convNode() const;
  // numOutputPositions returns outHeight * outWidth of the node's output.
  int numOutputPositions() const;
};

} // namespace orvane
