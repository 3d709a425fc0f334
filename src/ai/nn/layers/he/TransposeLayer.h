#pragma once

#include "ai/nn/layers/he/HeLayer.h"

#include <vector>

namespace orvane {

/// TransposeLayer implements the Transpose node: output original dimension i is input original
/// dimension perm[i]. Nothing moves on the tiles: the output is a copy of the input, and only the
/// output layout relabels the packed dimensions. The gradient passes through unchanged.
///
/// Saved form: the HeLayer body, then packedPerm and perm (each an int32 count, at most
/// MAX_LOADED_PERM, and the values).
class TransposeLayer : public HeLayer
{
public:
  /// Largest count of either permutation that load accepts.
  static constexpr int MAX_LOADED_PERM = 100000;

  TransposeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  TransposeLayer(const TransposeLayer& other) = default;
  ~TransposeLayer() override = default;

  /// The HeLayer body, then packedPerm and perm.
  /// @throws the validateInitWeights errors.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads what save writes; the layer changes only when all of it was read.
  /// @throws HeLayer::load's errors; std::runtime_error for a count above MAX_LOADED_PERM or a
  ///         truncated stream.
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// Takes the node's permutation, runs the common initialisation and derives packedPerm.
  /// @throws std::bad_cast for a node that is not a TransposeNode; initCommonInfo's errors.
  void init(const TcNode& node) override;

  /// Copies the input; when verbose prints the permutation.
  /// @throws the validateInitWeights and validateInputs errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Appends a copy of the output gradient.
  /// @throws std::runtime_error "not implemented for generalized" for a general input mapping
  ///         (before any other check); the validateInitWeights and validateInputs errors;
  ///         assert_error "inputs.size() == 1", "getTcNode().getInputScaleFactor() ==
  ///         getTcNode().getOutputScaleFactor()" (compared exactly).
  void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// Returns the input mapping with its original dimensions reordered by the node's permutation.
  /// @throws std::bad_cast for a node that is not a TransposeNode; assert_error "perm.size() ==
  ///         inputLayouts.at(0).getOrigOrder()", "res.getOrigOrder() ==
  ///         layerSpec.outputShape.getOrder()".
  TensorDimensionMapping calculateOutputLayout(const TcNode& layerSpec) const override;

  /// For each packed dimension of the input mapping holding original dimension o, the packed
  /// dimension of input original dimension perm[o]; unmapped ones map to themselves. Empty for a
  /// general input mapping.
  const std::vector<int>& getPackedPerm() const { return packedPerm; }
  const std::vector<int>& getPerm() const { return perm; }

private:
  std::vector<int> packedPerm;
  std::vector<int> perm;
};

} // namespace orvane
