#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <string>
#include <vector>

namespace orvane {

class TTShape;

/// ActionType is the kind of element-wise operation for which two layouts are checked and adjusted.
enum ActionType : unsigned int
{
  ADDITIVE_ACTION_TYPE = 0,
  MULTIPLICATIVE_ACTION_TYPE = 1,
  OTHER_ACTION_TYPE = 2,
};

/// TTDimTilingMethod is a tiling method an operation declares it supports.
enum TTDimTilingMethod : unsigned int
{
  BASIC_TILING_METHOD = 0,
  INTERLEAVED_TILING_METHOD = 1,
};

/// TTDimFlag is a special dimension property an operation declares it supports.
enum TTDimFlag : unsigned int
{
  COMPLEX_PACKED_DIM_FLAG = 0,
  DIAGONALIZED_DIM_FLAG = 1,
  UNKNOWN_UNUSED_SLOTS_DIM_FLAG = 2,
  FULLY_DUPLICATED_DIM_FLAG = 3,
  CUSTOM_DUPLICATED_DIM_FLAG = 4,
};

/// TTDim is one dimension of a tile-tensor layout: how many logical values it has, how many
/// slots a tile spans along it, how many tiles lie along it, and its special packing
/// (duplication, interleaving, complex packing, unknown unused slots, diagonalization).
///
/// Every constructor and setter validates the result; a refused call leaves the dimension
/// unchanged. Text form: 5/4, */8, *2/8, 3?/4, 9~6/2, 6(c)/4, -1/16, 7.
class TTDim : public SaveableBasic
{
public:
  /// Creates a dimension; originalSize -1 marks it incomplete (tile layout only).
  /// @throws std::invalid_argument the first violated invariant (validateValues).
  /// @throws assert_error "originalSize % 2 == 0" for an odd complex-packed size above 1.
  /// @throws std::runtime_error for a complex-packed size 1 without duplication.
  TTDim(int originalSize, int tileSize, int numDuplicated = 1, bool areUnusedSlotsUnknown = false,
        bool interleaved = false, bool isComplexPacked = false);

  // ---- Fields ----
  int getOriginalSize() const { return originalSize; }
  int getTileSize() const { return tileSize; }
  int getNumDuplicated() const { return numDuplicated; }
  bool getAreUnusedSlotsUnknown() const { return areUnusedSlotsUnknown; }
  bool isInterleaved() const { return interleaved; }
  bool getIsComplexPacked() const { return isComplexPacked; }
  bool isDiagonalized() const { return diagonalized; }
  int getDiagonalizedBlockSize() const { return diagonalizedBlockSize; }
  int getDiagonalizedDimIndex() const { return diagonalizedDimIndex; }
  bool isIncomplete() const { return originalSize == -1; }
  bool isDegenerateTile() const { return tileSize == 1; }
  bool isFullyDuplicated() const;

  // ---- Computed sizes ----

  /// Returns the slot positions (over all tiles) that hold the original values; for a
  /// complex-packed dimension each complete group of 2t values takes t slots.
  /// @throws std::runtime_error for an incomplete complex-packed dimension, or one of size 1
  ///         without duplication; assert_error "originalSize % 2 == 0" for an odd size.
  int getOriginalSizeSlots() const;
  /// Returns the slot positions that hold copies of a duplicated value (1 when not duplicated).
  int getNumDuplicatedSlots() const;
  /// Returns the number of tiles along the dimension (-1 when incomplete and not set).
  /// @throws std::runtime_error for a complex-packed diagonalized dimension of tile size above 1
  ///         or of odd original size.
  int getExternalSize() const;
  /// Returns the fewest tiles that hold the used slots, whatever the interleaving (-1 incomplete).
  int getMinimalExternalSize() const;
  /// Returns max(original size slots, duplicated slots); -1 when incomplete.
  int getNumUsedSlots() const;
  /// Returns tileSize * external size - used slots; -1 when incomplete.
  int getNumUnusedSlots() const;
  /// Returns a bound on the used slot positions along the dimension in one tile.
  int getMaxUsedSlotsInTile() const;
  /// Returns a bound on the values along the dimension in one tile: getMaxUsedSlotsInTile, except
  /// that a complex-packed dimension spread over several tiles holds two values per slot. This is
  /// the original size after a sum over the dimension's tiles.
  int getMaxUsedValuesInTile() const;

  // ---- Setters: each validates, leaves the dimension unchanged when refused ----

