#pragma once

#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/BinaryOpInfo.h"

#include <map>
#include <memory>
#include <utility>

namespace orvane {

/// BinaryOpLayer is the base of the encrypted layers whose node has two encrypted data inputs
/// (a BinaryOpNode). At initialisation the concrete layer deduces the broadcasting plan of its
/// inputs (deduceInfo); in forward the base brings the other input (getIndexOfOther, chosen by the
/// node) into the tile layout of the stable input (the input at 1 - indexOfOther), clears and
/// duplicates dimensions of both as the plan says, bootstraps both when the operation would run
/// out of chain indexes, and lets the concrete layer combine them (performBinaryOp). The result
/// has the stable input's layout.
///
/// The other input is always the one copied and changed; the stable input is copied only when it
/// must be cleared or duplicated. The caller's tensors are never modified.
///
/// Saved form: the HeLayer form, the plan (BinaryOpInfo, without its otherLayout), indexOfOther as
/// a 32-bit integer; concrete layers append their own fields. No weights.
class BinaryOpLayer : public HeLayer
{
public:
  /// A layer for node layerIndex with no weights, a default plan and indexOfOther -1.
  BinaryOpLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  BinaryOpLayer(const BinaryOpLayer& other) = default;
  ~BinaryOpLayer() override = default;

  /// Writes the saved form. Returns the bytes written.
  /// @throws the validateInitWeights errors.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads the saved form; the layer changes only when all of it was read. Returns the bytes read.
  /// @throws HeLayer::load's and BinaryOpInfo::load's errors.
  std::streamoff load(std::istream& stream) override;

  /// The common initialisation, indexOfOther from the node, the plan (deduceInfo), the input
  /// shape checks and, unless the mode flattens convolution strides internally, equal tile sizes
  /// of both inputs; then the (absent) weights.
  /// @throws std::bad_cast for a node that is not a BinaryOpNode; assert_error
  ///         "expectedInputsShapes.at(0).getTileSizes() == expectedInputsShapes.at(1).getTileSizes()";
  ///         initCommonInfo's and deduceInfo's errors.
  void init(const TcNode& node) override;

  /// Brings the other input into the stable input's layout (remap, or a copy), multiplies it by
  /// the node's otherMultFactor when the remap did not, clears and duplicates both operands as the
  /// plan says, bootstraps them when getConsumedDepth needs it, and combines them into output.
  /// @throws the validateInitWeights and validateInputs errors; the errors of the remap, the
  ///         transposition, the tile operations and performBinaryOp.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns an empty map: the layer holds no weight tiles.
  /// @throws the validateInitWeights errors.
  std::map<int, int> getUsedTiles() const override;
  /// Returns an empty map (no tiles of its own).
  std::map<int, int> getUsedConstantTiles() const override;

  /// Returns getEstimatedMemoryUsageBytesAlwaysAwakeLayer.
  /// @throws the validateInitWeights errors; assert_error
  ///         "getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE".
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;

  /// Returns the plan's outputLayout of deduceInfo(node, inputLayouts).
  /// @throws as validateInit; deduceInfo's errors.
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// Returns the broadcasting plan of the two inputs given their mappings.
  virtual BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& layouts) const = 0;

  /// Combines other (the adapted other input, replaced by the result) with stable.
  virtual void performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const = 0;

  /// Returns the tile layout into which the other input is remapped: the stable input's expected
  /// shape reduced to tile sizes and interleaving.
  /// @throws as validateInit.
  virtual TTShape getNewTileLayoutForOther() const;

  /// Returns the multiplicative depth that performBinaryOp consumes (0 here).
  virtual int getConsumedDepth() const;

  // ---------------------------------------------------------------- plan queries

  /// Returns the plan. @throws as validateInit.
  const BinaryOpInfo& getInfo() const;
  /// Returns which input is the other operand (-1 before init).
  int getIndexOfOther() const { return indexOfOther; }

  /// Returns whether the other input must be remapped: the inputs' expected shapes differ in
  /// order, or the plan's permToApplyOnOther moves a dimension.
  /// @throws as validateInit; assert_error "expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved() ==
  ///         expectedInputsShapes.at(1).getIncompleteTileSizesAndInterleaved()" when no remap is
  ///         needed but the tile layouts differ.
  bool shouldReorderDimsAndModifyTileLayoutOfOther() const;

  /// Returns whether forward multiplies the other operand by otherMultFactor itself: not for a
  /// multiplicative operation, not when the remap applies the factor, else when the factor is
  /// not 1 (relative tolerance 1e-10).
  bool shouldExplicitlyMultOther() const;

  /// Returns whether the layer's node type is a multiplicative binary operation.
  bool isMultiplicativeOp() const;

  /// Clears other's unknown unused slots when a dimension to duplicate has some, then duplicates
  /// other over each planned dimension that is not fully duplicated. Judged by other's own shape,
  /// which after a remap is no longer the other input's expected shape.
  /// @throws as validateInit; the tile operations' errors.
  void clearAndDupOtherIfNeeded(CTileTensor& other) const;

  /// Replaces stable by a cleared and duplicated copy when the plan's dimensions to duplicate in
  /// the stable input have unknown unused slots or are not fully duplicated; otherwise leaves it.
  /// @throws as validateInit; the tile operations' errors.
  void clearAndDupStableIfNeeded(std::shared_ptr<const CTileTensor>& stable) const;

protected:
  BinaryOpInfo info;
  int indexOfOther = -1;

  /// Returns the element-wise plan of a two-input node: the other input (the node's
  /// getIndexOfOther) laid onto the stable one's mapping, its permutation in its own packed
  /// dimensions; for a general stable mapping, which must equal the other's, the plan of two
  /// equal general layouts. The plan of the Add, Sub and Mul binary layers.
  /// @throws std::bad_cast for a node that is not a BinaryOpNode; std::out_of_range for a missing
  ///         layout or input shape; assert_error "inputLayouts.at(1 - indexOfOther) ==
  ///         inputLayouts.at(indexOfOther)"; the planner's errors.
  static BinaryOpInfo elementWiseInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts);

  /// Returns the other input brought into the stable layout and multiplied by otherMultFactor
  /// (forward's steps before the duplications).
  CTileTensor adaptOther(const CTileTensor& other) const;

  /// Reads the base body of a derived load into a copy of this layer and the plan fields into
  /// the given temporaries; nothing of this layer changes.
  void readBinaryOpBody(std::istream& stream, HeLayer& copy, BinaryOpInfo& loadedInfo, int& loadedIndexOfOther) const;
  /// Takes what readBinaryOpBody read.
  void takeBinaryOpBody(HeLayer& copy, BinaryOpInfo&& loadedInfo, int loadedIndexOfOther);
};

} // namespace orvane
