#pragma once

namespace orvane {

/// SigmoidType names the polynomial that approximates the sigmoid on a ciphertext tile. Each
/// polynomial is close to the sigmoid only on its input range; outside it the polynomial
/// diverges, and under encryption that cannot be seen.
enum SigmoidType : unsigned int
{
  /// Degree 3, for inputs in [-7, 7] (largest error about 0.098).
  SIGMOID_DEGREE_3_POLYNOMIAL = 0,
  /// Degree 7, for inputs in [-7.7, 7.7] (largest error about 0.022).
  SIGMOID_DEGREE_7_POLYNOMIAL = 1,
  /// Degree 9, for inputs in [-7.8, 7.8] (largest error about 0.0105).
  SIGMOID_DEGREE_9_POLYNOMIAL = 2,
};

} // namespace orvane
