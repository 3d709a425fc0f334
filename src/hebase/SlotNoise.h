#pragma once

#include <cmath>

namespace orvane {

/// SlotNoise is the error that one encryption, or one operation that rescales, leaves in each slot
/// of a "SEAL_CKKS" ciphertext: independent per slot, of standard deviation 0.34 slots 2^-f (f the
/// fractional bits; measured on rings of 256 to 16384 slots at f = 30, 35 and 40: 0.33 to 0.35 slots
/// 2^-f, the same for a fresh encryption, a product and a scalar product). The noise bounds of the
/// statistics and of k-means start from it.
class SlotNoise
{
public:
  /// The deviation per slot, in slots 2^-f.
  static constexpr double PER_SLOT = 0.34;

  /// Returns the deviation of one operation's error in a slot of a ring of slots slots and
  /// fractionalBits fractional bits.
  static double getDeviation(int slots, int fractionalBits)
  {
    return PER_SLOT * slots * std::ldexp(1.0, -fractionalBits);
  }
};

} // namespace orvane
