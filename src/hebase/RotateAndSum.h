#pragma once

namespace orvane {

class AbstractCiphertext;

namespace detail {

/// The rotate-and-add doubling behind every innerSum(rot1, rot2, reverse): for r = rot1,
/// 2*rot1, 4*rot1, ... while r < rot2, adds to c a clone of c rotated by r (by -r when
/// reverse is set). Opens no timing section; callers open their own.
/// @throws std::invalid_argument "Rotation offsets should be positive." when rot1 or rot2 < 1.
void rotateAndSum(AbstractCiphertext& c, int rot1, int rot2, bool reverse);

} // namespace detail
} // namespace orvane
