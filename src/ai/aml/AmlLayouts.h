#pragma once

#include "math/tile/TTShape.h"

#include <cstdint>

namespace orvane {

/// AmlLayouts is the set of five tile layouts of the encrypted anti-money-laundering model for an
/// account count n and a slot count: tiles [c, f, 1] (f = Aml::squareRootNumSlotsFloor, c the
/// slots over f), with original sizes
/// - risksInput [1, n, -1], dimension 0 duplicated: the risks input and the row before an even
///   iteration;
/// - evenIterMatrix [c, n, 1] and oddIterMatrix [n, f, 1]: one chunk of plaintext weights;
/// - evenIterPart [c, 1, 1] and oddIterPart [1, f, 1], dimension 0 duplicated: one chunk of a
///   rebuilt column or row.
struct AmlLayouts
{
  TTShape risksInput;
  TTShape evenIterMatrix;
  TTShape oddIterMatrix;
  TTShape evenIterPart;
  TTShape oddIterPart;

  /// Returns the layouts of an account count and slot count.
  /// @throws std::invalid_argument for a slot count below 1, or an account count the layouts
  ///         cannot hold (the shape errors).
  static AmlLayouts build(int32_t accounts, int32_t numSlots);
};

} // namespace orvane
