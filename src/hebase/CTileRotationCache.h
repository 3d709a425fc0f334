#pragma once

#include "hebase/CTile.h"

#include <map>

namespace orvane {

/// CTileRotationCache serves rotations of one ciphertext tile by many offsets. Each
/// offset is built from power-of-two rotations of cached results, so only power-of-two
/// rotation keys are needed and an offset seen before costs no rotation. Not
/// synchronised: callers sharing one cache between threads must serialise rotate.
class CTileRotationCache
{
public:
  /// A cache holding c itself as rotation 0.
  explicit CTileRotationCache(const CTile& c);

  /// Sets result to the cached tile rotated left by offset (reduced modulo the slot count).
  void rotate(CTile& result, int offset);

private:
  std::map<int, CTile> cache;
};

} // namespace orvane
