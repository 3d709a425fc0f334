#include "hebase/utils/HeUtils.h"

#include <cstdint>

namespace orvane {

std::vector<int> HeUtils::getPowerOf2Rotations(int slotCount)
{
  std::vector<int> res;
  // 64-bit loop variable, so that doubling never overflows for large slot counts.
  for (int64_t b = 1; b < slotCount; b *= 2) {
    res.push_back(static_cast<int>(b));
    if (2 * b != slotCount)
      res.push_back(static_cast<int>(-b));
  }
  return res;
}

int HeUtils::getCkksPolyModulusLength(int a, int b, int c)
{
  // Unsigned 32-bit arithmetic, so that out-of-range inputs wrap instead of overflowing.
  const uint32_t ua = static_cast<uint32_t>(a);
  const uint32_t ub = static_cast<uint32_t>(b);
  const uint32_t uc = static_cast<uint32_t>(c);
  return static_cast<int>(ua * uc + 2U * (ub + uc));
}

} // namespace orvane
