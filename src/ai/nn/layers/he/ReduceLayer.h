#pragma once

#include "ai/nn/layers/he/HeLayer.h"

#include <vector>

namespace orvane {

/// ReduceLayer is the base of the layers that reduce their input over one original dimension
/// (the ReduceNode's axis): it finds the packed dimensions holding that dimension, clears unknown
/// slots when one of them has some, and lets the concrete class reduce (applyReduceOp). Training
/// turns the output gradient into the input gradient by applyInverseReduceOp.
///
/// Saved form: the HeLayer body, reducedDims (an int32 count, at most MAX_LOADED_REDUCED_DIMS,
/// and the values), reducedDimSize (int32).
class ReduceLayer : public HeLayer
{
public:
  /// Largest count of reducedDims that load accepts.
  static constexpr int MAX_LOADED_REDUCED_DIMS = 100000;

  ReduceLayer(const ReduceLayer& other) = default;
  ~ReduceLayer() override = default;

  /// The HeLayer body, then reducedDims and reducedDimSize.
  /// @throws the validateInitWeights errors.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads what save writes; the layer changes only when all of it was read.
  /// @throws HeLayer::load's errors; std::runtime_error for a count above
  ///         MAX_LOADED_REDUCED_DIMS, a negative one or a truncated stream.
  std::streamoff load(std::istream& stream) override;

  /// The common initialisation, then the packed dimensions and size of the node's axis.
  /// @throws initCommonInfo's errors; std::bad_cast for a node that is not a ReduceNode.
  void init(const TcNode& node) override;

  /// Copies the input, clears its unknown slots once when a reduced packed dimension has some in
  /// the recorded input layout, then applyReduceOp.
  /// @throws the validateInitWeights and validateInputs errors; applyReduceOp's.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Appends a copy of the output gradient passed through applyInverseReduceOp.
  /// @throws the validateInitWeights and validateInputs errors; assert_error "inputs.size() ==
  ///         1"; applyInverseReduceOp's.
  void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// Returns the input mapping, without the node's axis unless the node keeps it (the packed
  /// dimensions stay; those of the axis then carry nothing).
  /// @throws as validateInit; std::bad_cast for a node that is not a ReduceNode.
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// Returns whether a reduced packed dimension has unknown unused slots in the recorded input
  /// layout. @throws as validateInit.
  bool requiresClear() const;

  /// Reduces tensor in place over reducedDims.
  virtual void applyReduceOp(CTileTensor& tensor) const = 0;
  /// Turns an output gradient into the input gradient in place.
  /// @throws std::runtime_error "Not implemented." here.
  virtual void applyInverseReduceOp(CTileTensor& tensor) const;

  const std::vector<int>& getReducedDims() const { return reducedDims; }
  int getReducedDimSize() const { return reducedDimSize; }

protected:
  ReduceLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);

  /// sumOverDim of each reduced packed dimension, in order (the reduction of both concrete
  /// layers).
  void sumOverReducedDims(CTileTensor& tensor) const;

  /// The packed dimensions of the first input holding the reduced dimension, in mapping order.
  std::vector<int> reducedDims;
  /// The size of the reduced dimension in the node's first input shape.
  int reducedDimSize = -1;
};

} // namespace orvane
