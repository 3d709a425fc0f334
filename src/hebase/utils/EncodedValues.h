#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <string>

namespace orvane {

/// EncodedValues holds the CKKS encoder's refusals of values it cannot encode, naming the value.
/// (The simulation backends take any value: tests of the tile layer inspect NaN and infinities
/// there; what users encode from Python is checked before any backend, InputValueCheck.)
class EncodedValues
{
public:
  /// Refuses the first value that is not finite (NaN, an infinity), by its index.
  /// @throws std::invalid_argument "encoded values are not finite: index <i> holds <v>; ..." with
  ///         the fix.
  static void refuseNonFinite(std::span<const double> vals);
  static void refuseNonFinite(std::span<const std::complex<double>> vals);

  /// Returns where the value of largest magnitude lies and what it is: "index <i> holds <v>".
  static std::string describeLargest(std::span<const double> vals);
  static std::string describeLargest(std::span<const std::complex<double>> vals);
};

} // namespace orvane
