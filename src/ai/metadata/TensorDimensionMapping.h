#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

class DoubleTensor;
class PlainTensorMetadata;
class TTShape;

/// TensorDimensionMapping relates the original (logical) dimensions of a tensor to the packed
/// dimensions of the tile tensor that holds it.
///
/// A simple mapping puts every original dimension into one packed dimension; it is given by the
/// packed-to-original list, a partial permutation. A general mapping may split an original
/// dimension over several packed dimensions or leave it out; it is given by the
/// original-to-packed lists and the number of packed dimensions.
///
/// Placement: an original dimension split over packed dimensions p0, ..., pk (in list order) is
/// spread over them in mixed radix with the packed sizes as digit sizes, p0 the most significant
/// digit; a packed dimension that holds no original dimension takes index 0 (and so must have
/// size 1 in a packed tensor).
///
/// Invariant: the packed-to-original list is the inverse of the original-to-packed lists (no
/// packed dimension listed twice, every listed one in [0, packed order)). Every constructor,
/// change and load keeps it or throws, leaving the object unchanged.
///
/// Text form: plainToPacked: [[2], [], [0], [1]] (packedOrder=3) packedToPlain=2,3,0,
class TensorDimensionMapping : public SaveableBasic
{
public:
  /// Largest number of original or packed dimensions that load accepts.
  static constexpr int MAX_LOADED_DIMS = 100;
  /// Largest length of one original dimension's packed list that load accepts.
  static constexpr int MAX_LOADED_LIST_LENGTH = 100000;

  /// Creates the empty mapping: no dimensions, packed order 0, simple.
  TensorDimensionMapping() = default;

  /// Creates a simple mapping from its packed-to-original list ({2, 1, 0} converts to it).
  /// @param packedToOriginal For each packed dimension, the original dimension it holds, if any.
  /// @throws std::out_of_range for an original index outside [0, number of set entries).
  /// @throws std::invalid_argument "Illegal map provided. Plain dimension i appears more than once".
  explicit TensorDimensionMapping(const std::vector<std::optional<int>>& packedToOriginal);

  ~TensorDimensionMapping() override = default;

  /// Creates a simple mapping from a packed-to-original list in which -1 marks an unset entry.
  /// @throws as the constructor from the packed-to-original list.
  static TensorDimensionMapping createFromPerm(const std::vector<int>& packedToOriginal);

  /// Creates a general mapping from its original-to-packed lists (an empty list is allowed).
  /// @throws std::out_of_range for a packed index outside [0, packedOrder).
  /// @throws std::invalid_argument "Duplicate dim" for a packed index listed twice.
  static TensorDimensionMapping createOriginalToPackedGeneral(const std::vector<std::vector<int>>& originalToPacked,
                                                              int packedOrder);

  /// Recomputes the packed-to-original list from the original-to-packed lists.
  /// @throws std::out_of_range, std::invalid_argument "Duplicate dim" as
  ///         createOriginalToPackedGeneral; the object is then unchanged.
  void computeInverseMap();

  // ---- Queries ----

  int getOrigOrder() const { return static_cast<int>(originalToPackedMap.size()); }
  /// Returns the number of packed dimensions.
  int getOrder() const { return packedOrder; }
  bool isGeneralMapping() const { return generalMapping; }

  /// Returns the original dimension held by packed dimension p, if any.
  /// @throws std::out_of_range for p outside the packed dimensions.
  std::optional<int> packedToOrigDim(int p) const { return packedToOriginalMap.at(p); }

  /// Returns the single packed dimension of original dimension i.
  /// @throws std::out_of_range for i outside the original dimensions.
  /// @throws std::runtime_error "Tensor dimension mapping <text> defined that original dimension
  ///         i is unmapped" or "... is mapped to multiple dimensions".
  int origToPackedDim(int i) const;

  /// Returns the packed dimensions of original dimension i, most significant first.
  /// @throws std::out_of_range for i outside the original dimensions.
  std::vector<int> origToPackedDims(int i) const { return originalToPackedMap.at(i); }

  /// Returns the packed-to-original list.
  /// @throws std::runtime_error "A general dimension mapping has no packed-to-original dimension list".
  const std::vector<std::optional<int>>& getPackedToOrigMapping() const;

  /// Returns, per original dimension, its packed dimension (-1 when it has none).
  /// @throws std::runtime_error "A general dimension mapping has no original-to-packed dimension list".
  std::vector<int> getOrigToPackedMapping() const;

  /// Returns the lowest packed dimension that holds no original dimension.
  /// @throws std::runtime_error "No unmapped packed dims left in tensor dimension mapping <text>".
  int getFirstUnmappedPackedDim() const;

  /// Returns the packed dimension without an original dimension whose tile size in layout is
  /// largest (the lowest index on equal sizes).
  /// @throws std::runtime_error "Tile layout: <layout> mismatches tensor dimension mapping: <text>"
  ///         when layout has another number of dimensions; the getFirstUnmappedPackedDim message
  ///         when every packed dimension is mapped.
  int getUnmappedPackedDimWithLargestTile(const TTShape& layout) const;

  /// Equal kind, equal original-to-packed lists and equal packed order (the inverse, derived
  /// from them, is not compared).
  bool operator==(const TensorDimensionMapping& other) const;
  bool operator!=(const TensorDimensionMapping& other) const { return !(*this == other); }

  // ---- Changes: each succeeds whole or leaves the object unchanged ----

  /// Removes the listed original dimensions; the others keep their order and are renumbered,
  /// and the packed dimensions of the removed ones become unmapped.
  /// @throws std::out_of_range for an index outside the original dimensions.
  /// @throws std::invalid_argument for an index listed twice.
  void removeDimsFromOrig(const std::vector<int>& dims);

