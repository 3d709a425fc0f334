#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

/// ModelMode is one way a model lays its data out in tiles: the number of tile dimensions, the
/// tile dimension holding the batch of the inputs and of the outputs, the degenerate tile
/// dimensions (always of tile size 1) and a lower bound on the slots per tile. Plain models list
/// the modes they support, the profile optimiser searches layouts per mode, and the HE model keeps
/// and saves the mode it was initialised with. A value with a binary form and no header.
///
/// Invariant: an output batch dimension exists only together with an input batch dimension.
class ModelMode : public SaveableBasic
{
public:
  /// The name of the mode of the transformer models.
  static const std::string TRANSFORMER_MODE;
  /// Longest name that load reads (characters plus one).
  static constexpr int MAX_NAME_LENGTH = 10240;
  /// Most degenerate dimensions that load reads.
  static constexpr int MAX_DEGENERATE_DIMS = 100000;

  /// The mode's name ("Default" for the single-mode models).
  std::string name;
  /// Number of dimensions of the tile layout.
  int tileDims = 0;
  /// Tile dimension holding the batch of the inputs.
  std::optional<int> inputsBatchDim;
  /// Tile dimension holding the batch of the outputs.
  std::optional<int> outputsBatchDim;
  /// Smallest number of slots per tile the mode accepts; -1 for none.
  int minNumSlotsInTile = -1;
  /// Tile dimensions that are degenerate in this mode.
  std::vector<int> degenerateDims;

  ModelMode() = default;
  ~ModelMode() override = default;
  ModelMode(const ModelMode&) = default;
  ModelMode& operator=(const ModelMode&) = default;

  /// Writes name, tileDims, minNumSlotsInTile, degenerateDims and the two optional batch
  /// dimensions (a presence byte each, then the value); returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads the form written by save into a temporary and takes it when it is valid; returns the
  /// bytes read.
  /// @throws std::runtime_error on a corrupt stream (BinIoUtils), "..." for a
  ///         negative tileDims, a batch or degenerate dimension outside [0, tileDims), or an output
  ///         batch dimension without an input one; the mode is then unchanged.
  std::streamoff load(std::istream& stream) override;

  /// Returns whether the inputs have a batch dimension.
  /// @throws assert_error when the invariant is broken.
  bool hasInputsBatchDim() const;
  /// Returns whether the outputs have a batch dimension.
  /// @throws assert_error when the invariant is broken.
  bool hasOutputsBatchDim() const;
  std::optional<int> getInputsBatchDim() const { return inputsBatchDim; }
  std::optional<int> getOutputsBatchDim() const { return outputsBatchDim; }
  /// Returns whether dim is the inputs' batch dimension.
  /// @throws assert_error when the invariant is broken.
  bool isInputsBatchDim(int dim) const;
  /// Returns whether dim is one of the degenerate dimensions.
  /// @throws assert_error "dim < tileDims" otherwise.
  bool isDimDegenerate(int dim) const;
  /// Returns whether the inputs have a batch dimension that is not degenerate.
  /// @throws assert_error when the invariant is broken or the batch dimension is out of range.
  bool hasNonDegenerateInputsBatchDim() const;
  /// Returns whether the inputs' batch takes the one tile dimension that is not degenerate, so that
  /// the batch size is the tile's number of slots and a requested batch size cannot change it.
  /// @throws assert_error when the invariant is broken or the batch dimension is out of range.
  bool fixesBatchSize() const;
  /// Returns whether a tile layout of tileSizes suits the mode: the transformer mode multiplies
  /// square matrix tiles, so its first two tile sizes must be equal; the other modes take any.
  bool acceptsTileSizes(const std::vector<int>& tileSizes) const;
};

} // namespace orvane
