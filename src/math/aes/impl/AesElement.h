#pragma once

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/SaveableBasic.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class CTile;
class HeContext;

/// AesElement holds AES data under HE in bit-sliced form: one ciphertext tile per bit of every
/// byte, slot k of every tile holding block k. It is the body of the AES state, the round keys
/// and the GHASH operands.
///
/// Layout: byte r + 4c is row r, column c of the 4x4 AES state; entry j of a byte is the bit of
/// weight 2^j when lsbFirst is set (keys and states), 2^(7 - j) otherwise (GCM); the flat index
/// of bit j of byte i is 8i + j. A bit tile holds 0 or 1 in every slot; slots from the number of
/// blocks on hold 0. A saved element holds 1 to 32 bytes.
///
/// Copies are deep (every tile copied); moves take the tiles. The byte and bit accessors hand
/// out the element's own tiles. An element keeps its context alive as its tiles do.
///
/// The loops over bit tiles run in parallel (static schedule) unless the first tile is on a GPU;
/// an exception of an iteration is rethrown after the loop, and the element's tiles are replaced
/// only once the loop succeeded, so a failed operation leaves the element as it was.
class AesElement : public SaveableBasic
{
public:
  /// One byte: its 8 bit tiles.
  using ByteTiles = std::vector<std::shared_ptr<CTile>>;

  /// An empty element (not packed, no tiles, no blocks, least significant bit first) that
  /// prints at the given verbosity to out.
  AesElement(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE, std::ostream& out = std::cout);
  /// Deep copy: context, flags, verbosity and stream of other, every tile copied; no last
  /// print time.
  AesElement(const AesElement& other);
  /// Takes the tiles of other.
  AesElement(AesElement&& other) noexcept;
  /// Deep copy of the flags, the verbosity and the tiles; keeps this element's context, stream
  /// and last print time. Self-assignment does nothing.
  /// @throws std::invalid_argument "operand belongs to another context".
  AesElement& operator=(const AesElement& other);
  /// As copy assignment, taking the tiles of other.
  /// @throws std::invalid_argument "operand belongs to another context".
  AesElement& operator=(AesElement&& other);
  ~AesElement() override;

