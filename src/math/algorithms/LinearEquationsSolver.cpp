#include "math/algorithms/LinearEquationsSolver.h"

#include "hebase/CTile.h"
#include "hebase/utils/PrintUtils.h"
#include "math/algorithms/DeterminantCalculator.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/tile/CTileTensor.h"

#include <iostream>
#include <utility>
#include <vector>

namespace orvane {

LinearEquationsSolver::LinearEquationsSolver(const HeContext& heVal, const CTileTensor& lhsVal,
                                             const CTileTensor& rhsVal)
    : he(heVal), lhs(lhsVal), rhs(rhsVal)
{
  const TTShape& rs = rhs.getShape();
  const TTShape& ls = lhs.getShape();
  n = rs.getNumDims() > 0 ? rs.getDim(0).getOriginalSize() : 0;
  if (ls.getNumDims() != 3 || ls.getOriginalSizes() != std::vector<int>{n, n, 1} || ls.getDim(0).getTileSize() != 1 ||
      ls.getDim(1).getTileSize() != 1)
    ls.reportError("expecting lhs tensor to be of shape nxnx1", -1);
  if (rs.getNumDims() != 2 || rs.getOriginalSizes() != std::vector<int>{n, 1} || rs.getDim(0).getTileSize() != 1)
    rs.reportError("expecting rhs tensor to be of shape nx1", -1);
}

void LinearEquationsSolver::replaceColumn(CTileTensor& result, int column) const
{
  std::vector<CTile> tiles;
  tiles.reserve(n * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      tiles.push_back(j == column ? rhs.getTileByFlatIndex(i) : lhs.getTileByFlatIndex(i + n * j));
  TTShape shape = lhs.getShape();
  shape.getDim(2).setUnusedSlotsUnknown();
  result = CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

void LinearEquationsSolver::solve(CTileTensor& result) const
{
  if (verbosity != VERBOSITY_NONE) {
    std::cout << "Solving a system of " << n << " equations with " << n << " unknowns" << std::endl;
    std::cout << "LHS=";
    lhs.debugPrint("", verbosity, std::cout);
    std::cout << std::endl;
    std::cout << "RHS=";
    rhs.debugPrint("", verbosity, std::cout);
    std::cout << std::endl;
  }
  CTile det(he);
  DeterminantCalculator(he, lhs).calcDeterminant(det);
  det.debugPrint("determinant", verbosity, std::cout);
  CTile inv(det);
  inv.square();
  inv.debugPrint("determinant^2", verbosity, std::cout);
  FunctionEvaluator(he, VERBOSITY_NONE).inversePositive(inv, lowerBound, upperBound, iterations);
  inv.debugPrint("1/determinant^2", verbosity, std::cout);
  inv.multiply(det);
  inv.debugPrint("detInverse", verbosity, std::cout);
  std::vector<CTile> solution;
  solution.reserve(n);
  for (int i = 0; i < n; ++i) {
    CTileTensor replaced(he);
    replaceColumn(replaced, i);
    CTile d(he);
    DeterminantCalculator(he, replaced).calcDeterminant(d);
    d.multiply(inv);
    solution.push_back(std::move(d));
  }
  TTShape shape = rhs.getShape();
  shape.getDim(1).setUnusedSlotsUnknown();
  result = CTileTensor::internalCreateFromCTileVector(he, shape, solution);
}

void LinearEquationsSolver::debugPrint(const std::string& title, Verbosity verbosityVal, std::ostream& out) const
{
  if (verbosityVal == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LinearEquationsSolver", title);
  out << std::endl;
}

} // namespace orvane
