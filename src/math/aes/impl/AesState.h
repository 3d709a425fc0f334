#pragma once

#include "hebase/CTile.h"
#include "math/aes/impl/AesElement.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

namespace orvane {

class AesBitwiseKey;

/// AesState is the encrypted AES state of a batch of blocks (a 16-byte AesElement, least
/// significant bit first, block k in slot k) with the round steps of AES run on its bit tiles,
/// in the forward cipher or, when built with forward false, in the inverse cipher.
///
/// Boolean operations are arithmetic on bits that hold 0 or 1: XOR is (a - b)^2, AND is the
/// product; each costs one level. Moving bytes or bits moves shared tile pointers only. Levels
/// consumed by a state starting at chain index c (keys and constants at or above c):
/// shiftRows 0, addRoundKey 1, subBytes 3, multByX 1, mixColumns 3 forward and 6 inverse, and
/// the element's reduceNoise 2; multByX and mixColumns end with all bits at one chain index.
///
/// Every step validates first, runs its loops in parallel (exceptions rethrown after the loop)
/// and replaces the state's tiles only once all of its work succeeded, so a failed step leaves
/// the state as it was. A state is a working object: it cannot be saved or loaded.
class AesState : public AesElement
{
public:
  /// Number of byte values that subBytes goes through.
  static constexpr int numByteValues = 256;
  /// Indicators (or literals) of the 16 values of a nibble.
  using NibbleTiles = std::array<std::shared_ptr<CTile>, 16>;

  /// An empty state of the given direction; encrypts its constants 0 and 1 at the top chain
  /// index.
  AesState(const HeContext& he, bool forward, Verbosity verbosity = VERBOSITY_NONE, std::ostream& out = std::cout);
  /// Deep copy of the element and of the zero tile; shares the one tile.
  AesState(const AesState& other);
  AesState(AesState&& other) noexcept;
  AesState& operator=(const AesState&) = delete;
  AesState& operator=(AesState&&) = delete;
  ~AesState() override;

  /// Encrypts a batch of 16-byte blocks at chainIndex (-1: the top), least significant bit
  /// first.
  /// @throws std::runtime_error "No data was given to encrypt in AES state", "AES state should
  ///         have blocks of size 16 bytes each. Received a block of size <n> bytes", then the
  ///         errors of AesElement::heEncrypt.
  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex);

  /// AesElement::validate, after asserting 16 bytes once the state is packed.
  /// @throws assert_error "tiles.size() == AesUtils::numBytesInAesBlock".
  void validate(bool validateSameChainIndex) const override;

  /// The 128 bit tiles plus the constants zero and one: 130 for a packed state.
  int getNumUsedTiles() const override;

  /// @throws std::runtime_error "Saving AesState is not supported".
  std::streamoff save(std::ostream& stream) const override;
  /// @throws std::runtime_error "Loading AesState is not supported".
  std::streamoff load(std::istream& stream) override;

  /// Rotates a row (isRow) or a column by one byte: a row left when forward (byte (r, c) takes
  /// byte (r, c + 1)), right otherwise; a column up when forward (byte (r, c) takes byte
  /// (r + 1, c)), down otherwise. Pointer moves only.
  /// @throws assert_error "index >= 0 && index < AesUtils::numBytesInAesRow".
  void shift(bool isRow, bool forward, int index);

  /// ShiftRows (forward) or InvShiftRows: row r moves r places. No level.
  void shiftRows();

  /// AddRoundKey: XORs the 128 bits of a 16-byte round key (same bit order and layout) into
  /// the state. One level below the lower of state and key.
  void addRoundKey(const AesBitwiseKey& key);

  /// For every row r, column c and bit j, XORs bits j of the bytes (r + offsets[0], c) and
  /// (r + offsets[1], c) of other (rows modulo 4; any integer offset) into bit j of byte
  /// (r, c). When this state lies below other, other's pair is combined first (this state loses
  /// one level); otherwise both are XORed in turn (two levels). other may be this state.
  /// @throws assert_error "offsets.size() == 2".
  void xorAllBitsByOffsets(const AesState& other, const std::vector<int>& offsets);

  /// Multiplies every byte by x modulo x^8 + x^4 + x^3 + x + 1 (one level), then aligns the
  /// chain indexes.
  void multByX();

  /// MixColumns (3 levels) or InvMixColumns (6 levels); all bits end at one chain index.
  void mixColumns();

  /// SubBytes or InvSubBytes by indicators: every byte value v with S(v) != 0 gets the product
  /// of the indicators of its two nibbles (1 where the byte equals v), and bit j of the new
  /// byte is the sum of the products whose S(v) has bit j set. 22 literal and 255 indicator
  /// products per byte (4,432 per call), 3 levels; the bytes are handled one after another, so
  /// at most 256 value products are alive at once.
  void subBytes();

  /// Returns, for each of the 16 bytes, the indicators of the 16 values of its low (bits 0-3)
  /// or high (bits 4-7) nibble: entry [i][k] holds 1 exactly where that nibble of byte i is k.
  std::vector<NibbleTiles> calcFourBitIndicators(bool lowNibble) const;

  /// Returns the 16 literals of a nibble: literal s is the product of the nibble's bits x_b for
  /// the b set in s (literal 0 is one, the singles are the bit tiles themselves), built with 11
  /// products and at most two levels deep.
  /// @throws std::out_of_range for a byte index past 15.
  NibbleTiles getLiterals(std::size_t byteIndex, bool lowNibble) const;

  /// Returns the coefficient (0, 1 or -1) of literal literalIndex in the indicator of
  /// indicatorIndex over numBits bits: 0 when indicatorIndex has a bit that literalIndex lacks,
  /// else (-1)^(number of bits of literalIndex not in indicatorIndex).
  static int getLiteralCoeffInIndicator(std::size_t literalIndex, std::size_t indicatorIndex, std::size_t numBits);

  /// Returns the low nibble of value.
  static uint8_t getBits0to3(uint8_t value) { return value & 0x0F; }
  /// Returns the high nibble of value.
  static uint8_t getBits4to7(uint8_t value) { return (value >> 4) & 0x0F; }

  /// Returns a new tile holding a copy of a multiplied by b.
  static std::shared_ptr<CTile> getMultiply(const std::shared_ptr<CTile>& a, const std::shared_ptr<CTile>& b);

  /// Returns whether the state runs the forward cipher.
  bool isForward() const { return forward; }

private:
  bool forward;
  CTile zero;
  std::shared_ptr<CTile> one;

  /// Marks the constructor that shares the tiles of another state instead of copying them.
  struct ShareTiles
  {};
  /// A state holding the same tile objects as other (and a copy of its zero tile), for a step
  /// that replaces every tile of it with a new one before anything changes a tile in place.
  AesState(const AesState& other, ShareTiles);
  /// The inverse part of mixColumns: adds (u, v, u, v) and (w, w, w, w) per column to res,
  /// with s holding 2 times the original state on entry.
  void addInverseMixTerms(AesState& res, AesState& s) const;
};

} // namespace orvane