  /// Sets the original size; with keepInterleavedExternalSize an interleaved dimension keeps its
  /// stored external size, capped at the new size.
  /// @throws std::invalid_argument as validateValues, and when the kept external size cannot
  ///         hold the new size.
  TTDim& setOriginalSize(int size, bool keepInterleavedExternalSize = false);
  TTDim& setTileSize(int size);
  TTDim& setNumDuplicated(int num);
  /// Duplicates the single value over the whole tile (numDuplicated = tileSize).
  TTDim& setFullyDuplicated();
  TTDim& setAreUnusedSlotsUnknown(bool areUnknown);
  /// Marks the unused slots unknown; does nothing for an incomplete dimension or one without
  /// unused slots.
  TTDim& setUnusedSlotsUnknown();
  /// Turns interleaving on or off; the external size becomes the minimal one, raised to a
  /// multiple of externalSizeDivisor (2 or more) when turning it on.
  TTDim& setInterleaved(bool interleaved, int externalSizeDivisor = 1);
  /// Sets the external size of an interleaved dimension.
  /// @throws assert_error "interleaved" for a dimension that is not interleaved.
  /// @throws std::invalid_argument "Trying to set to dim [...] an external size n smaller than
  ///         the minimum m".
  TTDim& setInterleavedExternalSize(int newSize);
  TTDim& setIsComplexPacked(bool val);
  /// Lowers the original size, and sets the external size when newInterleavedExternalSize > 0.
  /// @throws std::invalid_argument for a diagonalized dimension.
  /// @throws std::runtime_error "TTDim.reduce_original_size: cannot increase original size. ..."
  TTDim& reduceOriginalSize(int newOriginalSize, int newInterleavedExternalSize);
  /// Makes the dimension incomplete (size -1, no duplication, known unused slots).
  void setIncomplete();
  /// Sets the three diagonalization fields (TTShape::setDiagonalized calls it).
  void setDiagonalized(bool diagonalized, int blockSize, int dimIndex);
  /// Duplicates the dimension's single value: dup copies, or the whole tile for -1.
  /// @throws std::invalid_argument "Illegaul value to duplicate: <dup>", "Dimension already
  ///         duplicated", "Dimension has size larger than 1 and cannot be duplicated".
  void duplicate(int dup = -1);
  /// Keeps the physical layout and declares a new original size; duplication and complex
  /// packing are dropped.
  /// @throws std::runtime_error for an incomplete or diagonalized dimension, a size below 1,
  ///         or a size that needs another external size.
  void reinterpretOriginalSize(int newOriginalSize);

  // ---- Comparison and layout queries ----

  /// Returns whether this and other may be combined element-wise by an operation of that kind.
  bool isCompatible(const TTDim& other, ActionType actionType) const;
  /// Turns this dimension into the dimension of the result of (this op other).
  /// @throws std::runtime_error "Internal: can't apply compatibility adjustments on diagonalized dims".
  void applyCompatibilityAdjustments(const TTDim& other, ActionType actionType);
  /// Returns whether both hold the same original values in the same slots.
  bool isEqualOnOriginalSlots(const TTDim& other, bool enforceInterleavedExternalSize) const;
  /// Returns whether the dimension's single value may fill the whole tile.
  bool canBecomeFullyDuplicated(bool allowUnknownUnusedSlots) const;
  /// Returns an incomplete dimension with this tile size and interleaving (and the stored
  /// external size when it differs from the minimal one).
  TTDim getAsIncompleteTileSizeAndInterleaved() const;

  bool operator==(const TTDim& other) const;
  bool operator!=(const TTDim& other) const { return !(*this == other); }

  /// Refuses a dimension whose tiling method or special property the operation does not support.
  /// @throws std::invalid_argument "Operation <name> is not applicable to <property>".
  /// @throws std::out_of_range for a method or flag outside its enumeration.
  void allowPacking(const std::vector<TTDimTilingMethod>& methods, const std::vector<TTDimFlag>& flags,
                    const std::string& operationName) const;
  /// As allowPacking; a refusal goes through shape's error report naming dimIndex when shape is given.
  void allowPackingImpl(const std::vector<TTDimTilingMethod>& methods, const std::vector<TTDimFlag>& flags,
                        const std::string& operationName, const TTShape* shape, int dimIndex) const;
  /// Throws "Operation <operationName> is not applicable to <what>", through shape's report when given.
  [[noreturn]] void reportPackingError(const std::string& what, const std::string& operationName, const TTShape* shape,
                                       int dimIndex) const;

  /// Throws std::invalid_argument with the message of the first violated invariant.
  void validateValues() const;

  /// Prints the text form (title and verbosity are ignored, no line break).
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Writes the binary form; returns the number of bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the binary form into a temporary, validates it, then takes it.
  /// @throws std::runtime_error "TTDim.load: unexpected end of stream" on a truncated stream.
  /// @throws std::invalid_argument for values that break the invariants.
  std::streamoff load(std::istream& stream) override;

private:
  int originalSize;
  int externalSize;
  int tileSize;
  int numDuplicated;
  bool areUnusedSlotsUnknown;
  bool interleaved;
  bool isComplexPacked;
  bool diagonalized = false;
  int diagonalizedBlockSize = -1;
  int diagonalizedDimIndex = -1;

  // computedExternalSize returns ceil(original size slots / tileSize), or -1 for a size that
  // is incomplete or below 1 (validation then reports the size).
  int computedExternalSize() const;

  // validateInterleavedExternalSize refuses a complete interleaved dimension whose stored
  // external size cannot hold its used slots.
  void validateInterleavedExternalSize() const;

  // change applies f to a copy, validates the copy and only then takes it.
  template <typename F>
  TTDim& change(F&& f);
};

} // namespace orvane
