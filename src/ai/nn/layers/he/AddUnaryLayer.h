#pragma once

#include "ai/nn/layers/he/ConstantOperandLayer.h"
#include "ai/tc/BinaryOpInfo.h"

namespace orvane {

/// AddUnaryLayer implements the Add_Unary node: a weight known to the model owner (a bias, for
/// instance) added to one encrypted input with broadcasting. The input is the stable operand and
/// the weight the other one: the weight is encoded once (encrypted when the network's parameters
/// are), multiplied by the input's scale factor, in a tile layout derived from the input's, with
/// the dims where the input is larger duplicated. Where the weight is larger, forward duplicates
/// the input (clearing its unknown unused slots first, which costs one chain index; the weight is
/// then encoded one chain index lower).
///
/// Saved form: the HeLayer form (with the weight), then the plan (BinaryOpInfo).
class AddUnaryLayer : public ConstantOperandLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not an AddUnaryNode.
  AddUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  AddUnaryLayer(const AddUnaryLayer& other) = default;
  ~AddUnaryLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// Reads the saved form (ConstantOperandLayer::load), then gives the weight the mapping and
  /// scale that initialisation gave it (neither is saved), for decryptDecode. Returns the bytes read.
  /// @throws ConstantOperandLayer::load's errors; deducePlan's errors.
  std::streamoff load(std::istream& stream) override;

  /// The common initialisation, the plan, the weight's mapping, the input checks, then the weight.
  /// @throws std::runtime_error "<node>: a weight of 3 dims has no tile layout under the general
  ///         input layout <mapping>" before anything changes; initCommonInfo's, deduceInfo's and
  ///         loadWeightsFromPlain's errors.
  void init(const TcNode& node) override;

  /// Builds the weight from the node's plain weight times the node's input scale factor (a zero
  /// weight of the declared shape on the empty simulation context).
  /// @throws as validateInit; std::bad_cast for another node class; std::out_of_range for a
  ///         missing scale factor or weight; initWeights' errors.
  void loadWeightsFromPlain(const TcNode& node) override;

  /// Encodes w (already scaled) into the weight slot: laid out as input 0 with the plan's
  /// duplicated dims, one chain index below the input when the input is cleared in forward.
  /// @throws as validateInit; the reordering's and the encoder's errors.
  void initWeights(DoubleTensor w);

  /// output = input 0 (cleared and duplicated as the plan says) + the weight.
  /// @throws the validateInitWeights and validateInputs errors; the tile operations' errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Adds the output gradient, summed to the weight's shape, to the weight gradient, and gives the
  /// input the output gradient summed to its shape.
  /// @throws assert_error "getTcNode().getInputScaleFactor() == getTcNode().getOutputScaleFactor()",
  ///         "weightScales.at(0) == getTcNode().getOutputScaleFactor()", "inputs.size() == 1"; the
  ///         validateInitWeights and validateInputs errors.
  void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// Returns the plan of the node's input (stable) and weight (other): the element-wise plan with
  /// the weight's mapping (packed dim p holds the weight dim the plan names there) and the
  /// permutation completed; under a general input layout, the generalized plan.
  /// @throws std::bad_cast for another node class; std::out_of_range for a missing layout, shape or
  ///         weight shape; the deductions' errors.
  static BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts);

private:
  BinaryOpInfo deducePlan(const TcNode& tcNode) const override;
};

} // namespace orvane
