#pragma once

#include "ai/nn/layers/he/ConstantOperandLayer.h"
#include "ai/tc/BinaryOpInfo.h"

#include <memory>
#include <vector>

namespace orvane {

class SubUnaryNode;

/// SubUnaryLayer implements the Sub_Unary node: one encrypted input minus a constant of the
/// network (the layer's weight "Weights"), or the constant minus the input when the node's
/// weightIsLeft is set, element-wise with numpy broadcasting. The constant is multiplied by the
/// input's scale factor, so both operands carry the input's scale, and laid out as MulUnaryLayer
/// lays its constant out. The layer does not train: backward is the base's refusal.
///
/// Saved form: the HeLayer form (with the weight), then the plan (BinaryOpInfo).
class SubUnaryLayer : public ConstantOperandLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not a SubUnaryNode.
  SubUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  SubUnaryLayer(const SubUnaryLayer& other) = default;
  ~SubUnaryLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// The common initialisation, the plan, the input checks, then the weight.
  /// @throws initCommonInfo's, deduceInfo's and loadWeightsFromPlain's errors.
  void init(const TcNode& node) override;

  /// Takes the weight scale (the input scale) and the node's constant times it, permuted into the
  /// input's dimension order (an all-zero constant of the declared shape on the empty simulation
  /// context), then initWeights.
  /// @throws as validateInit; std::bad_cast for another node class; std::out_of_range for a
  ///         missing scale factor or weight; the shape check's error for a constant of another
  ///         shape than declared; initWeights' errors.
  void loadWeightsFromPlain(const TcNode& node) override;

  /// Encodes the (scaled, permuted) constant into the weight: the input's tile layout duplicated
  /// along the plan's dimsToDupInOther, one chain index below the input when forward clears it.
  /// @throws as validateInit; the encoder's errors.
  void initWeights(DoubleTensor& constant);

  /// output = input 0 (cleared and duplicated as the plan says) - the weight, or the weight - it
  /// (negation, then addition) when the node's weightIsLeft is set.
  /// @throws the validateInitWeights and validateInputs errors; the tile operations' errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns the element-wise plan of the node's input (stable) and constant (other), the
  /// permutation completed.
  /// @throws std::out_of_range for a missing layout, input shape or weight shape; the planner's
  ///         errors, std::runtime_error "not implemented for generalized" for a general input
  ///         layout among them.
  static BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts);

private:
  const SubUnaryNode* node;
  BinaryOpInfo deducePlan(const TcNode& tcNode) const override;

  // weight returns the base's weight slot 0. Not a stored pointer: load and updateWeights replace
  // the base's weight list, which would leave such a pointer dangling.
  std::shared_ptr<TileTensor>& weight() { return weights.at(0); }
  const std::shared_ptr<TileTensor>& weight() const { return weights.at(0); }
};

} // namespace orvane
