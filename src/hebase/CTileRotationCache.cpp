/*
 * Builds a missing rotation recursively from the one without the offset's highest set bit, caching
 * every step.
 */
#include "hebase/CTileRotationCache.h"

#include "hebase/utils/MathUtils.h"

namespace orvane {

CTileRotationCache::CTileRotationCache(const CTile& c) { cache.emplace(0, c); }

void CTileRotationCache::rotate(CTile& result, int offset)
{
  const int b = MathUtils::mod(offset, result.slotCount());
  auto it = cache.find(b);
  if (it != cache.end()) {
    result = it->second;
    return;
  }
  // b is nonzero here, since the constructor seeds 0; b = 13 gives k = 8, leaving 5.
  const int k = static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(b)));
  rotate(result, b - k);
  result.rotate(k);
  cache.emplace(b, result);
}

} // namespace orvane
