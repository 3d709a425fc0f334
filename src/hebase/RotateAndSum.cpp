#include "hebase/RotateAndSum.h"

#include "hebase/AbstractCiphertext.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace orvane::detail {

void rotateAndSum(AbstractCiphertext& c, int rot1, int rot2, bool reverse)
{
  if (rot1 < 1 || rot2 < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // 64-bit, so that doubling past the largest int ends the loop instead of overflowing.
  for (int64_t r = rot1; r < rot2; r *= 2) {
    std::shared_ptr<AbstractCiphertext> rotated = c.doClone();
    rotated->rotate(reverse ? static_cast<int>(-r) : static_cast<int>(r));
    c.add(*rotated);
  }
}

} // namespace orvane::detail
