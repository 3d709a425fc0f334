/*
 * Evaluates approximations of 1 / sqrt(x), ReLU and GELU on ordinary doubles, one element at a
 * time. ReLU and GELU feed each polynomial's result into the next through plainApproxPoly, then
 * use the resulting sign, near +-1, as a gate on the original element. The inverse square root
 * iterates instead, and its scalar and tensor forms share one unchecked helper, so maxAbsVal must
 * be checked before that helper is called.
 */
#include "math/functions/PlainPolyApprox.h"

#include "hebase/utils/MathUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

// Sixteen entries make degree 15. The even powers carry coefficients below 1e-38, so the
// polynomial is odd in effect and treats x and -x symmetrically.
const std::vector<double> PlainPolyApprox::reluSignPoly1 = {
    3.85169741234183e-44,   18.0966285718807,   -4.597304169163771e-42,  -434.038703274886,
    7.9629916037569e-41,    4154.97103545696,   -5.28977110396316e-40,   -18684.6943613149,
    1.67219551148917e-39,   44165.717788932896, -2.6977742479850596e-39, -56552.7928983401,
    2.1412459138356895e-39, 37115.6122725781,   -6.617224559271979e-40,  -9782.41933892781};

const std::vector<double> PlainPolyApprox::reluSignPoly2 = {
    -1.04501074063854e-46,   3.79753323360856,   4.2284220981801603e-45, -11.7718157771192,
    -2.2557111393663896e-44, 24.977108667834603, 4.4246287510686197e-44, -31.523884160399298,
    -4.13554194411645e-44,   23.7294863126722,   2.00060158783094e-44,   -10.433180019592301,
    -4.8604113271279603e-45, 2.46743976260838,   4.7125621405204895e-46, -0.24213010024761702};

const std::vector<double> PlainPolyApprox::geluSignG3 = {0, 4.4814453125, 0, -16.1884765625,
                                                         0, 25.013671875, 0, -12.55859375};
const std::vector<double> PlainPolyApprox::geluSignG1 = {0, 2.076171875, 0, -1.3271484375};
// The entries sum to 1, so f3(1) = 1 and f3(-1) = -1: a value that has reached +-1 stays there.
const std::vector<double> PlainPolyApprox::geluSignF3 = {0, 2.1875, 0, -2.1875, 0, 1.3125, 0, -0.3125};

namespace {

/// Throws unless maxAbsVal can scale an input (a zero divides by zero, a negative flips the result).
void plainApproxRequirePositive(const char* operation, double maxAbsVal)
{
  // Written as a negated comparison so that NaN is refused too; maxAbsVal <= 0 would be false for
  // it.
  if (!(maxAbsVal > 0) || !std::isfinite(maxAbsVal))
    throw std::invalid_argument(std::string("PlainPolyApprox::") + operation +
                                ": maxAbsVal must be a positive number, while the given value is " +
                                MathUtils::toString(maxAbsVal, 10));
}

/// Returns sum coefs[k] pow(x, k), accumulated in ascending k.
double plainApproxPoly(const std::vector<double>& coefs, double x)
{
  double s = 0;
  for (std::size_t k = 0; k < coefs.size(); ++k)
    s = std::pow(x, static_cast<double>(k)) * coefs[k] + s;
  return s;
}

/// Returns goldschmitInverseSqrt without the check of maxAbsVal.
double plainApproxInverseSqrt(double x, int iterations, double maxAbsVal)
{
  const double u = x / maxAbsVal;
  const double y = 2 - u;
  // Each pass keeps t = u r^2 / 2 for the r before the multiplication by f, so t tends to 0.5 and
  // f to 1. For u = 0.25: y = 1.75, t = 0.3828, f = 1.1172, r = 1.9551; the next pass gives r =
  // 1.9985, close to 1 / sqrt(0.25) = 2.
  double t = (y * y) * (u * 0.5);
  double f = 1.5 - t;
  double r = y * f;
  for (int i = 1; i < iterations; ++i) {
    t = t * (f * f);
    f = 1.5 - t;
    r = r * f;
  }
  // Undoes the scaling: for x = 4 and maxAbsVal = 16, r is near 2 and the result near 0.25 * 2 =
  // 0.5.
  return std::sqrt(1 / maxAbsVal) * r;
}

} // namespace

double PlainPolyApprox::goldschmitInverseSqrt(double x, int iterations, double maxAbsVal)
{
  plainApproxRequirePositive("goldschmitInverseSqrt", maxAbsVal);
  return plainApproxInverseSqrt(x, iterations, maxAbsVal);
}

void PlainPolyApprox::goldschmitInverseSqrt(DoubleTensor& t, int iterations, double maxAbsVal)
{
  plainApproxRequirePositive("goldschmitInverseSqrt", maxAbsVal);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = plainApproxInverseSqrt(t.at(i), iterations, maxAbsVal);
}

void PlainPolyApprox::polyEvalPlainInPlace(DoubleTensor& t, const std::vector<double>& coefs)
{
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = plainApproxPoly(coefs, t.at(i));
}

void PlainPolyApprox::reluBySign15(DoubleTensor& t, double maxAbsVal)
{
  plainApproxRequirePositive("reluBySign15", maxAbsVal);
  const double s = 1 / maxAbsVal;
  for (int i = 0; i < t.size(); ++i) {
    // Only the sign polynomials see the scaled value; the gate uses y itself. A sign near 1 gives
    // (y + y) / 2 = y, one near -1 gives about 0, and y = 0 gives 0 whatever the sign.
    const double y = t.at(i);
    const double sign = plainApproxPoly(reluSignPoly2, plainApproxPoly(reluSignPoly1, y * s));
    t.at(i) = (sign * y + y) * 0.5;
  }
}

void PlainPolyApprox::geluBySigmoid(DoubleTensor& t, double range)
{
  // geluInputFactor is a constant of about 1 / 30, which maps [-30, 30] onto about [-1, 1];
  // another range would need another factor.
  if (range != 30)
    throw std::runtime_error("GeLU approximation currently supports only range of [-30,30]");
  for (int i = 0; i < t.size(); ++i) {
    const double y = t.at(i);
    double v = plainApproxPoly(geluSignG3, y * geluInputFactor);
    v = plainApproxPoly(geluSignG1, v);
    v = plainApproxPoly(geluSignF3, v);
    t.at(i) = ((v + 1) * 0.5) * y;
  }
}

} // namespace orvane
