// AesElement: the debug print and the block printers.
#include "math/aes/impl/AesElement.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/aes/AesUtils.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane {

// Prints an element in growing detail: title and chain index first, then elapsed time, memory and
// noise, and finally the blocks in hex. Noise is measured only when the context has the secret
// key. For blocks, decryptFirstBlockBits decrypts the bit tiles once and assembleBlock picks one
// slot out of them to rebuild the bytes of one block. lastPrintTime carries over between calls and
// changes only above regular verbosity.
void AesElement::debugPrint(const std::string& title, Verbosity v, std::ostream& os) const
{
  // Runs before the verbosity test, so even a silent call rejects an invalid element.
  validate(true);
  if (v < VERBOSITY_REGULAR)
    return;
  std::ostringstream text;
  if (v > VERBOSITY_REGULAR)
    text << '\n';
  text << "AES " << title << ", chain index: " << tiles[0][0]->getChainIndex() << '\n';
  if (v == VERBOSITY_REGULAR) {
    os << text.str();
    return;
  }

  const auto now = std::chrono::steady_clock::now();
  if (lastPrintTime.has_value())
    text << "Time since last print (s): "
         << std::chrono::duration_cast<std::chrono::seconds>(now - *lastPrintTime).count() << '\n';
  lastPrintTime = now;
  // The resident set in whole mebibytes, -1 when it cannot be read.
  const int64_t used = MemoryUtils::getUsedRam();
  // The shift turns mebibytes into bytes, 3 becoming 3145728; the sign is tested first, so -1 is
  // never shifted.
  text << "Memory used: " << (used < 0 ? std::string("unknown") : MemoryUtils::formatMebibytes(used << 20)) << '\n';

  if (he.hasSecretKey()) {
    const Encoder encoder(he);
    double sum = 0;
    double max = 0;
    std::size_t numTiles = 0;
    for (const ByteTiles& byte : tiles)
      for (const std::shared_ptr<CTile>& bit : byte) {
        for (double value : encoder.decryptDecodeDouble(*bit)) {
          // Distance to the nearest integer: 0.98 gives 0.02. It never exceeds 0.5, so a bit that
          // drifted to 1.6 shows as 0.4.
          const double noise = std::abs(value - std::round(value)); // std::round: half away from zero
          sum += noise;
          max = std::max(max, noise);
        }
        ++numTiles;
      }
    // Averages over every slot of every tile, including slots past numBlocks.
    text << "Average noise: " << sum / (static_cast<double>(he.slotCount()) * static_cast<double>(numTiles)) << '\n';
    text << "Max noise: " << max << '\n';
  }
  os << text.str();
  if (v == VERBOSITY_DETAILED)
    return;
  os << "AES blocks (hex):" << '\n';
  debugPrintAesBlocks(os, false, false);
}

void AesElement::debugPrintInternal(const std::string& title) const { debugPrint(title, verbosity, out); }

std::vector<std::vector<int>> AesElement::decryptFirstBlockBits() const
{
  if (tiles.size() < AesUtils::numBytesInAesBlock)
    throw std::out_of_range("AesElement: printing blocks needs " + std::to_string(AesUtils::numBytesInAesBlock) +
                            " bytes, the element holds " + std::to_string(tiles.size()));
  const Encoder encoder(he);
  std::vector<std::vector<int>> bits(AesUtils::numBitsInAesBlock);
  for (std::size_t f = 0; f < bits.size(); ++f) {
    // Bit f = 13 is bit 5 of byte 1. Bytes past the first 16 are not read.
    const std::shared_ptr<CTile>& bit = tiles[f / AesUtils::numBitsInByte].at(f % AesUtils::numBitsInByte);
    if (bit == nullptr)
      throw std::out_of_range("AesElement: a bit tile is missing");
    bits[f] = encoder.decryptDecodeInt(*bit);
  }
  return bits;
}

std::vector<uint8_t> AesElement::assembleBlock(const std::vector<std::vector<int>>& bits, std::size_t k) const
{
  std::vector<uint8_t> block(AesUtils::numBytesInAesBlock, 0);
  for (std::size_t i = 0; i < AesUtils::numBytesInAesBlock; ++i)
    for (std::size_t j = 0; j < AesUtils::numBitsInByte; ++j) {
      const int value = bits[i * AesUtils::numBitsInByte + j].at(k);
      // Stored bits 1,1,0,0,0,0,0,0 give 0x03 when lsbFirst is set and 0xc0 otherwise.
      const std::size_t shift = lsbFirst ? j : AesUtils::numBitsInByte - 1 - j;
      // Each value must be 0 or 1; a 2 would flip the next higher bit instead.
      block[i] ^= static_cast<uint8_t>(value << shift);
    }
  return block;
}

void AesElement::debugPrintAesBlocks(std::ostream& os, bool asMatrix, bool binary) const
{
  const std::vector<std::vector<int>> bits = decryptFirstBlockBits();
  for (std::size_t k = 0; k < numBlocks; ++k)
    AesUtils::printAesBlock(assembleBlock(bits, k), static_cast<int>(k), os, asMatrix, binary);
}

// Decrypts all 128 bit tiles for a single block, so debugPrintAesBlocks is cheaper for several.
void AesElement::debugPrintAesBlock(unsigned blockIndex, std::ostream& os, bool asMatrix, bool binary) const
{
  const std::vector<std::vector<int>> bits = decryptFirstBlockBits();
  AesUtils::printAesBlock(assembleBlock(bits, blockIndex), static_cast<int>(blockIndex), os, asMatrix, binary);
}

} // namespace orvane
