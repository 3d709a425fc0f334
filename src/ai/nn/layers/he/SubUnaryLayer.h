#pragma once

#include "ai/nn/layers/he/HeLayer.h"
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
class SubUnaryLayer : public HeLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not a SubUnaryNode.
  SubUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  SubUnaryLayer(const SubUnaryLayer& other) = default;
  ~SubUnaryLayer() override = default;

  /// Writes the HeLayer form, then the plan. @throws the validateInitWeights errors.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the saved form; the layer changes only when all of it was read.
  /// @throws HeLayer::load's and BinaryOpInfo::load's errors.
  std::streamoff load(std::istream& stream) override;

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

  /// Returns the plan's outputLayout. @throws as validateInit; deduceInfo's errors.
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// Returns the element-wise plan of the node's input (stable) and constant (other), the
  /// permutation completed.
  /// @throws std::out_of_range for a missing layout, input shape or weight shape; the planner's
  ///         errors, "not implemented for generalized" for a general input layout among them.
  static BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts);

  /// Returns whether forward clears the input: a dim it duplicates has unknown unused slots in
  /// the recorded input layout. @throws as validateInit.
  bool requiresClear() const;
  /// Returns the dims along which forward duplicates the input. @throws as validateInit.
  std::vector<int> getDimsDuplicated() const;
  /// Returns the plan. @throws as validateInit.
  const BinaryOpInfo& getInfo() const;

private:
  const SubUnaryNode* node;
  BinaryOpInfo info;

  // weight returns the base's weight slot 0. Not a stored pointer: load and updateWeights replace
  // the base's weight list, which would leave such a pointer dangling.
  std::shared_ptr<TileTensor>& weight() { return weights.at(0); }
  const std::shared_ptr<TileTensor>& weight() const { return weights.at(0); }
};

} // namespace orvane
