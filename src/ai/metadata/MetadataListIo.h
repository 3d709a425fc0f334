#pragma once

#include "hebase/utils/BinIoUtils.h"

#include <cstddef>
#include <istream>
#include <ostream>
#include <vector>

namespace orvane {

/// Writes a list of metadata bodies (SaveableBasic): a 64-bit count, then every body.
template <class T>
void saveMetadataList(std::ostream& stream, const std::vector<T>& list)
{
  BinIoUtils::writeSizeT(stream, list.size());
  for (const T& entry : list)
    entry.save(stream);
}

/// Reads a list written by saveMetadataList into a new list; the count is bounded before anything
/// is allocated.
/// @throws std::runtime_error "..." for a count above
///         maxCount; the bodies' load errors.
template <class T>
std::vector<T> loadMetadataList(std::istream& stream, std::size_t maxCount)
{
  const std::size_t count = BinIoUtils::readSizeTChecked(stream, maxCount);
  std::vector<T> list(count);
  for (T& entry : list)
    entry.load(stream);
  return list;
}

} // namespace orvane
