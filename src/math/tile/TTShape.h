#pragma once

#include "hebase/utils/SaveableBasic.h"
#include "math/tile/TTDim.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

/// TTShape is the layout of a tile tensor: its ordered dimensions (dimension 0 first) and
/// whether the first two of them are diagonalized.
///
/// Orders: tiles are numbered with dimension 0 fastest over the external sizes; the slots of a
/// tile with the last dimension fastest, so one step along dimension i inside a tile is a
/// rotation by getRotateOffsetOfDim(i).
///
/// The shape is a value: copies share nothing. Each dimension is held in a place of its own, so
/// a handle from shareDim stays valid whatever later happens to the shape: it is the shape's
/// dimension while the shape holds it (also after dimensions are added, inserted or reordered,
/// and after load and assignment, which refresh dimension i in place), and a detached copy once
/// the shape has dropped it. Refused changes leave the shape unchanged.
///
/// Errors that concern the layout are reported (reportError): std::invalid_argument carries the
/// message, and nothing is printed.
class TTShape : public SaveableBasic
{
public:
  /// Largest number of dimensions that load accepts.
  static constexpr int MAX_LOADED_DIMS = 100000;
  /// Largest number of tiles a shape may lay out (the bound of the tile-tensor loaders too).
  static constexpr int64_t MAX_NUM_TILES = int64_t(1) << 24;

  /// Creates a shape without dimensions.
  TTShape() = default;
  /// Creates one incomplete dimension per tile size.
  /// @throws std::invalid_argument for a tile size that is not a positive power of 2.
  TTShape(std::initializer_list<int> tileSizes);
  explicit TTShape(const std::vector<int>& tileSizes);

  TTShape(const TTShape& src);
  TTShape(TTShape&&) noexcept = default;
  /// Takes the values of src; dimension i keeps its place (see shareDim). Serves rvalues too.
  TTShape& operator=(const TTShape& src);
  ~TTShape() override = default;

  // ---- Dimensions ----

  int getNumDims() const { return static_cast<int>(dims.size()); }
  /// Returns copies of the dimensions.
  std::vector<TTDim> getDims() const;
  bool isDiagonalized() const { return diagonalized; }
  /// Returns dimension i.
  /// @throws std::invalid_argument (reported) "Dimension i does not exist for this shape".
  const TTDim& getDim(int i) const
  {
    validateDimExists(i);
    return *dims[i];
  }
  TTDim& getDim(int i)
  {
    validateDimExists(i);
    return *dims[i];
  }
  /// Returns a handle that shares dimension i with the shape (see the class comment).
  /// @throws std::invalid_argument (reported) for an index outside the shape.
  std::shared_ptr<TTDim> shareDim(int i) const;

  /// Inserts a copy of dim before position place, or appends it when place is negative or not
  /// below the number of dimensions.
  /// @throws std::invalid_argument (reported) for a diagonalized dim, and for place 0 or 1 in a
  ///         diagonalized shape.
  void addDim(const TTDim& dim, int place = -1);
  /// Inserts a copy of dim before position pos (0 to the number of dimensions).
  /// @throws std::invalid_argument (reported) for a position outside that range.
  void insertDimAt(const TTDim& dim, int pos);
  /// Removes dimension i.
  /// @throws std::runtime_error "Given dim doesn't exists", "Number of dims is less than 3".
  /// @throws std::invalid_argument (reported) for dimension 0 or 1 of a diagonalized shape.
  void removeDim(int i);
  /// Makes old dimension order[k] the new dimension k.
  /// @throws std::invalid_argument (reported) for a diagonalized shape, or an order that is not
  ///         a permutation of the dimensions.
  void reorderDims(const std::vector<int>& order);
  /// Returns a new shape of dimensions [first, last).
  /// @throws std::invalid_argument (reported) for an empty or out-of-range range, or a range
  ///         holding only one of the two diagonalized dimensions.
  TTShape getSubShape(int first, int last) const;

  // ---- Sizes ----

  /// Returns each original size (or max(original size, numDuplicated) with the flag).
  std::vector<int> getOriginalSizes(bool includeDuplications = false) const;
  std::vector<int> getTileSizes() const;
  std::vector<int> getExternalSizes() const;
  /// Returns the product of the external sizes (1 for no dimensions).
  /// @throws std::invalid_argument (reported) for more than MAX_NUM_TILES tiles.
  int getNumUsedTiles() const;
  /// Returns the product of the tile sizes (1 for no dimensions).
  /// @throws std::invalid_argument (reported) for a product that does not fit an int.
  int getNumSlotsInTile() const;
  /// Returns the product of the original sizes (1 for no dimensions).
  /// @throws assert_error "!isIncomplete()" for an incomplete shape; std::invalid_argument
  ///         (reported) for a product that does not fit an int.
  int getNumOriginalSlots() const;
  /// Returns the rotation step of one slot along dimension i: the product of the later tile sizes.
  /// @throws std::invalid_argument (reported) for an index outside the shape.
  int getRotateOffsetOfDim(int i) const;

  // ---- Queries ----

  bool isIncomplete() const;
  bool areAllDimsIncomplete() const;
  int getNumIncompleteDims() const;
  bool containsUnknownUnusedSlots() const;
  bool includesDuplicatedSlots() const;
  int getNumComplexPackedDims() const;
  /// Returns the index of the first complex-packed dimension, -1 if none.
  int getComplexPackedDim() const;
  /// Returns whether dimension i has tile size above 1 and every earlier one tile size 1.
  bool isFirstNonDegenerateTileDim(int i) const;
  /// Returns whether the shape packs a batch along its last dimension only (numDims -1: any order).
  bool isBatchPacking(int numDims) const;

