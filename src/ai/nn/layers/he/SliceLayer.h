#pragma once

#include "ai/nn/layers/he/HeLayer.h"

namespace orvane {

class SliceNode;

/// SliceLayer implements the Slice node: keeps [starts[k], ends[k]) of original dimension
/// axes[k]. Each axis is sliced on its packed dimension (CTileTensor::getSlice) when every start
/// on a non-interleaved dimension is a multiple of its tile size; otherwise the whole slice is one
/// remap (TTRemapOps::getSlice). The mapping is unchanged. No weights; the saved form is
/// HeLayer's.
class SliceLayer : public HeLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not a SliceNode.
  SliceLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  SliceLayer(const SliceLayer& other) = default;
  ~SliceLayer() override = default;

  /// HeLayer::save.
  std::streamoff save(std::ostream& stream) const override;
  /// HeLayer::load.
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// The common initialisation, then the weights.
  /// @throws initCommonInfo's errors.
  void init(const TcNode& node) override;

  /// Slices the input; when verbose prints each packed dimension and its range.
  /// @throws the validateInitWeights and validateInputs errors; std::invalid_argument (reported)
  ///         "Operation SliceLayer is not applicable to complex packed dimension" (or "diagonalized
  ///         dimension"); the refusals of the slicing operations (a range beyond the dimension).
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns the input mapping. @throws as validateInit.
  TensorDimensionMapping calculateOutputLayout(const TcNode& layerSpec) const override;

private:
  const SliceNode* sliceNode;
};

} // namespace orvane
