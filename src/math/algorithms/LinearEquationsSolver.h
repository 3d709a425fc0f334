#pragma once

#include "hebase/utils/Printable.h"

namespace orvane {

class CTileTensor;
class HeContext;

/// LinearEquationsSolver solves n linear equations in n unknowns slot by slot (one system per
/// slot) by determinant ratios: x_i = det(A with column i replaced by b) / det(A), 1 / det(A)
/// being det(A) times a polynomial approximation of 1 / det(A)^2 (FunctionEvaluator::
/// inversePositive). The coefficient matrix is a CTileTensor [n/1, n/1, 1/s] (tile (i, j) holds
/// A_ij), the right-hand side [n/1, 1/s]; the solution has the right-hand side's shape, its
/// dimension 1 marked as holding unknown values in unused slots. Chain indexes used: n - 1 for
/// the determinant, 1 for its square, those of the inverse (15 with the defaults), 1 for 1/det
/// and 1 for the products with the column determinants: n + 17 with the defaults.
///
/// Accuracy: with the default bounds 0.001 and 10 and 13 rounds the inverse has the relative
/// error |1 - s det^2|^8192, s = 2 / 10.001: 0.19 at det^2 = 0.001 and at det^2 = 10, 1.4e-3 at
/// 0.004, 7.6e-8 at 0.01. The solution is accurate to 1e-6 (relative) only for det^2 within
/// about [0.0085, 9.99], to 1e-3 within about [0.0042, 9.996]; outside (0, 10.001) the
/// approximation diverges, which cannot be seen under encryption. Scale the system accordingly.
///
/// The solver keeps references to the context and both tensors, which must outlive it.
class LinearEquationsSolver : public Printable
{
public:
  /// The bounds the inverse of det^2 is given.
  static constexpr double defaultLowerBound = 0.001;
  static constexpr double defaultUpperBound = 10.0;

  /// @throws std::invalid_argument (reported) "expecting lhs tensor to be of shape nxnx1",
  ///         then "expecting rhs tensor to be of shape nx1"; n is the rhs's row count.
  LinearEquationsSolver(const HeContext& he, const CTileTensor& lhs, const CTileTensor& rhs);

  /// Sets result to the solution; prints its steps to standard output unless the verbosity is
  /// VERBOSITY_NONE.
  void solve(CTileTensor& result) const;
  /// Sets result to lhs with column column replaced by rhs (dimension 2 marked unknown).
  void replaceColumn(CTileTensor& result, int column) const;

  /// Sets the iteration count of the inverse approximation (default 13).
  void setIterations(int value) { iterations = value; }
  int getIterations() const { return iterations; }
  void setVerbosity(Verbosity value) { verbosity = value; }
  Verbosity getVerbosity() const { return verbosity; }
  double getLowerBound() const { return lowerBound; }
  double getUpperBound() const { return upperBound; }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  int n;
  double lowerBound = defaultLowerBound;
  double upperBound = defaultUpperBound;
  int iterations = 13;
  const HeContext& he;
  const CTileTensor& lhs;
  const CTileTensor& rhs;
  Verbosity verbosity = VERBOSITY_NONE;
};

} // namespace orvane
