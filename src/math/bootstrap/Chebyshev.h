#pragma once

#include <cstdint>
#include <vector>

namespace orvane {

/// Chebyshev-basis coefficients of the polynomial of degree i - 1 that interpolates sin(pi x)
/// (manyCsins) or cos(pi x) (manyCcoss) at the i Chebyshev extreme points cos(pi j / (i - 1)),
/// for 4 <= i <= 50; entries 0..3 and 51 hold a single 0. Built while the library loads, in
/// long double; the coefficients of the wrong parity (even ones of the sine, odd ones of the
/// cosine) are exactly 0.
extern const std::vector<std::vector<long double>> manyCsins;
extern const std::vector<std::vector<long double>> manyCcoss;

/// Chebyshev hands out entries of the sine and cosine tables within inclusive index bounds.
class Chebyshev
{
public:
  /// Entries minIndex..maxIndex may be handed out.
  Chebyshev(int32_t minIndex, int32_t maxIndex) : minIndex(minIndex), maxIndex(maxIndex) {}

  /// Returns a copy of entry i of manyCsins.
  /// @throws std::runtime_error "i too small" / "i too big" outside the bounds.
  std::vector<long double> getCsin(int i) const;
  /// Returns a copy of entry i of manyCcoss.
  /// @throws std::runtime_error "i too small" / "i too big" outside the bounds.
  std::vector<long double> getCcos(int i) const;

  int32_t getMinIndex() const { return minIndex; }
  int32_t getMaxIndex() const { return maxIndex; }

private:
  int32_t minIndex;
  int32_t maxIndex;

  void checkIndex(int i) const;
};

} // namespace orvane
