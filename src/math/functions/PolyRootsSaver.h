#pragma once

#include <complex>
#include <vector>

namespace orvane {

/// PolyRootsSaver is a known polynomial kept with its roots: its coefficients made monic
/// (divided by the leading one; index i holds the coefficient of x^i) and its complex roots
/// in the order given. The evaluator looks user polynomials up among such records and
/// evaluates a match as a product of its linear factors.
class PolyRootsSaver
{
public:
  /// Stores coefs divided by their last entry, and roots.
  /// @throws std::invalid_argument "Can not create PolyRootsSaver: The number of coefficients
  ///         should be greater by one than the number of roots. ..." unless
  ///         coefs.size() == roots.size() + 1.
  PolyRootsSaver(const std::vector<double>& coefs, const std::vector<std::complex<double>>& roots);

  /// Returns whether coefs, divided by their last entry, match the stored coefficients:
  /// every pair within eps relative to the larger magnitude (within eps itself where either
  /// is 0). Vectors of different sizes never match; two empty ones do; a candidate whose
  /// normalized coefficients are not finite never matches.
  bool isEqual(const std::vector<double>& coefs, double eps) const;

  /// The monic coefficients.
  std::vector<double> coefs;
  /// The roots, in the order given.
  std::vector<std::complex<double>> roots;
};

} // namespace orvane
