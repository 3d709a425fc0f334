#pragma once

#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/BinaryOpInfo.h"

#include <string>
#include <vector>

namespace orvane {

/// ConstantOperandLayer is the base of the encrypted layers that combine one encrypted input with
/// a constant of the network held as the layer's weight 0 (the unary addition, difference, product
/// and matrix product). The input is the stable operand of the broadcasting plan (BinaryOpInfo)
/// and the constant the other one: the concrete layer deduces the plan at initialisation
/// (deducePlan) and encodes the constant in the input's tile layout; forward starts from the input
/// cleared and duplicated as the plan says (clearAndDuplicateInPlace).
///
/// Saved form: the HeLayer form (with the weight), then the plan (BinaryOpInfo). Concrete layers
/// with fields of their own append them after it.
class ConstantOperandLayer : public HeLayer
{
public:
  ConstantOperandLayer(const ConstantOperandLayer& other) = default;
  ~ConstantOperandLayer() override = default;

  /// Writes the saved form. Returns the bytes written.
  /// @throws the validateInitWeights errors.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the saved form; the layer changes only when all of it was read. Returns the bytes read.
  /// @throws HeLayer::load's and BinaryOpInfo::load's errors.
  std::streamoff load(std::istream& stream) override;

  /// Returns the plan's outputLayout. @throws as validateInit; deducePlan's errors.
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// Returns whether forward clears the input: a dim it duplicates has unknown unused slots in
  /// the recorded input layout. @throws as validateInit.
  bool requiresClear() const;

  /// Returns the dims along which forward duplicates the input. @throws as validateInit.
  std::vector<int> getDimsDuplicated() const;

  /// Returns the plan. @throws as validateInit.
  const BinaryOpInfo& getInfo() const;

protected:
  /// A layer for node layerIndex with one null weight slot per name and a default plan.
  ConstantOperandLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex,
                       const std::vector<std::string>& weightNames);

  BinaryOpInfo info;

  /// Returns the plan of node under the recorded input layouts (the concrete layer's deduceInfo).
  virtual BinaryOpInfo deducePlan(const TcNode& node) const = 0;

  /// Encodes constant (already scaled; the zero constant of the node's weight shape on the empty
  /// simulation context) into weight 0: moved into the packed order of the plan's otherLayout, or
  /// permuted by its permToApplyOnOther, in the input's tile layout duplicated along
  /// dimsToDupInOther, at the input's chain index (one lower when forward clears the input)
  /// adjusted by getAdjustedWeightCi(.., strictChainIndex).
  /// @throws the mapping's, the reordering's and the encoder's errors.
  void encodeConstant(DoubleTensor& constant, bool strictChainIndex);

  /// Clears input (when requiresClear) and duplicates it along the plan's dimsToDupInStable.
  void clearAndDuplicateInPlace(CTileTensor& input) const;
};

} // namespace orvane
