/*
 * Scans a partial dimension map from the front, so the lowest free slot wins: {3, none, none}
 * gives 1.
 */
#include "ai/tc/NeuralNetUtils.h"

#include <stdexcept>

namespace orvane {

int NeuralNetUtils::getFirstUnmappedLocation(const std::vector<std::optional<int>>& mapping)
{
  for (std::size_t i = 0; i < mapping.size(); ++i)
    if (!mapping[i].has_value())
      return static_cast<int>(i);
  throw std::runtime_error("Internal: NeuralNetUtils: no unmapped dimensions left");
}

} // namespace orvane
