#pragma once

#include "math/tile/TTDim.h"

namespace orvane {

/// TTComplexPackUtils holds the rules of complex packing, in which each slot along a dimension
/// holds two real values (as the real and the imaginary part of a complex number).
class TTComplexPackUtils
{
public:
  /// Refuses a complex-packed dimension that breaks the packing rules; other dimensions pass.
  /// @throws std::invalid_argument "complex-packing currently does not support the interleaved
  ///         mode", "... supports only even number of values", "... supports only even number
  ///         of duplicated values".
  static void validateDimValues(const TTDim& dim);

  /// Returns the complex-packing part of the compatibility of two dimensions: true when neither
  /// is complex packed; for an additive action only when both are; for a multiplicative action
  /// only when exactly one is, it is not duplicated and the other is fully duplicated.
  static bool isCompatible(const TTDim& a, const TTDim& b, ActionType actionType);
};

} // namespace orvane
