#pragma once

#include "ai/nn/layers/he/BinaryOpLayer.h"

namespace orvane {

/// AddBinaryLayer implements the Add_Binary node: the sum of two encrypted inputs with
/// broadcasting. The saved form is BinaryOpLayer's.
class AddBinaryLayer : public BinaryOpLayer
{
public:
  AddBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  AddBinaryLayer(const AddBinaryLayer& other) = default;
  ~AddBinaryLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// Fills one gradient per input: the output gradient summed down to that input's shape.
  /// @throws assert_error "!shouldReorderDimsAndModifyTileLayoutOfOther()",
  ///         "getTcNode().getInputScaleFactors().at(i) == getTcNode().getOutputScaleFactor()"; the
  ///         validateInitWeights and validateInputs errors.
  void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// The element-wise plan with the stable input's mapping; permToApplyOnOther names the other
  /// input's packed dims.
  /// @throws std::bad_cast for a node that is not a BinaryOpNode; assert_error
  ///         "inputLayouts.at(1 - indexOfOther) == inputLayouts.at(indexOfOther)" for two different
  ///         general mappings; the deductions' errors; std::runtime_error
  ///         "A permutation cannot be converted to the packed layout of a general dimension mapping" for a general
  ///         other mapping.
  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const override;

  /// other becomes other + stable.
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const override;
};

} // namespace orvane
