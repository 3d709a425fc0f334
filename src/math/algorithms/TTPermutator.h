#pragma once

#include "hebase/CTile.h"
#include "math/algorithms/FlatIndexDetails.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/algorithms/RotationDetails.h"
#include "math/tile/TTShape.h"

#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace orvane {

class CTileTensor;
class HeContext;

/// TTPermutator moves the slots of an encrypted tile tensor into a new tile layout: every slot
/// of the destination layout receives the value of one source slot, or zero, multiplied by a
/// constant factor. It is the engine behind the layout operations of TTRemapOps.
///
/// Construction checks everything and plans: the slot moves are grouped by (source tile, left
/// rotation), so each source tile is rotated once per distinct amount; inside a group each
/// destination tile selects its slots by one plaintext mask (the factor lives in the mask
/// values), multiplied raw. The masked pieces of a destination tile are summed and rescaled
/// once, so an execution consumes at most one chain index, and none when every destination tile
/// is filled whole by one group and the factor is 1 (consumesChainIndex).
///
/// Four forms of input, each with the destination TTShape and the factor last:
/// - a position map: destination coordinates to source coordinates of a source tensor;
/// - a relayout: every element of a source tensor to its own coordinates in the destination
///   layout, planned from the two layouts alone (no map is built);
/// - a slot permutation: (destination slot, source slot) pairs over a source tensor; every
///   destination slot to fill, duplicate copies included, is named once;
/// - a list of source tiles with a map from destination coordinates to slots of those tiles.
/// Coordinates count duplicates: a duplicated dimension counts as a dimension whose size is its
/// number of copies. A destination dimension that is fully duplicated may be mapped at copy 0
/// only: execution then fills the other copies (CTileTensor::duplicateOverDim).
///
/// With automatic bootstrapping, a source at exactly the bootstrap floor is bootstrapped first
/// (a copy: the caller's tensor and tiles never change) when the plan needs masks.
///
/// The permutator refers to the caller's source tensor and shares the caller's tiles: they must
/// outlive it and stay unchanged until the last execution. Keep one on the stack for one
/// remapping; it is not copyable.
class TTPermutator
{
public:
  /// Plans the moves of a position map over src.
  /// @param src       Packed source tensor, not complex packed.
  /// @param mapping   Destination coordinates to source coordinates (both counting duplicates).
  /// @param destShape Complete destination layout of the context's slot count, with no unknown
  ///                  unused slots and no complex packing.
  /// @param factor    Constant by which every moved value is multiplied.
  /// @throws std::runtime_error "This tile tensor has not been packed".
  /// @throws std::invalid_argument (reported) for a refused source or destination layout or a
  ///         refused mapping into duplicated dimensions (see validateShapes, validateDuplicatedDims).
  /// @throws assert_error "cords.at(dim) >= 0", "cords.at(dim) < dimSizes.at(dim)" for a coordinate
  ///         outside its dimension; std::out_of_range for a coordinate vector too short.
  TTPermutator(const CTileTensor& src, const PositionMap& mapping, const TTShape& destShape, double factor);

  /// Plans the move of every element of src to its own coordinates in destShape: the plan of the
  /// position-map form given the identity map over src's original sizes (without duplications),
  /// computed element by element from the two layouts.
  /// @param src       Packed source tensor, neither complex packed nor diagonalized.
  /// @param destShape Layout of the same original sizes (duplications aside), with the
  ///                  requirements of the position-map form, not diagonalized.
  /// @param factor    Constant by which every moved value is multiplied.
  /// @throws std::runtime_error "This tile tensor has not been packed".
  /// @throws std::invalid_argument (reported) as the position-map form, and "The shapes of a
  ///         TTPermutator relayout cannot be diagonalized"; std::invalid_argument "TTPermutator: a
  ///         relayout needs equal original sizes" when the original sizes differ.
  TTPermutator(const CTileTensor& src, const TTShape& destShape, double factor);

  /// Plans the moves of a slot permutation over src, pair by pair (no duplication checks).
  /// @throws std::runtime_error "This tile tensor has not been packed".
  /// @throws std::invalid_argument (reported) for a refused layout; std::invalid_argument naming
  ///         the pair for a source tile outside src, a destination tile outside destShape, an
  ///         index in tile outside [0, slot count), or a destination slot named twice.
  TTPermutator(const CTileTensor& src, const SlotPermutation& permutation, const TTShape& destShape, double factor);

  /// Plans the moves of a map from destination coordinates to slots of srcTiles (the tile field
  /// indexes the list). The context is that of the first tile.
  /// @throws std::out_of_range for an empty list; std::invalid_argument for a null or empty tile
  ///         or a tile of another context, and naming the entry for a tile index outside the list
  ///         or an index in tile outside [0, slot count); the layout and coordinate errors of the
  ///         position-map form.
  TTPermutator(const std::vector<std::shared_ptr<CTile>>& srcTiles, const CordsToPositionMap& mapping,
               const TTShape& destShape, double factor);

  TTPermutator(const TTPermutator&) = delete;
  TTPermutator& operator=(const TTPermutator&) = delete;
  ~TTPermutator();

