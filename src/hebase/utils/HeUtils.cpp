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

int HeUtils::getCkksPolyModulusLength(int a, int b, int c) { return a * c + 2 * (b + c); }

} // namespace orvane
