#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvane::load_limits {

// Bounds on the values that the HE layer's loaders accept from a saved requirement or
// context. Each is far above any real configuration; a value beyond it can only come
// from a corrupt input, and would otherwise drive huge allocations or overflow later
// (tables of one entry per slot or per chain index, top chain index + 1).

/// Largest slot count (real rings stop at 65536 slots).
constexpr int MAX_NUM_SLOTS = 1 << 20;
/// Slot count of the largest real ring: a rotation step lies strictly between minus and plus it.
constexpr int MAX_RING_SLOTS = 1 << 16;
/// Largest multiplication depth, and so chain index.
constexpr int MAX_CHAIN_INDEX = 10000;
/// Largest number of bits of the fractional or integer part.
constexpr int MAX_PRECISION_BITS = 10000;
/// Largest slot count times number of rotation steps for which the rotation mapper is
/// built on loading (its breadth-first search costs that many steps).
constexpr int64_t MAX_ROTATION_SEARCH = int64_t(1) << 28;

/// rangeText is the message of the range checks below: "<who>: the <what> <value> is outside
/// [<lo>, <hi>]", with " (or -1 for unset)" when unsetAllowed.
inline std::string rangeText(const char* who, const std::string& what, int64_t value, int64_t lo, int64_t hi,
                             bool unsetAllowed)
{
  return std::string(who) + ": the " + what + " " + std::to_string(value) + " is outside [" + std::to_string(lo) +
         ", " + std::to_string(hi) + "]" + (unsetAllowed ? " (or -1 for unset)" : "");
}

/// inRange tells whether value lies in [lo, hi] (or is -1 when unsetAllowed).
inline bool inRange(int64_t value, int64_t lo, int64_t hi, bool unsetAllowed)
{
  return (value >= lo && value <= hi) || (unsetAllowed && value == -1);
}

/// checkRange refuses a loaded value outside [lo, hi] (and other than -1 when unsetAllowed),
/// with "<who>: the saved <what> <value> is outside [<lo>, <hi>]".
/// @throws std::runtime_error when the value is out of range.
inline void checkRange(const char* who, const char* what, int64_t value, int64_t lo, int64_t hi,
                       bool unsetAllowed = false)
{
  if (!inRange(value, lo, hi, unsetAllowed))
    throw std::runtime_error(rangeText(who, std::string("saved ") + what, value, lo, hi, unsetAllowed));
}

/// checkArgumentRange is the same rule for a value that a caller gives (a setter or an
/// initialisation), so that nothing is accepted that could not be loaded back:
/// "<who>: the <what> <value> is outside [<lo>, <hi>]".
/// @throws std::invalid_argument when the value is out of range.
inline void checkArgumentRange(const char* who, const char* what, int64_t value, int64_t lo, int64_t hi,
                               bool unsetAllowed = false)
{
  if (!inRange(value, lo, hi, unsetAllowed))
    throw std::invalid_argument(rangeText(who, what, value, lo, hi, unsetAllowed));
}

} // namespace orvane::load_limits
