/*
 * Stores an era as its name alone; save and load return the byte count as the difference of two
 * stream positions, so the stream must support position queries.
 */
#include "circuit/graph/EraInfo.h"

#include "hebase/utils/BinIoUtils.h"

namespace orvane::circuit {

EraInfo::~EraInfo() = default;

std::streamoff EraInfo::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  BinIoUtils::writeString(stream, name);
  return stream.tellp() - start;
}

std::streamoff EraInfo::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  name = BinIoUtils::readString(stream, MAX_LOADED_NAME_LENGTH);
  return stream.tellg() - start;
}

} // namespace orvane::circuit