  /// Encrypts plain blocks (all of one size, 1 to 32 bytes) into the bit tiles: block k in slot
  /// k, at chainIndex (-1: the top), in the given bit order. Checks everything first; a failure
  /// leaves the element empty.
  /// @throws std::runtime_error "This AES element has already been packed", then the errors of
  ///         validateData.
  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex, bool lsbFirst);

  /// Checks plain blocks before packing.
  /// @throws std::runtime_error "No data was given to encrypt in AES element"; "Number of AES
  ///         blocks exceeds the maximal number (determined by the number of slots of the
  ///         HeContext). Number of given AES blocks= <n>. Maximal possible number of AES blocks=
  ///         <slots>"; "An empty AES block was given"; std::invalid_argument "An AES element
  ///         holds at most 32 bytes per block. Received a block of size <n> bytes";
  ///         std::runtime_error "All AES blocks should be of the same size. Received first block
  ///         of size <n> bytes and another block exists with size <m> bytes".
  void validateData(const std::vector<std::vector<uint8_t>>& blocks) const;

  /// Checks the packed form: bytes present, 8 non-empty tiles each, and (when asked) one chain
  /// index for all.
  /// @throws std::runtime_error "This AES element has not been packed yet"; assert_error
  ///         "!tiles.empty()", "tiles.at(0).size() == AesUtils::numBitsInByte",
  ///         "vec.size() == AesUtils::numBitsInByte", "ptr != nullptr", "!ptr->isEmpty()",
  ///         "!validateSameChainIndex || ptr->getChainIndex() == chainIndex".
  virtual void validate(bool validateSameChainIndex) const;

  /// Returns the number of bit tiles (8 per byte), after validate(true).
  virtual int getNumUsedTiles() const;

  /// Writes the body: packed, number of blocks, bit order, number of bytes, bits per byte, then
  /// every bit tile as a complete saved CTile. Validates first (nothing is written on failure).
  /// @return The number of bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads a body written by save into a temporary, validates it and only then replaces this
  /// element's fields and tiles; a failure leaves the element as it was.
  /// @return The number of bytes read.
  /// @throws assert_error "bytesSize <= AesUtils::maxNumBytesInElement", "bytesSize > 0",
  ///         "bitsSize == AesUtils::numBitsInByte"; std::runtime_error "The
  ///         number of blocks <n> exceeds the slot count <slots>"; the tiles' load errors; the
  ///         errors of validate(true).
  std::streamoff load(std::istream& stream) override;

  /// Returns the 8 bit tiles of the byte at row, column (byte row + 4 column).
  /// @throws std::out_of_range for a row outside 0..3 or a byte past the end.
  ByteTiles& getByte(int row, int col);
  const ByteTiles& getByte(int row, int col) const;

  /// Returns bit bitIndex of byte byteIndex.
  /// @throws std::out_of_range for either index out of range.
  std::shared_ptr<CTile> getBitByByte(int byteIndex, int bitIndex);
  std::shared_ptr<const CTile> getBitByByte(int byteIndex, int bitIndex) const;

  /// Returns bit bitIndex of the byte at row, column.
  /// @throws std::out_of_range as getByte and for the bit index.
  std::shared_ptr<CTile> getBitByRowCol(int row, int col, int bitIndex);
  std::shared_ptr<const CTile> getBitByRowCol(int row, int col, int bitIndex) const;

  /// Returns all bit tiles in flat order (bit j of byte i at 8i + j), after validate(false).
  std::vector<std::shared_ptr<CTile>> getFlattenedCTiles() const;

  /// Returns the bit tile at a flat index, after validate(false).
  /// @throws std::out_of_range for an index out of range.
  std::shared_ptr<CTile> getBitFlattened(int index);
  std::shared_ptr<const CTile> getBitFlattened(int index) const;

  /// Lowers every bit tile to the lowest chain index among them (nothing when they agree).
  /// Does not validate.
  /// @throws assert_error "bit != nullptr".
  void alignChainIndexes();

  /// Sets every bit tile to chainIndex, after validate(true).
  void setChainIndex(int chainIndex);
  /// Returns the chain index of the bit tiles, after validate(true).
  int getChainIndex() const;
  /// Returns the device of the first bit tile, after validate(false).
  Device getCurrentDevice() const;
  /// Returns false when the first bit tile is on a GPU, after validate(false).
  bool shouldParallelize() const;

  /// Bootstraps every bit tile, after validate(true): pairs of bits 2p, 2p + 1 of a byte in one
  /// call when the context's traits support bootstrapping two ciphertexts at once, each tile
  /// alone otherwise. The tiles are replaced only after every bootstrap succeeded.
  /// @throws std::runtime_error "This HE context does not support bootstrap" before any tile
  ///         is touched.
  void bootstrap();

  /// Pulls every bit of the first 16 bytes back towards 0 or 1 with 3b^2 - 2b^3, which keeps 0
  /// and 1 and has zero slope at both; costs two levels.
  /// @throws std::logic_error "The element holds <n> bytes, 16 are
  ///         needed" for fewer than 16 bytes, before anything is computed.
  void reduceNoise();

  /// Prints the element (Algorithms of the debug print: nothing below VERBOSITY_REGULAR; the
  /// title and chain index; then time since the last detailed print, memory, the noise of the
  /// bits when the secret key is at hand; and at VERBOSITY_EXTRA_DETAILED the blocks in
  /// hexadecimal). Validates first, whatever the verbosity.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// debugPrint with the element's own verbosity and stream.
  void debugPrintInternal(const std::string& title) const;

  /// Decrypts bytes 0 to 15 and prints every block with AesUtils::printAesBlock.
  /// @throws std::out_of_range for an element of fewer than 16 bytes.
  void debugPrintAesBlocks(std::ostream& out, bool asMatrix, bool binary) const;

  /// Decrypts bytes 0 to 15 and prints the block in slot blockIndex.
  /// @throws std::out_of_range for an element of fewer than 16 bytes or a slot out of range.
  void debugPrintAesBlock(unsigned blockIndex, std::ostream& out, bool asMatrix, bool binary) const;

  /// Replaces the tiles by copies of the tiles of other (null entries stay null).
  void deepCopyFromOther(const AesElement& other);

  /// Returns the context.
  const HeContext& getHeContext() const { return he; }
  /// Returns whether the tiles are filled.
  bool isPacked() const { return packed; }
  /// Returns the number of blocks held.
  uint32_t getNumBlocks() const { return numBlocks; }
  /// Returns the bit order.
  bool getLsbFirst() const { return lsbFirst; }
  /// Returns the number of bytes.
  int getNumBytes() const { return static_cast<int>(tiles.size()); }

protected:
  const HeContext& he;
  /// Shares the ownership of the context when it is held by a shared pointer.
  std::shared_ptr<const HeContext> heOwner;
  bool packed = false;
  uint32_t numBlocks = 0;
  bool lsbFirst = true;
  std::vector<ByteTiles> tiles;
  Verbosity verbosity;
  std::ostream& out;
  mutable std::optional<std::chrono::steady_clock::time_point> lastPrintTime;

  /// Replaces the tiles, block count and bit order at once and marks the element packed.
  void commitPacked(std::vector<ByteTiles> newTiles, uint32_t newNumBlocks, bool newLsbFirst);

private:
  /// Decrypts bits 0 to 7 of bytes 0 to 15 to integers, one vector per flat index.
  std::vector<std::vector<int>> decryptFirstBlockBits() const;
  /// Returns the block of slot k of decrypted bits.
  std::vector<uint8_t> assembleBlock(const std::vector<std::vector<int>>& bits, std::size_t k) const;
};

} // namespace orvane