  /// Makes old original dimension newOrder[i] the new original dimension i.
  /// @throws assert_error "newOrder.size() == originalToPackedMap.size()" for a wrong length.
  /// @throws std::out_of_range for an entry outside the original dimensions.
  /// @throws std::invalid_argument "Duplicate dim" for a repeated entry.
  void reorderOriginalDims(const std::vector<int>& newOrder);

  /// Replaces every original dimension e of perm (other than -1) by origToPackedDim(e).
  /// @throws std::runtime_error "A permutation cannot be converted to the packed layout of a general dimension mapping"
  /// for a general
  ///         mapping; origToPackedDim's errors (perm is then unchanged).
  void convertPermFromOrigToPacked(std::vector<int>& perm) const;

  // ---- Shapes and tensors ----

  /// Returns one packed size per packed dimension for an original shape under the given tile
  /// sizes: a dimension's packed dimensions but the last take their tile size, the last takes
  /// the rest; a dynamic batch (-1) goes whole to its single packed dimension; unmapped packed
  /// dimensions take 1.
  /// @throws assert_error "tileShape.size() == getOrder()", "originalShape.size() ==
  ///         getOrigOrder()", "logSize % ts == 0" (a tile size that does not divide the rest).
  /// @throws std::runtime_error "Duplicate dynamic batch dim: ...", "... must map a dynamic batch
  ///         dimension ...", "... maps the dynamic batch dimension ... to multiple packed
  ///         dimensions", "Plain shape ... has a non-trivial size".
  std::vector<int> defaultSplitSizes(const std::vector<int>& originalShape, const std::vector<int>& tileShape) const;

  /// Returns the shape in which a plain tensor of the metadata is packed under layout's tile
  /// sizes and interleaving: unmapped packed dimensions fully duplicated, the others of their
  /// default split size (-1, incomplete, for a dynamic batch).
  /// @throws std::runtime_error "Plain tensor metadata: ... has order that mismatches ...",
  ///         "Tile layout: ... has number of dims that mismatches ...", defaultSplitSizes' errors.
  TTShape buildSimpleTtShape(const PlainTensorMetadata& metadata, const TTShape& layout) const;

  /// Returns, per original dimension, the product of its packed sizes (1 when it has none).
  /// @throws std::out_of_range for a packed dimension beyond packedShape.
  std::vector<int> computeOriginalShape(const std::vector<int>& packedShape) const;

  /// Moves the tensor into a packed tensor of the given sizes by the placement rule and replaces
  /// it; the tensor is unchanged when it throws.
  /// @throws std::runtime_error (the remap target's checks) when a group's size or the element
  ///         count does not match; std::invalid_argument for an invalid size.
  void mapTensor(DoubleTensor& tensor, const std::vector<int>& packedSizes) const;

  /// Rearranges a tensor of original order into the packed order (simple mappings only).
  /// @throws std::runtime_error "Converting a tensor to its packed layout needs the tile tensor shape
  ///         for a general dimension mapping", "Original tensor of shape: ... has order that mismatches ...",
  ///         "... unmapped original dimension i must be of size 1 in the tensor"; mapTensor's errors.
  void convertTensorFromOrigToPacked(DoubleTensor& tensor) const;

  /// As above; a general mapping takes its packed sizes from shape (its default split sizes
  /// when shape is incomplete, its original sizes otherwise).
  void convertTensorFromOrigToPacked(DoubleTensor& tensor, const TTShape& shape) const;

  /// Rearranges a packed tensor back into the original order.
  /// @throws std::runtime_error "Packed tensor of shape: ... has order that mismatches ...", and
  ///         the remap target's checks (e.g. an unmapped packed dimension of size above 1).
  void convertTensorFromPackedToOrig(DoubleTensor& tensor) const;

  // ---- Text and binary forms ----

  /// Prints the text form (see the class comment); no newline follows.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the kind, the original-to-packed lists, the packed order and the packed-to-original
  /// list; returns the number of bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads a saved body into a temporary, recomputes its packed-to-original list from the
  /// original-to-packed lists, and takes it only when the stored list agrees.
  /// @throws std::runtime_error for counts beyond the limits, a truncated stream or a stored
  ///         packed-to-original list that disagrees; std::out_of_range, std::invalid_argument
  ///         "Duplicate dim" for invalid lists. The object is then unchanged.
  std::streamoff load(std::istream& stream) override;

private:
  std::vector<std::vector<int>> originalToPackedMap;
  int packedOrder = 0;
  bool generalMapping = false;
  std::vector<std::optional<int>> packedToOriginalMap;

  // inverseOf returns the packed-to-original list of the given lists (computeInverseMap's checks).
  static std::vector<std::optional<int>> inverseOf(const std::vector<std::vector<int>>& originalToPacked,
                                                   int packedOrder);
  // moveTensor moves tensor's values between the original arrangement and the packed one of the
  // given packed sizes; toPacked selects the direction. The sizes are already checked.
  void moveTensor(DoubleTensor& tensor, const std::vector<int>& packedSizes, bool toPacked) const;
};

/// A batch-first matrix (batch, features) packed as (unmapped, features, batch).
extern const TensorDimensionMapping TENSOR_DIM_MAPPING_XB;
/// A channels-first image (batch, channels, height, width) packed as (height, width, batch),
/// the channels left out.
extern const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C;
/// A channels-last image (batch, height, width, channels) packed as (height, width, batch),
/// the channels left out.
extern const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST;

} // namespace orvane