  /// Fills res, a tensor just constructed on the context, with the permuted tensor in the
  /// destination layout. res changes only when every step succeeded. A plan that masks
  /// (consumesChainIndex) is refused before any work when the source is at chain index 0, in
  /// the name of operation, the caller's operation.
  /// @throws std::invalid_argument "<operation> needs 1 level, but its input is at chain index 0:
  ///         ..." (LevelCheck); the errors of the tile operations (a missing rotation key, for one).
  void getPermutation(CTileTensor& res, std::string_view operation = "TTPermutator::getPermutation") const;

  /// Returns whether an execution multiplies by a mask (and so consumes a chain index).
  bool consumesChainIndex() const;

  /// Returns the position of every element of shape, duplicate copies counted as elements, at
  /// its flat index over shape.getOriginalSizes(true) (dimension 0 fastest).
  static std::vector<FlatIndexDetails> mapFlatToDetails(const TTShape& shape);

private:
  const HeContext& he;
  const CTileTensor* srcTensor = nullptr;
  std::shared_ptr<CTileTensor> bootstrappedSrc;
  std::vector<std::shared_ptr<CTile>> srcTiles;
  TTShape destShape;
  std::vector<int> destOriginalSizes;
  std::vector<FlatIndexDetails> destFlatToDetails;
  double factor;
  bool duplicateAfterPermutation = false;
  CTile zeroTile;
  // rotationDetailsMap is the plan: per group, per destination tile, the destination slots in
  // increasing order (sorted by finishPlan).
  std::map<RotationDetails, std::map<int, std::vector<int>>> rotationDetailsMap;
  // The slot list the last move went to, and its group and destination tile: moves in a row
  // mostly share them.
  RotationDetails lastGroup{-1, -1};
  int lastDestTile = -1;
  std::vector<int>* lastIndexes = nullptr;

  // validateShapes refuses a complex-packed source, and a destination that is incomplete, has
  // another slot count than the context, unknown unused slots or a complex-packed dimension.
  void validateShapes() const;
  // validateSlotPairs refuses pairs whose tiles or slots lie outside the layouts, and a
  // destination slot named twice.
  void validateSlotPairs(const SlotPermutation& permutation) const;
  // validateTileListEntries refuses map entries whose slot lies outside srcTiles or the tile.
  void validateTileListEntries(const CordsToPositionMap& mapping) const;

  void updateRotationDetailsMap(const PositionMap& mapping);
  void updateRotationDetailsMap(const CordsToPositionMap& mapping);
  void updateRotationDetailsMap(const SlotPermutation& permutation);
  // updateRotationDetailsMapForRelayout adds the move of every element of the source to its own
  // coordinates in the destination.
  void updateRotationDetailsMapForRelayout();
  // finishPlan sorts the slots of every (group, destination tile), a slot named twice kept once.
  void finishPlan();
  // updateRotationDetailsMapForGivenSlot adds the move of slot srcIndex of tile srcTile to slot
  // destIndex of tile destTile.
  void updateRotationDetailsMapForGivenSlot(int srcTile, int srcIndex, int destTile, int destIndex);

  // validateDuplicatedDims checks the mapping into duplicated destination dimensions and sets
  // duplicateAfterPermutation when execution is to create the copies.
  template <class Mapping>
  void validateDuplicatedDims(const Mapping& mapping);
  // mapsIntoDuplicates returns whether some key has a coordinate above 0 in a duplicated dimension.
  template <class Mapping>
  bool mapsIntoDuplicates(const Mapping& mapping) const;
  // hasPartiallyDuplicatedDims returns whether a destination dimension has 2 or more copies
  // without being fully duplicated.
  bool hasPartiallyDuplicatedDims() const;
  // getOrigSrcElement returns the canonical source element: duplicated source coordinates set to 0.
  std::vector<int> getOrigSrcElement(const std::vector<int>& cords) const;
  FlatIndexDetails getOrigSrcElement(const FlatIndexDetails& details) const { return details; }

  // bootstrapIfNeeded replaces the source by a bootstrapped copy when a masked move would take
  // it below the bootstrap floor.
  void bootstrapIfNeeded();
  // initZeroes encrypts the zero tile at chainIndex.
  void initZeroes(int chainIndex);
  // getSourceChainIndex returns the chain index of the source (tensor, or first tile).
  int getSourceChainIndex() const;
  // getSourceTile returns source tile i.
  const CTile& getSourceTile(int i) const;

  // applyMask multiplies res (raw) by the mask holding factor at indexes (distinct slots) and 0
  // elsewhere; returns false, and does nothing, when indexes covers the tile and factor is 1.
  bool applyMask(CTile& res, const std::vector<int>& indexes) const;
  // addIntermediateValues accumulates a piece into a destination tile: the first piece is
  // moved in, later ones (all masked and unrescaled) are added.
  static void addIntermediateValues(CTile& res, CTile&& intermediate, bool isResUnrescaled,
                                    bool isIntermediateUnrescaled);
};

} // namespace orvane
