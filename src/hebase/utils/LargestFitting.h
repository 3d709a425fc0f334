#pragma once

namespace orvane {

/// Returns the largest count in [fitting, tooMany) for which fits(count) holds, by bisection. fits
/// must fail at tooMany and hold for every count below one where it holds; fitting is a count
/// where it holds, or the floor (0) returned when it holds nowhere above.
template <typename Fits>
int largestFitting(int fitting, int tooMany, Fits&& fits)
{
  while (tooMany - fitting > 1) {
    const int count = fitting + (tooMany - fitting) / 2;
    (fits(count) ? fitting : tooMany) = count;
  }
  return fitting;
}

} // namespace orvane
