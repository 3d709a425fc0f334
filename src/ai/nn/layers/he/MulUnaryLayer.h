#pragma once

#include "ai/nn/layers/he/ConstantOperandLayer.h"
#include "ai/tc/BinaryOpInfo.h"

#include <memory>
#include <vector>

namespace orvane {

class MulUnaryNode;

/// MulUnaryLayer implements the Mul_Unary node: one encrypted input times a constant of the
/// network (the node's plain weight, the layer's weight "Weights"), element-wise with numpy
/// broadcasting. The input is the stable operand and the constant the other one: the constant is
/// multiplied by its weight scale (output scale / input scale), permuted into the input's tile
/// layout and duplicated along the dims where the input is larger when encoded; where the
/// constant is larger, forward duplicates the input (clearing its unknown unused slots first).
/// The layer trains: backward gives the constant's and the input's gradients.
///
/// Saved form: the HeLayer form (with the weight), then the plan (BinaryOpInfo, without its
/// otherLayout, which only encoding uses).
class MulUnaryLayer : public ConstantOperandLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not a MulUnaryNode.
  MulUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  MulUnaryLayer(const MulUnaryLayer& other) = default;
  ~MulUnaryLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// Reads the saved form (ConstantOperandLayer::load), then gives the weight the mapping and
  /// scale that initialisation gave it (neither is saved), for decryptDecode. Returns the bytes read.
  /// @throws ConstantOperandLayer::load's errors; deducePlan's errors.
  std::streamoff load(std::istream& stream) override;

  /// The common initialisation, the plan, the constant's mapping, the input checks, the weight.
  /// @throws initCommonInfo's, deduceInfo's and loadWeightsFromPlain's errors.
  void init(const TcNode& node) override;

  /// Takes the weight scale and the node's constant times it (an all-zero constant of the
  /// declared shape on the empty simulation context), then initWeights.
  /// @throws as validateInit; std::bad_cast for another node class; std::out_of_range for a
  ///         missing scale factor or weight; the shape check's error for a constant of another
  ///         shape than declared; initWeights' errors.
  void loadWeightsFromPlain(const TcNode& node) override;

  /// Encodes the (scaled) constant into the weight: the input's tile layout duplicated along the
  /// plan's dimsToDupInOther, one chain index below the input when forward clears it.
  /// @throws as validateInit; the reordering's and the encoder's errors.
  void initWeights(DoubleTensor& constant);

  /// output = input 0 (cleared and duplicated as the plan says) x the weight.
  /// @throws the validateInitWeights and validateInputs errors; the tile operations' errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Adds G x input, summed to the weight's shape and multiplied by w / (b x a0), to the weight
  /// gradient, and appends G x weight, summed to the input's shape and multiplied by
  /// a0 / (b x w) (a0 the input scale, b the output scale, w the weight scale). The input is
  /// cleared and duplicated as forward does before it multiplies the gradient.
  /// @throws the validateInitWeights and validateInputs errors; assert_error "inputs.size() ==
  ///         1"; std::out_of_range before the gradients were reset; the tile operations' errors.
  void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// Returns the plan of the node's input (stable) and constant (other): the element-wise plan,
  /// then the constant's mapping from the permutation, then the permutation completed; under a
  /// general input layout, the generalized plan.
  /// @throws std::out_of_range for a missing layout, input shape or weight shape; the
  ///         deductions' errors.
  static BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts);

private:
  const MulUnaryNode* node;
  BinaryOpInfo deducePlan(const TcNode& tcNode) const override;

  // weight returns the base's weight slot 0. Not a stored pointer: load and updateWeights replace
  // the base's weight list, which would leave such a pointer dangling.
  std::shared_ptr<TileTensor>& weight() { return weights.at(0); }
  const std::shared_ptr<TileTensor>& weight() const { return weights.at(0); }
};

} // namespace orvane
