// Training of the encrypted ARIMA model: the mean, the autocovariances, the autoregressive
// coefficients from the autocovariance (moment) equations, mu, theta1 from the residual
// autocorrelation and the error variance, all under encryption.
//
// Every statistic is a sum over the series followed by a product with 1 / count. The sum runs over
// the whole tile: the series and every masked copy of it hold zeros after their values, so each
// slot ends with the complete sum, and the statistics hold their value in every slot (the
// residuals of theta1 are then computed with the same coefficients in every slot, whatever the
// length of the series).

#include "ai/arima/Arima.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "math/algorithms/LinearEquationsSolver.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

namespace orvane {

namespace {

// arimaAssertCovarianceParts asserts the parts of the autocovariances of lags 1 .. p+1.
void arimaAssertCovarianceParts(const std::shared_ptr<std::vector<CTile>>& suffixesPtr,
                                const std::vector<CTile>& meanOfSuffix, const std::vector<CTile>& prefixes,
                                std::size_t p)
{
  always_assert(suffixesPtr != nullptr);
  always_assert(meanOfSuffix.size() > p);
  always_assert(prefixes.size() > p);
}

} // namespace

void Arima::fitImpl(const CTensors& inputs)
{
  always_assert(inputs.size() == 1);
  verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  const CTileTensor& series = *inputs[0];
  verifyInput(series.getShape());
  computeCoefs(series.getTileByFlatIndex(0), series.getShape().getDim(0).getOriginalSize());
}

void Arima::computeCoefs(const CTile& series, int n)
{
  if (isVerbose())
    std::cout << "Running Arima::computeCoefs" << std::endl;
  validateParams();

  // Residuals exist from value p on (and not for the value the differencing drops).
  std::vector<int> nullifySlotsPlain(std::max(n, 0), 1);
  for (int i = 0; i < p && i < n; ++i)
    nullifySlotsPlain[i] = 0;
  if (d == 1 && n > 0)
    nullifySlotsPlain[n - 1] = 0;
  always_assert(nullifySlotsPlain.size() >= static_cast<std::size_t>(p));
  const PTile residualMask = makeMask(nullifySlotsPlain);

  CTile x(series);
  if (d == 1) {
    differentiateSeries(x, 1, n);
    --n;
  }
  CTile mean(x);
  computeMeanInPlace(mean, n, n);
  printTile(mean, "MEAN");
  const std::shared_ptr<std::vector<CTile>> prefixes = calcSeriesPrefixes(x, n);
  const CTile var = computeVar(x, mean, n);
  printTile(var, "VAR");
  const std::vector<CTile> covs = computeCovars(x, *prefixes, n);
  std::vector<CTile> phis = computePhis(var, covs);
  CTile newMu = computeMu(phis, mean);
  printTile(newMu, "mu");
  CTile newTheta1 = computeTheta(x, *prefixes, phis, newMu, residualMask, n);
  CTile newVarw = computeVarw(var, covs, phis, newTheta1);
  printTile(newVarw, "varw");

  // Training replaces the encrypted coefficients.
  std::vector<std::shared_ptr<CTile>> newPhi;
  for (CTile& t : phis)
    newPhi.push_back(std::make_shared<CTile>(std::move(t)));
  mu = std::make_shared<CTile>(std::move(newMu));
  phi = std::move(newPhi);
  theta1 = std::make_shared<CTile>(std::move(newTheta1));
  varw = std::make_shared<CTile>(std::move(newVarw));
}

void Arima::computeMeanInPlace(CTile& v, int m, int numAveragedVals) const
{
  always_assert(numAveragedVals > 0);
  always_assert(m <= getHeContext().slotCount());
  // Slots from m on hold zeros: the sum over the whole tile is the sum of the m values.
  v.innerSum(1, getHeContext().slotCount(), false);
  v.multiplyScalar(1.0 / numAveragedVals);
}

CTile Arima::computeVar(const CTile& x, const CTile& mean, int n) const
{
  CTile res(x);
  res.square();
  computeMeanInPlace(res, n, n);
  CTile meanSquared(mean);
  meanSquared.square();
  res.sub(meanSquared);
  return res;
}

std::vector<CTile> Arima::computeCovars(const CTile& x, const std::vector<CTile>& prefixes, int n) const
{
  const std::shared_ptr<std::vector<CTile>> suffixesPtr = calcSeriesSuffixes(x, n);
  // The means of the trailing n-1-k values (the suffixes) and of the leading ones (the prefixes).
  std::vector<CTile> meanOfSuffix;
  if (suffixesPtr)
    for (int k = 0; k <= p && k < static_cast<int>(suffixesPtr->size()); ++k) {
      meanOfSuffix.push_back((*suffixesPtr)[k]);
      computeMeanInPlace(meanOfSuffix.back(), n - 1 - k, n - 1 - k);
    }
  arimaAssertCovarianceParts(suffixesPtr, meanOfSuffix, prefixes, static_cast<std::size_t>(p));

  std::vector<CTile> res;
  for (int k = 0; k <= p; ++k) {
    CTile meanOfPrefix(prefixes[k]);
    computeMeanInPlace(meanOfPrefix, n, n - 1 - k);
    CTile cov(prefixes[k]);
    cov.multiply(x);
    computeMeanInPlace(cov, n, n - 1 - k);
    CTile product(meanOfSuffix[k]);
    product.multiply(meanOfPrefix);
    cov.sub(product);
    if (isVerbose() && getHeContext().hasSecretKey()) {
      std::cout << "COV" << k + 1 << "=";
      printTile(cov, "");
      std::cout << std::endl;
    }
    res.push_back(std::move(cov));
  }
  return res;
}

std::vector<CTile> Arima::computePhis(const CTile& var, const std::vector<CTile>& covs) const
{
  always_assert(covs.size() > static_cast<std::size_t>(p));
  std::vector<CTile> res;
  if (p == 1) {
    // gamma(2) = phi_1 gamma(1).
    CTile phi1 = inverse(covs[0]);
    phi1.multiply(covs[1]);
    res.push_back(std::move(phi1));
  } else {
    // gamma(k+2) = sum_j phi_{j+1} gamma(|k - j + 1|), k = 0 .. p-1; tile (k, j) at flat index k + p j.
    const auto gamma = [&](int lag) -> const CTile& { return lag == 0 ? var : covs[lag - 1]; };
    const int slots = getHeContext().slotCount();
    std::vector<CTile> lhsTiles;
    for (int j = 0; j < p; ++j)
      for (int k = 0; k < p; ++k)
        lhsTiles.push_back(gamma(std::abs(k - j + 1)));
    TTShape lhsShape({1, 1, slots});
    lhsShape.setOriginalSizes({p, p, 1});
    lhsShape.getDim(2).setUnusedSlotsUnknown();
    std::vector<CTile> rhsTiles;
    for (int k = 0; k < p; ++k)
      rhsTiles.push_back(gamma(k + 2));
    TTShape rhsShape({1, slots});
    rhsShape.setOriginalSizes({p, 1});
    rhsShape.getDim(1).setUnusedSlotsUnknown();
    const CTileTensor lhs = CTileTensor::internalCreateFromCTileVector(getHeContext(), lhsShape, lhsTiles);
    const CTileTensor rhs = CTileTensor::internalCreateFromCTileVector(getHeContext(), rhsShape, rhsTiles);
    CTileTensor solution(getHeContext());
    LinearEquationsSolver(getHeContext(), lhs, rhs).solve(solution);
    for (int j = 0; j < p; ++j)
      res.push_back(solution.getTileByFlatIndex(j));
  }
  if (isVerbose() && getHeContext().hasSecretKey())
    for (int i = 1; i <= p; ++i) {
      std::cout << "phi" << i << " = ";
      printTile(res[i - 1], "");
    }
  return res;
}

CTile Arima::computeMu(const std::vector<CTile>& phis, const CTile& mean) const
{
  CTile res(phis.at(0));
  for (std::size_t i = 1; i < phis.size(); ++i)
    res.add(phis[i]);
  res.negate();
  res.addScalar(1.0);
  res.multiply(mean);
  return res;
}

CTile Arima::computeTheta(const CTile& x, const std::vector<CTile>& prefixes, const std::vector<CTile>& phis,
                          const CTile& muTile, const PTile& residualMask, int n) const
{
  std::vector<const CTile*> phiTiles;
  for (const CTile& t : phis)
    phiTiles.push_back(&t);
  CTile ar(getHeContext());
  arPart(ar, prefixes, phiTiles, muTile);
  CTile e(x);
  e.sub(ar);
  e.multiplyPlain(residualMask);

  CTile meanY(e);
  computeMeanInPlace(meanY, n, n - p);
  CTile meanYSquared(meanY);
  meanYSquared.square();
  CTile varY(e);
  varY.square();
  computeMeanInPlace(varY, n, n - p);
  varY.sub(meanYSquared);
  CTile covY(e);
  covY.rotate(1);
  covY.multiply(e);
  computeMeanInPlace(covY, n, n - p - 1);
  covY.sub(meanYSquared);
  CTile corY = inverse(varY);
  corY.multiply(covY);
  printTile(meanY, "meanY");
  printTile(varY, "VARY");
  printTile(covY, "COVY");
  printTile(corY, "CORY");

  // theta1 inverts r = theta / (1 + theta^2) on the invertible branch, by a cubic.
  CTile res(corY);
  res.square();
  res.multiplyScalar(THETA_CUBIC_A);
  res.addScalar(THETA_CUBIC_B);
  res.multiply(corY);
  printTile(res, "theta1");
  return res;
}

CTile Arima::computeVarw(const CTile& var, const std::vector<CTile>& cov, const std::vector<CTile>& phis,
                         const CTile& theta1Tile) const
{
  always_assert(cov.size() + 1 >= static_cast<std::size_t>(p));
  // (gamma1 - phi_1 gamma0 - sum_{i>=2} phi_i gamma(i-1)) = theta1 varw for an ARMA(p, 1) process.
  CTile res(cov.at(0));
  CTile term(phis.at(0));
  term.multiply(var);
  res.sub(term);
  for (int i = 2; i <= p; ++i) {
    CTile t(phis.at(i - 1));
    t.multiply(cov.at(i - 2));
    res.sub(t);
  }
  res.multiply(theta1Tile);
  CTile theta1Squared(theta1Tile);
  theta1Squared.square();
  res.multiply(inverse(theta1Squared));
  return res;
}

} // namespace orvane
