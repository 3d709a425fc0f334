#pragma once

#include <vector>

namespace orvane {

class DoubleTensor;

/// PlainPolyApprox computes in the clear the polynomial approximations that the encrypted
/// evaluators apply (the Goldschmidt inverse square root, ReLU by a degree-15 composite sign,
/// GELU by a sigmoid built from sign polynomials), with the same polynomials and constants,
/// so that a plain model and an encrypted model compute the same function. Each is close to
/// its function only on its documented input range and diverges outside it. Tensor
/// elements are replaced in place, in flat order; an empty tensor is left unchanged.
class PlainPolyApprox
{
public:
  PlainPolyApprox() = delete;

  /// The ReLU sign polynomials: P2(P1(x)) is close to sign(x) on [-1, 1] away from 0
  /// (coefficient of x^k at index k).
  static const std::vector<double> reluSignPoly1;
  static const std::vector<double> reluSignPoly2;
  /// The GELU sign steps g3, g1 and f3 in their +-1 form.
  static const std::vector<double> geluSignG3;
  static const std::vector<double> geluSignG1;
  static const std::vector<double> geluSignF3;
  /// The GELU input factor: 1.702 / FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE.
  static constexpr double geluInputFactor = 0.03333329757058484;

  /// Returns about 1 / sqrt(x) for 0 < x <= maxAbsVal, by Goldschmidt's iteration on
  /// u = x / maxAbsVal from the guess 2 - u (iterations below 2 give the single first step).
  /// The error falls fast with the iterations for u well inside (0, 1] (7 iterations: about
  /// 3.7e-5 relative on [0.01, 1]) and is large near 0; x itself is not checked.
  /// @throws std::invalid_argument when maxAbsVal is not a positive number.
  static double goldschmitInverseSqrt(double x, int iterations, double maxAbsVal);
  /// goldschmitInverseSqrt on every element of t.
  /// @throws std::invalid_argument when maxAbsVal is not a positive number (t unchanged).
  static void goldschmitInverseSqrt(DoubleTensor& t, int iterations, double maxAbsVal);
  /// Every element x of t becomes sum coefs[k] pow(x, k), accumulated in ascending k; an
  /// empty list gives 0.
  static void polyEvalPlainInPlace(DoubleTensor& t, const std::vector<double>& coefs);
  /// Every element x of t becomes about max(x, 0) for |x| <= maxAbsVal:
  /// x (1 + P2(P1(x / maxAbsVal))) / 2, within about 1.94e-3 maxAbsVal.
  /// @throws std::invalid_argument when maxAbsVal is not a positive number (t unchanged).
  static void reluBySign15(DoubleTensor& t, double maxAbsVal);
  /// Every element x of t becomes about x sigmoid(1.702 x) for |x| <= 30:
  /// x (f3(g1(g3(geluInputFactor x))) + 1) / 2.
  /// @throws std::runtime_error "GeLU approximation currently supports only range of
  ///         [-30,30]" for a range other than 30 (t unchanged).
  static void geluBySigmoid(DoubleTensor& t, double range);
};

} // namespace orvane
