#pragma once

namespace orvane {

/// SigmoidType names the polynomial that approximates the sigmoid on a ciphertext tile. Each
/// polynomial is close to the sigmoid only on its input range; just beyond it the result is
/// plausible and wrong (degree 3: 0.41 at 10), further out it diverges, and under encryption
/// neither can be seen (README, "Input ranges of the approximations").
enum SigmoidType : unsigned int
{
  /// Degree 3, for inputs in [-7, 7] (largest error 9.9e-2, measured).
  SIGMOID_DEGREE_3_POLYNOMIAL = 0,
  /// Degree 7, for inputs in [-7.7, 7.7] (largest error 2.3e-2).
  SIGMOID_DEGREE_7_POLYNOMIAL = 1,
  /// Degree 9, for inputs in [-7.8, 7.8] (largest error 1.1e-2).
  SIGMOID_DEGREE_9_POLYNOMIAL = 2,
};

} // namespace orvane
