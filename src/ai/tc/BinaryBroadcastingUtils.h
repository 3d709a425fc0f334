#pragma once

#include <vector>

namespace orvane {

/// BinaryBroadcastingUtils holds the static rules by which a two-operand network operation lays
/// its operands out on tiles.
class BinaryBroadcastingUtils
{
public:
  BinaryBroadcastingUtils() = delete;

  /// Returns the least tile order that a broadcasting matrix product of shapes a and b needs.
  /// With n the larger order: n + 1 when n < 3; otherwise n when some leading dimension (all but
  /// the last two, right-aligned, a missing dimension counting 1) has size 1 in both shapes, where
  /// the summed dimension can live, else n + 1.
  static int getMatMulMinApplicableTileOrder(const std::vector<int>& a, const std::vector<int>& b);
};

} // namespace orvane
