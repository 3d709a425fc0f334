/*
 * Writes and reads the stride geometry as a flat run of integers, with load filling a temporary
 * that replaces the object at the end.
 */
#include "ai/nn/layers/he/ConvInfo.h"

#include "hebase/utils/BinIoUtils.h"

#include <istream>
#include <ostream>
#include <utility>

namespace orvane {

std::streamoff ConvInfo::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  // With three sizes the form takes 4 + 12 + 16 = 32 bytes.
  BinIoUtils::writeDimIntVector(stream, modifiedExternalSizes);
  BinIoUtils::writeInt32(stream, strideRows);
  BinIoUtils::writeInt32(stream, strideCols);
  BinIoUtils::writeInt32(stream, internalStrideRows);
  BinIoUtils::writeInt32(stream, internalStrideCols);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff ConvInfo::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  ConvInfo loaded;
  // The fields carry no tags, so these reads must keep exactly the order of the writes in save.
  loaded.modifiedExternalSizes = BinIoUtils::readDimIntVector(stream, MAX_LOADED_SIZES);
  loaded.strideRows = BinIoUtils::readInt32(stream);
  loaded.strideCols = BinIoUtils::readInt32(stream);
  loaded.internalStrideRows = BinIoUtils::readInt32(stream);
  loaded.internalStrideCols = BinIoUtils::readInt32(stream);
  *this = std::move(loaded);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
