#pragma once

#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/BinaryOpInfo.h"

#include <optional>

namespace orvane {

/// FcLayer implements a fully connected node (FcNode, not interleaved) on an encrypted [batch,
/// features] input as a broadcasting product: the input is the stable operand, kept in its tile
/// layout; the weight matrix [inputs, outputs] is laid out with its input dim on the packed dim h
/// that holds the features and its output dim on another packed dim o, duplicated along the
/// batch. Forward duplicates the input along o (for two or more outputs, cleared of unknown unused
/// slots first when it has some), multiplies by the weights and sums over h, then adds the bias,
/// which is encoded one chain index below the weights. The weights are multiplied by output scale
/// / input scale and the bias by the output scale.
///
/// Backward (one output only) accumulates the weight and bias gradients and gives the input
/// gradient, all at the scales of their forward values.
///
/// Saved form: the HeLayer form (weights "weights" and "bias", slot 1 empty without bias), then the
/// plan (BinaryOpInfo), inputSize and outputSize (int32 each).
class FcLayer : public HeLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not an FcNode.
  FcLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  FcLayer(const FcLayer& other) = default;
  ~FcLayer() override = default;

  /// Writes the saved form. Returns the bytes written.
  /// @throws the validateInitWeights errors.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the saved form; the layer changes only when all of it was read. Returns the bytes read.
  /// @throws HeLayer::load's, BinaryOpInfo::load's and the reader's errors.
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// The common initialisation with the output layout, the plan, the sizes, the input checks,
  /// then the weights.
  /// @throws initCommonInfo's, deduceInfo's, validateInputShapesInInit's and
  ///         loadWeightsFromPlain's errors; std::out_of_range without an input shape.
  void init(const TcNode& node) override;

  /// Sets the weight scales (output / input scale, and the output scale for the bias) and builds
  /// the weights from the node's plain weights (zeros on the empty simulation context).
  /// @throws as validateInit; std::bad_cast for another node class; std::out_of_range for a
  ///         missing scale factor or plain weight; std::runtime_error "Expecting shape ..." for
  ///         weights other than [inputSize, outputSize] or a bias other than [outputSize].
  void loadWeightsFromPlain(const TcNode& node) override;

  /// Encodes (or encrypts) the weights, arranged by the plan, at the input's chain index (one
  /// lower when forward clears the input; adjusted for bootstrapping) and the bias one below.
  /// @throws assert_error "biasVals.has_value()" in the transformer mode; the encoder's errors.
  void initWeights(DoubleTensor& weightVals, std::optional<DoubleTensor>& biasVals);

  /// output = (input 0, cleared and duplicated as needed) x weights summed over the plan's sumDim,
  /// plus the bias.
  /// @throws the validateInitWeights and validateInputs errors; the tile operations' errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Accumulates the weight gradient (x g summed over the batch, times weight scale / (output
  /// scale x input scale)) and the bias gradient (g summed over the batch), and appends the input
  /// gradient g x weights x input scale / (output scale x weight scale).
  /// @throws the validateInitWeights and validateInputs errors; assert_error "inputs.size() == 1",
  ///         "weights->getShape().getOriginalSizes().at(dim) == 1" for more than one output.
  void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// Returns the plan's outputLayout for the layer's input mappings.
  /// @throws as deduceInfo.
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// Returns the plan for the given input mappings (see the class comment; the transformer mode's
  /// general mapping has a fixed plan).
  /// @throws std::out_of_range without a mapping; assert_error "inputLayout.getOrder() >= 3",
  ///         "inputLayout.getOrigOrder() == 2", "inputLayout == expected".
  BinaryOpInfo deduceInfo(const std::vector<TensorDimensionMapping>& layouts) const;

  /// Whether forward clears the input's unknown unused slots along the duplicated dim, and
  /// whether it duplicates the input there: each only for two or more outputs.
  /// @throws as validateInit; assert_error "info.dimsToDupInStable.size() == 1".
  bool requiresClear() const;
  bool requiresDuplicate() const;
  /// The packed dim along which the input is duplicated (the outputs' dim), and the one summed
  /// (the features' dim).
  /// @throws as validateInit; assert_error "info.dimsToDupInStable.size() == 1" (getDimDuplicated).
  int getDimDuplicated() const;
  int getDimSummedOver() const;

  /// @throws as validateInit.
  const BinaryOpInfo& getInfo() const;
  int getInputSize() const { return inputSize; }
  int getOutputSize() const { return outputSize; }

private:
  BinaryOpInfo info;
  int inputSize = -1;
  int outputSize = -1;

  bool isTransformerMode() const;
};

} // namespace orvane
