#pragma once

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"

#include <map>
#include <vector>

namespace orvane {

class CTileTensor;
class HeContext;

/// DeterminantCalculator computes, slot by slot, the determinant of a small square matrix held
/// one element per tile: a CTileTensor [n/1, n/1] or [n/1, n/1, 1/s], tile (i, j) holding element
/// (i, j) in its slots. Cofactor expansion along the first remaining row, with every minor kept:
/// the rows of a minor are always the last k, so one determinant per subset of columns is
/// computed (at most 2^n minors instead of n! terms), and the determinant is n - 1
/// multiplications deep. A 1 x 1 matrix's determinant is a copy of its element.
///
/// The minors stay for the object's life: later calls reuse them. The matrix must outlive the
/// object.
class DeterminantCalculator : public Printable
{
public:
  /// SubMatrixId names a sub-matrix of an n x n matrix by its active rows and columns.
  class SubMatrixId : public Printable
  {
  public:
    /// @throws std::runtime_error "n is greater than the number of vector elements" when either
    ///         flag list has fewer than n entries.
    SubMatrixId(int n, const std::vector<bool>& activeRows, const std::vector<bool>& activeCols);

    int n;
    std::vector<bool> activeRows;
    std::vector<bool> activeCols;

    /// Prints "n=", n, " N=", the number of row flags, then the row and column flags as 0 or 1.
    void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                    std::ostream& out = std::cout) const override;
  };

  /// SubMatrixIdCompare orders ids by n, then by their row flags, then by their column flags,
  /// index by index from 0, an inactive flag before an active one.
  struct SubMatrixIdCompare
  {
    /// @throws std::runtime_error "unexpected sub-matrix ids with different sizes" when the row
    ///         flag lists differ in length.
    bool operator()(const SubMatrixId& a, const SubMatrixId& b) const;
  };

  /// @throws std::invalid_argument (reported on the matrix's shape) "Determinants are only
  ///         computed for square matrices." unless the matrix is [n/1, n/1] or [n/1, n/1, 1/s].
  DeterminantCalculator(const HeContext& he, const CTileTensor& matrix);

  /// Sets result to the determinant of the whole matrix.
  void calcDeterminant(CTile& result);
  /// Sets result to the determinant of the sub-matrix id of k active rows and columns; id is
  /// changed during the call and restored before it returns.
  void calcSubMatrixDeterminant(CTile& result, int k, SubMatrixId& id);
  /// Returns the first index from start on whose flag is set, or -1.
  static int nextActive(const std::vector<bool>& flags, int start);
  /// Prints the active elements of a sub-matrix to standard output.
  void printSubMatrix(const SubMatrixId& id) const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  std::map<SubMatrixId, CTile, SubMatrixIdCompare> memo;
  int n;
  const CTileTensor& matrix;

  // element returns the tile of element (row, col).
  const CTile& element(int row, int col) const;
};

} // namespace orvane
