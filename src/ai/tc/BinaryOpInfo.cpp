/*
 * Stores, restores and compares the plan for aligning two operands. The body carries no field
 * tags, so load must read in exactly the order save writes, and a field added to one must be added
 * to the other at the same place. Both take their byte count from the difference of stream
 * positions.
 */
#include "ai/tc/BinaryOpInfo.h"

#include "hebase/utils/BinIoUtils.h"

#include <utility>

namespace orvane {

std::streamoff BinaryOpInfo::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  BinIoUtils::writeDimIntVector(stream, permToApplyOnOther);
  BinIoUtils::writeDimIntVector(stream, dimsToDupInOther);
  BinIoUtils::writeDimIntVector(stream, dimsToDupInStable);
  BinIoUtils::writeDimInt(stream, sumDim);
  outputLayout.save(stream);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff BinaryOpInfo::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  BinaryOpInfo loaded;
  loaded.permToApplyOnOther = BinIoUtils::readDimIntVector(stream, MAX_LOADED_ENTRIES);
  loaded.dimsToDupInOther = BinIoUtils::readDimIntVector(stream, MAX_LOADED_ENTRIES);
  loaded.dimsToDupInStable = BinIoUtils::readDimIntVector(stream, MAX_LOADED_ENTRIES);
  loaded.sumDim = BinIoUtils::readDimInt(stream);
  loaded.outputLayout.load(stream);
  *this = std::move(loaded);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

bool BinaryOpInfo::operator==(const BinaryOpInfo& other) const
{
  // otherLayout counts here although save leaves it out, so a plan with a non-empty one differs
  // from its reloaded copy.
  return permToApplyOnOther == other.permToApplyOnOther && otherLayout == other.otherLayout &&
         dimsToDupInOther == other.dimsToDupInOther && dimsToDupInStable == other.dimsToDupInStable &&
         sumDim == other.sumDim && outputLayout == other.outputLayout;
}

} // namespace orvane
