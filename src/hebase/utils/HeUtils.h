#pragma once

#include <vector>

namespace orvane {

/// HeUtils holds scheme arithmetic shared by the HE layer.
class HeUtils
{
public:
  /// Returns the power-of-two rotation offsets that compose every rotation of
  /// n slots: 1, -1, 2, -2, ... up to the largest power of two below n; the
  /// rotation by -n/2 is left out because it equals the rotation by n/2.
  /// @param slotCount Number of slots n.
  static std::vector<int> getPowerOf2Rotations(int slotCount);

  /// Returns the CKKS modulus length a * c + 2 * (b + c) in bits (32-bit arithmetic):
  /// a middle primes of c bits, plus the first and the special prime of b + c bits each.
  /// @param a Number of middle primes (multiplication depth).
  /// @param b Bits of the integer part.
  /// @param c Bits of the fractional part.
  static int getCkksPolyModulusLength(int a, int b, int c);
};

} // namespace orvane
