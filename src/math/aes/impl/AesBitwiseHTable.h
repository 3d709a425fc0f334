#pragma once

#include "math/aes/impl/AesElement.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

class CTile;

/// AesBitwiseHTable is the AesElement on which GHASH is computed under HE: a 16-byte element in
/// the GCM bit order (entry j of a byte is its bit of weight 2^(7 - j), so flat bit i is the
/// coefficient of x^i of the 128-bit GCM string), one 128-bit value per slot. Its operations
/// multiply slot-wise by plain blocks in GF(2^128), XOR all slots together, XOR another element
/// or a list of bit tiles in, and compare with a plain block.
///
/// Bootstrapping fires only when a chain index equals a threshold exactly (the minimal chain
/// index for bootstrapping m, or m + 2). On a context that does not bootstrap automatically,
/// every operation therefore first checks that its operands never sink below m on the way and
/// refuses otherwise with std::invalid_argument; on a context that cannot bootstrap it checks
/// that the operands hold the levels of the whole operation. Every operation validates first,
/// runs its loops over the 128 bit tiles in parallel and replaces the element's tiles only once
/// it succeeded, so a failed operation leaves the element as it was.
class AesBitwiseHTable : public AesElement
{
public:
  /// An empty element tracing to standard output.
  AesBitwiseHTable(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);

  /// Slot k becomes (slot k) * blocks[k] in GF(2^128); slots without a block become 0. 128 steps
  /// of masked plaintext products on a shifted copy, one level each; the element and the copy
  /// are bootstrapped together (after a noise reduction of the element) whenever the element
  /// reaches m + 2.
  /// @throws std::out_of_range for a block shorter than 16 bytes; std::invalid_argument for more
  ///         blocks than slots, an element not of 16 bytes in the GCM bit order, or a chain index
  ///         from which the steps would sink below m; the errors of validate(true).
  void gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks);

  /// Every slot becomes the XOR of all slots: log2(slot count) rotation steps of one level,
  /// each preceded by a noise reduction and a bootstrap when the element lies at m + 2. The
  /// element's block count becomes the slot count.
  /// @throws std::invalid_argument as gfMultInplace for the element and its chain index.
  void rotateAndXorInplace();

  /// Flat bit i ^= flat bit i of other (one level); the element (never other) is bootstrapped
  /// first when it lies at m.
  /// @throws std::invalid_argument "operand belongs to another context", and as gfMultInplace
  ///         for either element (other must lie above m).
  void xorInplace(const AesBitwiseHTable& other);

  /// XORs 128 bit tiles given byte by byte, least significant bit first (the order of the AES
  /// state): flat bit 8p + j ^= bits[8p + 7 - j] (one level); noise reduction and bootstrap first
  /// when the element lies at m + 2.
  /// @throws std::out_of_range for fewer than 128 tiles; assert_error "a != nullptr && b !=
  ///         nullptr" for a null tile; std::invalid_argument for a tile of another context, and
  ///         as gfMultInplace for the element and the chain indexes of element and tiles.
  void xorInplace(const std::vector<std::shared_ptr<CTile>>& bits);

  /// Each bit becomes 1 where it equals the bit of the plain block (the same for every slot),
  /// else 0: 1 - (b - c)^2, one level; noise reduction and bootstrap first at m + 2.
  /// @throws std::out_of_range for a block shorter than 16 bytes; std::invalid_argument as
  ///         gfMultInplace for the element and its chain index.
  void xnorInplace(const std::vector<uint8_t>& plain);

  /// Returns whether gfMultInplace accepts an element at chainIndex on the context: always on a
  /// context that bootstraps automatically.
  static bool acceptsGfMultAt(const HeContext& he, int chainIndex);

  /// Returns whether xorInplace (bits) and xnorInplace accept an element at chainIndex.
  static bool acceptsBitOperationAt(const HeContext& he, int chainIndex);

private:
  /// Returns an element holding the same tiles, flags and block count: a working copy for a
  /// step that replaces tiles instead of changing them in place.
  AesBitwiseHTable shareTiles() const;
  /// Validates the element (and its chain index) and requires 16 bytes in the GCM bit order.
  /// @throws std::invalid_argument naming operation.
  void validateGcmElement(const char* operation) const;
  /// Replaces the tiles by a flat list (bit j of byte i at 8i + j), keeping flags and blocks.
  void commitFlat(const std::vector<std::shared_ptr<CTile>>& flat);
  /// Takes the tiles of work, keeping this element's flags; sets the block count.
  void takeTiles(AesBitwiseHTable& work, uint32_t newNumBlocks);
  /// Noise reduction and bootstrap when the element lies at m + 2 (a context that bootstraps).
  void refreshAtTwoAboveMinimum();
};

} // namespace orvane
