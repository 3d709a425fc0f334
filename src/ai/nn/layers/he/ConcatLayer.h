#pragma once

#include "ai/nn/layers/he/BinaryOpLayer.h"

namespace orvane {

/// ConcatLayer implements the Concat node: its two encrypted inputs joined along the node's axis,
/// input 0 first. The other input is brought into the stable input's layout except along the
/// concatenation dim, where the two extents differ.
///
/// Saved form: BinaryOpLayer's, then concatDim as a 32-bit integer.
class ConcatLayer : public BinaryOpLayer
{
public:
  ConcatLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ConcatLayer(const ConcatLayer& other) = default;
  ~ConcatLayer() override = default;

  /// Writes the saved form. Returns the bytes written.
  /// @throws the validateInitWeights errors.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the saved form; the layer changes only when all of it was read. Returns the bytes read.
  /// @throws BinaryOpLayer::load's errors.
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// BinaryOpLayer::init, then concatDim: the packed dim of the node's axis in the output layout.
  /// @throws std::bad_cast for a node that is not a ConcatNode; BinaryOpLayer::init's errors.
  void init(const TcNode& node) override;

  /// Gives input 0 the first entries of the output gradient along the axis and input 1 the rest.
  /// @throws assert_error "inputs.size() == 2", "getTcNode().getInputScaleFactors().at(0) ==
  ///         getTcNode().getOutputScaleFactor()", the same for input 1,
  ///         "!shouldReorderDimsAndModifyTileLayoutOfOther()"; the validateInitWeights,
  ///         validateInputs and slicing errors.
  void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// The plan that moves each of the other input's packed dims to where the stable input keeps the
  /// same original dim; nothing duplicated, the output in the stable layout.
  /// @throws std::bad_cast for a node that is not a BinaryOpNode; std::out_of_range for a missing
  ///         layout; assert_error "otherLayout.getOrigOrder() == stableLayout.getOrigOrder()".
  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const override;

  /// other becomes the concatenation along concatDim of the inputs in node order.
  /// @throws assert_error "concatDim != -1" before init; TTRemapOps::getConcatenate's errors.
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const override;

  /// The base layout with the concatenation dim left without original size, duplication or
  /// unknown slots (same tile size and interleaving).
  /// @throws as validateInit.
  TTShape getNewTileLayoutForOther() const override;

  /// The concatenation may take one chain index.
  int getConsumedDepth() const override;

  int getConcatDim() const { return concatDim; }

private:
  int concatDim = -1;
};

} // namespace orvane
