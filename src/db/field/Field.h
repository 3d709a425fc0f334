#pragma once

#include "db/field/FieldType.h"
#include "hebase/CTile.h"
#include "math/functions/ComparisonType.h"

#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class HeContext;
class SQLUtils;

/// Field is the unit of encrypted data of the encrypted table (Table): in ciphertext tiles of the
/// context's slot count it holds the values of one column for one batch of table rows (slot s
/// holds row s of the batch), a value to compare a column with, the result of a comparison (an
/// indicator, 1 or 0 per slot) or the mask of a batch (1 in the slots that hold rows). A
/// HYBRID_BITWISE field holds one tile per bit, every other type a single tile.
///
/// Comparisons are exact: integers held bit by bit are compared with products of bit differences
/// (SQLUtils), no polynomial approximation is involved.
///
/// A field is copied and moved by value; a copy copies the tiles and shares the mask object and
/// the comparison object, which are only read. A field shares ownership of its context, as tiles
/// do. A field is not locked: different fields may be used on different threads at once.
///
/// Saved form (no saved-object header): one checked form (CheckedForm) whose content is the tile
/// count (uint64), every tile in its saved form (header "CTile" with the context id, then the
/// body), the type (int32), a byte that is 1 when the field has no mask, and only when it is 0 the
/// mask's content in this same form. A mask carries no mask of its own. The check value covers
/// the whole field and is checked before any of it is read.
class Field
{
public:
  /// Largest tile count that load accepts.
  static constexpr std::size_t MAX_LOADED_TILES = 100000;

  /// A field of copies of the tiles, sharing the mask (which may be empty).
  /// @throws std::invalid_argument for an unknown type, no tiles, more than one tile for a type
  ///         other than HYBRID_BITWISE, or a tile or mask of another context.
  Field(const HeContext& he, const std::vector<CTile>& tiles, std::shared_ptr<const Field> mask, FieldType type);
  /// The same, taking the tiles over.
  Field(const HeContext& he, std::vector<CTile>&& tiles, std::shared_ptr<const Field> mask, FieldType type);
  /// A field of one tile (copied), sharing the mask.
  /// @throws std::invalid_argument as the constructor from a vector of tiles.
  Field(const HeContext& he, const CTile& tile, std::shared_ptr<const Field> mask, FieldType type);
  /// An empty field (no tiles, no mask, type NUM), to be filled by load.
  explicit Field(const HeContext& he);

  Field(const Field& src);
  Field(Field&& src) noexcept;
  Field& operator=(const Field& src);
  Field& operator=(Field&& src) noexcept;
  ~Field();

  /// Returns the context.
  const HeContext& getHeContext() const { return *he; }
  /// Returns the tiles: one per bit for HYBRID_BITWISE, one otherwise, none for an empty field.
  const std::vector<CTile>& getTiles() const { return tiles; }
  FieldType getType() const { return type; }
  /// Returns the mask, empty when the field has none.
  const std::shared_ptr<const Field>& getMask() const { return mask; }
  /// Returns true for a HYBRID_BITWISE field.
  bool isBitWise() const { return type == HYBRID_BITWISE; }

  /// Checks, without computing anything, that createIndicator accepts fieldToCompare.
  /// @throws assert_error "Incompatable Field types." when exactly one of the two is bitwise,
  ///         "Only hybrid-bitwise comparison is supported." when neither is.
  /// @throws std::invalid_argument for fields without tiles, unequal bit counts or a field of
  ///         another context.
  void checkComparable(const Field& fieldToCompare) const;

  /// Returns the multiplication levels createIndicator takes (without the mask) to compare
  /// fields of bits bits under ct: equality multiplies one factor per bit as a balanced tree and
  /// squares the product, ceil(log2 bits) + 1; an order comparison multiplies a bit product by
  /// the product of the bits above it, the longest of which spans bits - 1 bits, and squares the
  /// sum, 2 + max(1, ceil(log2(bits - 1))), or 2 for one bit.
  /// @throws std::invalid_argument for bits below 1.
  static int comparisonLevels(int bits, ComparisonType ct);

