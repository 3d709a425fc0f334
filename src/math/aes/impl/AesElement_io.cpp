// AesElement: the saved body.
#include "math/aes/impl/AesElement.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesUtils.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

// Stores an element as a flat stream: packed flag, block count, bit order, the two tile
// dimensions, then the bit tiles byte by byte. Nothing in the stream names a field, so save and
// load must keep the same order and types. load fills a temporary element and hands its contents
// to this one only after the last check, so a throw leaves this element as it was. Both return how
// far the stream position moved.
std::streamoff AesElement::save(std::ostream& stream) const
{
  validate(true);
  const std::streampos start = stream.tellp();
  BinIoUtils::writeBool(stream, packed);
  BinIoUtils::writeUint32(stream, numBlocks);
  BinIoUtils::writeBool(stream, lsbFirst);
  BinIoUtils::writeDimInt(stream, static_cast<int>(tiles.size()));
  // Only the first byte's bit count is written; load applies one count to every byte.
  BinIoUtils::writeDimInt(stream, static_cast<int>(tiles[0].size()));
  for (const ByteTiles& byte : tiles)
    for (const std::shared_ptr<CTile>& bit : byte)
      bit->save(stream);
  return stream.tellp() - start;
}

std::streamoff AesElement::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  AesElement loaded(he, verbosity, out);
  loaded.packed = BinIoUtils::readBool(stream);
  loaded.numBlocks = BinIoUtils::readUint32(stream);
  if (loaded.numBlocks > static_cast<uint32_t>(he.slotCount()))
    throw std::runtime_error("The number of blocks " + std::to_string(loaded.numBlocks) + " exceeds the slot count " +
                             std::to_string(he.slotCount()));
  loaded.lsbFirst = BinIoUtils::readBool(stream);
  const int bytesSize = BinIoUtils::readDimInt(stream);
  const int bitsSize = BinIoUtils::readDimInt(stream);
  // Both dimensions are checked before anything is allocated from them, so a damaged count cannot
  // request a huge grid.
  if (bytesSize <= 0 || static_cast<std::size_t>(bytesSize) > AesUtils::maxNumBytesInElement)
    throw std::runtime_error("The saved AES element holds " + std::to_string(bytesSize) +
                             " bytes, where an element holds 1 to " + std::to_string(AesUtils::maxNumBytesInElement) +
                             ": the bytes are damaged; give an undamaged copy");
  if (bitsSize < 0 || static_cast<std::size_t>(bitsSize) != AesUtils::numBitsInByte)
    throw std::runtime_error("The saved AES element holds " + std::to_string(bitsSize) +
                             " bits per byte, where a byte has " + std::to_string(AesUtils::numBitsInByte) +
                             ": the bytes are damaged; give an undamaged copy");

  loaded.tiles.assign(static_cast<std::size_t>(bytesSize), ByteTiles(AesUtils::numBitsInByte));
  for (ByteTiles& byte : loaded.tiles)
    for (std::shared_ptr<CTile>& bit : byte) {
      auto tile = std::make_shared<CTile>(he);
      tile->load(stream);
      bit = std::move(tile);
    }
  loaded.validate(true);

  // Nothing below reads or checks saved data, so the element cannot end up half replaced.
  packed = loaded.packed;
  numBlocks = loaded.numBlocks;
  lsbFirst = loaded.lsbFirst;
  tiles = std::move(loaded.tiles);
  return stream.tellg() - start;
}

} // namespace orvane