  // ---- Whole-shape changes: all dimensions or none ----

  void setAllUnusedSlotsUnknown();
  void clearUnknowns();
  void removeDuplications();
  void setAllInterleaved();
  /// Sets every dimension's original size.
  /// @throws std::invalid_argument "orgSizes.size() == dims.size(): ..." for a wrong count; as
  ///         TTDim::setOriginalSize; the shape is then unchanged.
  void setOriginalSizes(const std::vector<int>& orgSizes, bool keepInterleavedExternalSizes = false);
  void setOriginalSizes(std::initializer_list<int> orgSizes, bool keepInterleavedExternalSizes = false);

  // ---- Derived shapes ----

  /// Returns a copy in which each listed dimension is fully duplicated.
  /// @throws std::out_of_range for an index outside the shape; the TTDim::duplicate errors.
  TTShape getWithDuplicatedDims(const std::vector<int>& dimIndexes) const;
  TTShape getWithDuplicatedDims(std::initializer_list<int> dimIndexes) const;
  TTShape getWithDuplicatedDim(int dimIndex) const;
  /// Returns a non-diagonalized shape of incomplete dimensions keeping only the tile layout.
  TTShape getIncompleteTileSizesAndInterleaved() const;

  // ---- Diagonalization ----

  /// Marks dimensions 0 and 1 diagonalized (block size = product of their tile sizes) and
  /// validates the shape, or clears the marks.
  /// @throws std::invalid_argument (reported) for fewer than two dimensions, and the errors of
  ///         the dimensions and of TTDiagUtils::validateShape; the shape is then unchanged.
  void setDiagonalized(bool val);
  /// Validates a diagonalized shape (TTDiagUtils::validateShape); nothing otherwise.
  void validate() const;

  // ---- Compatibility ----

  /// Returns whether every dimension is compatible with the other's at the same index.
  bool isCompatible(const TTShape& other, ActionType actionType) const;
  /// Throws when the shapes are not compatible; a non-empty text (what is compared) and ": " start
  /// the message.
  /// @throws std::invalid_argument "Mismatching order: n vs m", "Dimension i mismatches: a vs. b".
  void assertCompatible(const TTShape& other, ActionType actionType, const std::string& text) const;
  /// Turns every dimension into the dimension of the result of (this op other).
  /// @throws std::out_of_range when other has fewer dimensions; the shape is then unchanged.
  void applyCompatibilityAdjustments(const TTShape& other, ActionType actionType);

  // ---- Checks and error reports ----

  /// @throws std::invalid_argument (reported) "Dimension i does not exist for this shape".
  void validateDimExists(int i) const;
  /// Checks the original sizes; a 0 accepts any size.
  /// @throws std::invalid_argument (reported) "expected shape with n dims",
  ///         "expected shape with original size of s".
  void assertOriginalSizes(const std::vector<int>& sizes) const;
  /// Refuses a shape with a complex-packed dimension for an operation that would mix the real and
  /// imaginary halves of its slots.
  /// @throws std::invalid_argument (reported) "Operation <name> is not applicable to complex
  ///         packed dimension".
  void refuseComplexPacking(const std::string& operationName) const;
  /// Refuses dimension i when the operation does not support its packing (TTDim::allowPacking).
  void allowDimPacking(int i, const std::vector<TTDimTilingMethod>& methods, const std::vector<TTDimFlag>& flags,
                       const std::string& operationName) const;
  /// Throws std::invalid_argument with text: the one report of a shape error. Nothing is
  /// printed (the library prints only through its verbosity settings); text says what is wrong.
  /// A dimIndex of 0 or more must name a dimension of this shape (validateDimExists first); the
  /// expected shape or dimension of the other forms is the caller's context, not repeated.
  [[noreturn]] void reportError(const std::string& text, int dimIndex) const;
  [[noreturn]] void reportError(const std::string& text, const TTShape& expected) const;
  [[noreturn]] void reportError(const std::string& text, int dimIndex, const TTDim& expected) const;

  // ---- Text and binary forms ----

  /// Prints "[", " (d)" when diagonalized, the dimensions joined by ", ", "]".
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Returns "( " + the tile sizes joined by " x " + " )".
  std::string tileLayoutToString() const;
  std::streamoff save(std::ostream& stream) const override;
  /// Reads a saved shape into a temporary, validates it, then takes it.
  /// @throws std::runtime_error for a dimension count outside [0, MAX_LOADED_DIMS], a truncated
  ///         stream or an inconsistent diagonalization; std::invalid_argument for invalid dimensions.
  std::streamoff load(std::istream& stream) override;

  bool operator==(const TTShape& other) const;
  bool operator!=(const TTShape& other) const { return !(*this == other); }

private:
  bool diagonalized = false;
  std::vector<std::shared_ptr<TTDim>> dims;

  // copyDims returns deep copies of the dimensions.
  std::vector<TTDim> copyDims() const { return getDims(); }
  // commitDims takes new dimension values, keeping the places of the surviving indexes.
  void commitDims(const std::vector<TTDim>& newDims);
  // validateLoaded refuses diagonalization marks that do not describe a diagonalized shape.
  void validateLoaded() const;
  // checkedProduct returns the product of one size over the dimensions, refusing (reported) a
  // product beyond bound, with "The shape has more than <bound> <what>".
  int checkedProduct(int (TTDim::*size)() const, int64_t bound, const char* what) const;
};

} // namespace orvane