  /// Compares this field with fieldToCompare (x ct v, x this field's value and v the other's)
  /// into an INDICATORS field that shares this field's mask. IS_EQUAL uses the complemented
  /// form of v when inverseOpt is true and v's plain bits otherwise; the order comparisons take
  /// v complemented whatever inverseOpt says and compare n-bit two's-complement integers. With
  /// multByMask the result is multiplied by the mask, which zeroes the padding slots.
  /// @throws checkComparable's errors; std::invalid_argument for an unknown ct; std::logic_error
  ///         with multByMask on a field without mask.
  Field createIndicator(const Field& fieldToCompare, bool inverseOpt, ComparisonType ct, bool multByMask) const;

  /// Returns a copy of this field in which every tile is multiplied by the indicator's first tile.
  /// @throws std::invalid_argument for an indicator without tiles or of another context.
  Field multByIndicatorsAndMutate(const Field& indicator) const;
  /// Multiplies every tile by the indicator's first tile; the indicator may be this field (which
  /// then squares a one-tile field).
  /// @throws std::invalid_argument for an indicator without tiles or of another context.
  void multByIndicator(const Field& indicator);
  /// Multiplies every tile by the first tile of the mask.
  /// @throws std::logic_error when the field has no mask.
  void multWithMaskInplace();
  /// Replaces the mask pointer (an empty pointer removes the mask).
  /// @throws std::invalid_argument for a mask of another context.
  void updateMask(std::shared_ptr<const Field> newMask);

  /// First tile += the other's first tile.
  /// @throws std::runtime_error "Two values to sum have to have the same bit type!" when exactly
  ///         one of the two is bitwise, "We currently do not support bitwise addition" when both
  ///         are; std::logic_error for a field without tiles.
  void sumWithOtherField(const Field& other);
  /// Replaces the first tile by the sum of all its slots, in every slot.
  /// @throws std::runtime_error "We currently do not support bitwise addition" for a bitwise
  ///         field; std::logic_error for a field without tiles.
  void innerSum();
  /// First tile *= the other's first tile.
  /// @throws std::runtime_error "Two values to mult have to have the same bit type!" when exactly
  ///         one of the two is bitwise, "We currently do not support bitwise multiplication" when
  ///         both are; std::logic_error for a field without tiles.
  void multWithOtherField(const Field& other);
  /// First tile *= c.
  /// @throws std::runtime_error "We currently do not support bitwise multiplication" for a
  ///         bitwise field; std::logic_error for a field without tiles.
  void multWithOtherCipher(const CTile& c);
  /// First tile *= scalar (on a bitwise field only bit 0 is scaled).
  /// @throws std::logic_error for a field without tiles.
  void multByScalar(double scalar);

  /// Writes the bare binary form; returns the number of bytes written.
  std::streamoff save(std::ostream& out) const;
  /// Reads the bare binary form into a temporary and, when it is complete and valid, replaces
  /// this field's tiles, type and mask with it; returns the number of bytes read.
  /// @throws std::runtime_error for a tile count above MAX_LOADED_TILES, an unknown type, more
  ///         than one tile for a type other than HYBRID_BITWISE, a mask with a mask of its own or
  ///         truncated input; the header errors of the tiles (class name, context id).
  std::streamoff load(std::istream& in);
  /// Writes the bare binary form to a new file that replaces the one at path once complete.
  /// @throws std::runtime_error "Failed to open file <path>", or when writing fails.
  std::streamoff saveToFile(const std::string& path) const;
  /// Reads the bare binary form from a file.
  /// @throws std::runtime_error "Failed to open file <path>"; load's errors, naming the file (a
  ///         truncated or empty file says so, Saveable::readFile).
  std::streamoff loadFromFile(const std::string& path);

  /// Prints every tile: a line "col <i>:", then the tile.
  void debugPrint(std::ostream& out = std::cout) const;

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  std::vector<CTile> tiles;
  FieldType type = NUM;
  std::shared_ptr<const SQLUtils> sqlUtils;
  std::shared_ptr<const Field> mask;

  // validate refuses what a field may not hold (see the constructors).
  void validate() const;
  // firstTile returns tiles[0] for the operation op, refusing a field without tiles.
  CTile& firstTile(const char* op);
  // readBare reads the bare form of a field (a mask when isMask) into out.
  static void readBare(std::istream& in, Field& out, bool isMask);
};

} // namespace orvane
