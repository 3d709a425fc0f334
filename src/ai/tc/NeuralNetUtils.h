#pragma once

#include <optional>
#include <vector>

namespace orvane {

/// NeuralNetUtils holds the helpers of network code on partial dimension maps.
class NeuralNetUtils
{
public:
  NeuralNetUtils() = delete;

  /// Returns the index of the first entry that holds no value.
  /// @throws std::runtime_error "Internal: NeuralNetUtils: no unmapped dimensions left" when
  ///         every entry holds one (or there is none).
  static int getFirstUnmappedLocation(const std::vector<std::optional<int>>& mapping);
};

} // namespace orvane
