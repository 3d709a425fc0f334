#include "math/algorithms/DeterminantCalculator.h"

#include "hebase/utils/OrvaneTimer.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tile/CTileTensor.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace orvane {

// ---- SubMatrixId ----

DeterminantCalculator::SubMatrixId::SubMatrixId(int nVal, const std::vector<bool>& rows, const std::vector<bool>& cols)
    : n(nVal), activeRows(rows), activeCols(cols)
{
  if (static_cast<int>(activeRows.size()) < n || static_cast<int>(activeCols.size()) < n)
    throw std::runtime_error("n is greater than the number of vector elements");
}

void DeterminantCalculator::SubMatrixId::debugPrint(const std::string& title, Verbosity verbosity,
                                                    std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "n=" << n << " N=" << activeRows.size() << std::endl;
  out << "R[ ";
  for (bool f : activeRows)
    out << (f ? 1 : 0) << " ";
  out << "]" << std::endl;
  out << "C[ ";
  for (bool f : activeCols)
    out << (f ? 1 : 0) << " ";
  out << "]" << std::endl;
}

namespace {

// detCompareFlags returns -1 when a comes first (an inactive flag before an active one at the
// first difference), 1 when b does, 0 when they agree; a shorter list comes first on a common
// prefix.
int detCompareFlags(const std::vector<bool>& a, const std::vector<bool>& b)
{
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i)
    if (a[i] != b[i])
      return a[i] ? 1 : -1;
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

} // namespace

bool DeterminantCalculator::SubMatrixIdCompare::operator()(const SubMatrixId& a, const SubMatrixId& b) const
{
  if (a.activeRows.size() != b.activeRows.size())
    throw std::runtime_error("unexpected sub-matrix ids with different sizes");
  if (a.n != b.n)
    return a.n < b.n;
  const int rows = detCompareFlags(a.activeRows, b.activeRows);
  if (rows != 0)
    return rows < 0;
  return detCompareFlags(a.activeCols, b.activeCols) < 0;
}

// ---- DeterminantCalculator ----

DeterminantCalculator::DeterminantCalculator(const HeContext& he, const CTileTensor& matrixVal) : matrix(matrixVal)
{
  (void)he;
  const TTShape& s = matrix.getShape();
  n = s.getNumDims() > 0 ? s.getDim(0).getOriginalSize() : 0;
  const bool square = (s.getNumDims() == 2 || s.getNumDims() == 3) && s.getDim(1).getOriginalSize() == n &&
                      (s.getNumDims() == 2 || s.getDim(2).getOriginalSize() == 1) && s.getDim(0).getTileSize() == 1 &&
                      s.getDim(1).getTileSize() == 1;
  if (!square)
    s.reportError("Determinants are only computed for square matrices.", -1);
}

const CTile& DeterminantCalculator::element(int row, int col) const { return matrix.getTileByFlatIndex(row + n * col); }

int DeterminantCalculator::nextActive(const std::vector<bool>& flags, int start)
{
  for (int i = std::max(start, 0); i < static_cast<int>(flags.size()); ++i)
    if (flags[i])
      return i;
  return -1;
}

void DeterminantCalculator::calcDeterminant(CTile& result)
{
  OrvaneTimer timer("calc");
  SubMatrixId id(n, std::vector<bool>(n, true), std::vector<bool>(n, true));
  calcSubMatrixDeterminant(result, n, id);
}

void DeterminantCalculator::calcSubMatrixDeterminant(CTile& result, int k, SubMatrixId& id)
{
  const auto found = memo.find(id);
  if (found != memo.end()) {
    result = found->second;
    return;
  }
  CTile res(matrix.getHeContext());
  const int r1 = nextActive(id.activeRows, 0);
  const int c1 = nextActive(id.activeCols, 0);
  if (k == 1) {
    // The single remaining element (a 1 x 1 matrix is its own determinant).
    res = element(r1, c1);
  } else if (k == 2) {
    const int r2 = nextActive(id.activeRows, r1 + 1);
    const int c2 = nextActive(id.activeCols, c1 + 1);
    res = element(r1, c1);
    res.multiply(element(r2, c2));
    CTile t(element(r1, c2));
    t.multiply(element(r2, c1));
    res.sub(t);
  } else {
    // Expansion along the first active row, signs alternating over its active columns.
    id.activeRows[r1] = false;
    int c = c1;
    for (int i = 0; i < k; ++i) {
      id.activeCols[c] = false;
      CTile minor(matrix.getHeContext());
      calcSubMatrixDeterminant(minor, k - 1, id);
      id.activeCols[c] = true;
      minor.multiply(element(r1, c));
      if (i == 0)
        res = std::move(minor);
      else if (i % 2 == 1)
        res.sub(minor);
      else
        res.add(minor);
      c = nextActive(id.activeCols, c + 1);
    }
    id.activeRows[r1] = true;
  }
  memo.emplace(id, res);
  result = std::move(res);
}

void DeterminantCalculator::printSubMatrix(const SubMatrixId& id) const
{
  int a = 0;
  for (int r = nextActive(id.activeRows, 0); r >= 0; r = nextActive(id.activeRows, r + 1), ++a) {
    std::cout << "ROW [" << a << "=" << r << "]:" << std::endl;
    int b = 0;
    for (int c = nextActive(id.activeCols, 0); c >= 0; c = nextActive(id.activeCols, c + 1), ++b) {
      std::cout << "    COL[" << b << "=" << c << " row=" << r << " col=" << c << "]:";
      element(r, c).debugPrint("", VERBOSITY_REGULAR, std::cout);
      std::cout << std::endl;
    }
    std::cout << std::endl;
  }
}

void DeterminantCalculator::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DeterminantCalculator", title);
  out << std::endl;
}

} // namespace orvane
