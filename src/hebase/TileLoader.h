#pragma once

#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableHeader.h"

#include <istream>
#include <memory>
#include <string>

namespace orvane::detail {

/// Registers, under className, the loader of a tile kind T that takes a context: it
/// constructs a shared T on the context and continues with loadAfterLoadingHeader on the
/// header already read. Returns true, for a static registration flag.
template <class T>
bool registerTileLoader(const std::string& className)
{
  return Saveable::internalRegisterSaveable(
      className, [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
        auto tile = std::make_shared<T>(he);
        tile->loadAfterLoadingHeader(stream, header);
        return std::static_pointer_cast<Saveable>(tile);
      });
}

} // namespace orvane::detail
