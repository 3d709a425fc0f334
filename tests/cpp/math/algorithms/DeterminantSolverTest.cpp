// Determinants by cofactor expansion with kept minors, and linear systems solved slot by slot by
// determinant ratios: results against plain determinants and solutions, the number of minors and
// the depth counted on the empty context, the accuracy of the default inverse, the refusals.

#include "LinAlgTestUtils.h"
#include "hebase/Encoder.h"
#include "math/algorithms/DeterminantCalculator.h"
#include "math/algorithms/LinearEquationsSolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

using DetElement = std::function<double(int row, int col, int slot)>;

// detMatrix encrypts an n x n matrix in the layout [n/1, n/1, 1/s], slot k of tile (i, j) holding
// element (i, j) of system k.
CTileTensor detMatrix(const HeContext& he, int n, const DetElement& f)
{
  const Encoder encoder(he);
  std::vector<CTile> tiles;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      std::vector<double> vals(he.slotCount());
      for (int k = 0; k < he.slotCount(); ++k)
        vals[k] = f(i, j, k);
      tiles.emplace_back(he);
      encoder.encodeEncrypt(tiles.back(), vals);
    }
  TTShape s({1, 1, he.slotCount()});
  s.setOriginalSizes({n, n, 1});
  return CTileTensor::internalCreateFromCTileVector(he, s, tiles);
}

// detVector encrypts a right-hand side [n/1, 1/s].
CTileTensor detVector(const HeContext& he, int n, const std::function<double(int row, int slot)>& f)
{
  const Encoder encoder(he);
  std::vector<CTile> tiles;
  for (int i = 0; i < n; ++i) {
    std::vector<double> vals(he.slotCount());
    for (int k = 0; k < he.slotCount(); ++k)
      vals[k] = f(i, k);
    tiles.emplace_back(he);
    encoder.encodeEncrypt(tiles.back(), vals);
  }
  TTShape s({1, he.slotCount()});
  s.setOriginalSizes({n, 1});
  return CTileTensor::internalCreateFromCTileVector(he, s, tiles);
}

// detTwoDims returns [[1, 2], [3, 4]] in the layout [2/1, 2/1] (every slot of a tile holding the
// element).
CTileTensor detTwoDims(const HeContext& he)
{
  const Encoder encoder(he);
  std::vector<CTile> tiles;
  for (double v : {1.0, 3.0, 2.0, 4.0}) {
    tiles.emplace_back(he);
    encoder.encodeEncrypt(tiles.back(), std::vector<double>(he.slotCount(), v));
  }
  TTShape s({1, 1});
  s.setOriginalSizes({2, 2});
  return CTileTensor::internalCreateFromCTileVector(he, s, tiles);
}

// detPlain is the Leibniz determinant (sum over permutations), independent of any expansion.
double detPlain(const std::vector<std::vector<double>>& a)
{
  const int n = static_cast<int>(a.size());
  std::vector<int> p(n);
  std::iota(p.begin(), p.end(), 0);
  double sum = 0;
  do {
    int inversions = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j)
        inversions += p[i] > p[j] ? 1 : 0;
    double term = inversions % 2 == 0 ? 1 : -1;
    for (int i = 0; i < n; ++i)
      term *= a[i][p[i]];
    sum += term;
  } while (std::next_permutation(p.begin(), p.end()));
  return sum;
}

std::vector<std::vector<double>> detSlotMatrix(int n, const DetElement& f, int slot)
{
  std::vector<std::vector<double>> a(n, std::vector<double>(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      a[i][j] = f(i, j, slot);
  return a;
}

// Small integers per slot: every determinant is exact in doubles.
double detElement(int i, int j, int k) { return (i * 7 + j * 3 + k * 5 + i * j * k) % 7 - 3; }

int detBinomial(int n, int k)
{
  int r = 1;
  for (int i = 1; i <= k; ++i)
    r = r * (n - k + i) / i;
  return r;
}

} // namespace

TEST(DeterminantCalculatorTest, MatchesThePlainDeterminant)
{
  for (int n = 1; n <= 5; ++n) {
    auto he = linAlgMockup(8, 6);
    const CTileTensor m = detMatrix(*he, n, detElement);
    DeterminantCalculator calc(*he, m);
    CTile det(*he);
    calc.calcDeterminant(det);
    const std::vector<double> got = Encoder(*he).decryptDecodeDouble(det);
    for (int k = 0; k < 8; ++k)
      EXPECT_EQ(got[k], detPlain(detSlotMatrix(n, detElement, k))) << "n=" << n << " slot " << k;
    // n - 1 multiplications deep.
    EXPECT_EQ(det.getChainIndex(), he->getTopChainIndex() - (n - 1)) << n;
  }
}

TEST(DeterminantCalculatorTest, KeepsEveryMinorOnce)
{
  // The rows of every minor are the last k: one minor per subset of k columns, each costing k
  // products (2 for a 2 x 2): sum over k of k C(n, k) products instead of n! terms.
  for (int n = 1; n <= 6; ++n) {
    auto he = linAlgEmpty(8, 8);
    const CTileTensor m = detMatrix(*he, n, detElement);
    DeterminantCalculator calc(*he, m);
    he->startOperationCountTrack();
    CTile det(*he);
    calc.calcDeterminant(det);
    int expected = 0;
    for (int k = 2; k <= n; ++k)
      expected += k * detBinomial(n, k);
    EXPECT_EQ(linAlgCount(*he, RunStats::MULTIPLY_RAW), expected) << n;
    // A second call is answered from the kept minors.
    he->startOperationCountTrack();
    CTile again(*he);
    calc.calcDeterminant(again);
    EXPECT_EQ(linAlgCount(*he, RunStats::MULTIPLY_RAW), 0) << n;
    EXPECT_EQ(again.getChainIndex(), det.getChainIndex()) << n;
  }
}

TEST(DeterminantCalculatorTest, SubMatrixIdsAndHelpers)
{
  using Id = DeterminantCalculator::SubMatrixId;
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              Id(3, {true, true}, {true, true, true});
            }),
            "n is greater than the number of vector elements");
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              Id(3, {true, true, true}, {true});
            }),
            "n is greater than the number of vector elements");
  const DeterminantCalculator::SubMatrixIdCompare less;
  const Id a(3, {false, true, true}, {true, false, true});
  const Id b(3, {false, true, true}, {true, true, false});
  const Id c(3, {true, true, true}, {false, false, false});
  const Id small(2, {true, true, true}, {true, true, true});
  EXPECT_TRUE(less(a, b)); // columns: at index 1 a's flag is off
  EXPECT_FALSE(less(b, a));
  EXPECT_TRUE(less(b, c)); // rows: at index 0 b's flag is off
  EXPECT_TRUE(less(small, a));
  EXPECT_FALSE(less(a, a));
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              less(a, Id(2, {true, true}, {true, true}));
            }),
            "unexpected sub-matrix ids with different sizes");
  std::ostringstream out;
  a.debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "n=3 N=3\nR[ 0 1 1 ]\nC[ 1 0 1 ]\n");
  std::ostringstream none;
  a.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  EXPECT_EQ(DeterminantCalculator::nextActive({false, true, true}, 0), 1);
  EXPECT_EQ(DeterminantCalculator::nextActive({false, true, true}, 2), 2);
  EXPECT_EQ(DeterminantCalculator::nextActive({false, true, false}, 2), -1);
  EXPECT_EQ(DeterminantCalculator::nextActive({true}, 1), -1);
  EXPECT_EQ(DeterminantCalculator::nextActive({true}, 5), -1);
}

TEST(DeterminantCalculatorTest, RefusesNonSquareLayouts)
{
  auto he = linAlgMockup(8, 4);
  const std::string msg = "Determinants are only computed for square matrices.";
  const CTileTensor rect = linAlgEncrypt(*he, {1, 1, 8}, DoubleTensor({3, 2, 1}));
  const CTileTensor tiled = linAlgEncrypt(*he, {2, 1, 4}, DoubleTensor({2, 2, 1}));
  const CTileTensor wide = linAlgEncrypt(*he, {1, 1, 8}, DoubleTensor({2, 2, 2}));
  const CTileTensor four = linAlgEncrypt(*he, {1, 1, 8, 1}, DoubleTensor({2, 2, 1, 1}));
  for (const CTileTensor* t : {&rect, &tiled, &wide, &four})
    EXPECT_EQ(linAlgShapeError([&] { DeterminantCalculator(*he, *t); }), msg) << t->getShape();
  // Two dimensions [n/1, n/1] are enough for the calculator.
  const CTileTensor twoDims = detTwoDims(*he);
  DeterminantCalculator calc(*he, twoDims);
  CTile det(*he);
  calc.calcDeterminant(det);
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(det)[0], 1 * 4 - 3 * 2);
}

TEST(LinearEquationsSolverTest, SolvesSystemsSlotBySlot)
{
  // Per slot k an n x n system whose determinant squared lies in [0.01, 9]: A = c_k (M + d I),
  // with M small integers and c_k chosen per slot; x checked within 1e-6 relative.
  for (int n = 1; n <= 3; ++n) {
    auto he = linAlgMockup(8, 24);
    const DetElement base = [](int i, int j, int k) { return i == j ? 4.0 + k % 3 : ((i * 3 + j + k) % 5 - 2) * 0.5; };
    std::vector<double> scale(8);
    for (int k = 0; k < 8; ++k) {
      // det^2 of the scaled matrix spread over [0.01, 9].
      const double target = std::exp(std::log(0.01) + (std::log(9.0) - std::log(0.01)) * k / 7.0);
      const double d = detPlain(detSlotMatrix(n, base, k));
      scale[k] = std::pow(std::sqrt(target) / std::fabs(d), 1.0 / n);
    }
    const DetElement f = [&](int i, int j, int k) { return base(i, j, k) * scale[k]; };
    const auto rhsValue = [](int i, int k) { return (i + 1) * 0.25 - k * 0.125; };
    const CTileTensor lhs = detMatrix(*he, n, f);
    const CTileTensor rhs = detVector(*he, n, rhsValue);
    const LinearEquationsSolver solver(*he, lhs, rhs);
    CTileTensor x(*he);
    solver.solve(x);
    TTShape expectedShape = rhs.getShape();
    expectedShape.getDim(1).setUnusedSlotsUnknown();
    EXPECT_EQ(x.getShape(), expectedShape) << n;
    EXPECT_EQ(x.getChainIndex(), he->getTopChainIndex() - (n + 17)) << n;
    const Encoder encoder(*he);
    for (int k = 0; k < 8; ++k) {
      // Cramer's rule in the clear.
      const auto a = detSlotMatrix(n, f, k);
      const double det = detPlain(a);
      for (int i = 0; i < n; ++i) {
        auto ai = a;
        for (int r = 0; r < n; ++r)
          ai[r][i] = rhsValue(r, k);
        const double expected = detPlain(ai) / det;
        const double got = encoder.decryptDecodeDouble(x.getTileByFlatIndex(i))[k];
        EXPECT_NEAR(got, expected, 1e-6 * std::fabs(expected)) << "n=" << n << " slot " << k << " x" << i;
      }
    }
  }
}

TEST(LinearEquationsSolverTest, AccuracyOfTheDefaultInverse)
{
  // A = diag(d, 1), b = (1, 1): x0 = 1 / d. The default inverse (bounds 0.001 and 10, 13 rounds)
  // leaves the relative error (1 - s d^2)^8192, s = 2 / 10.001.
  struct Point
  {
    double det2;
    double error;
  };
  const Point points[] = {{0.001, 0.19}, {0.004, 1.4e-3}, {0.01, 7.6e-8}, {10, 0.19}};
  auto he = linAlgMockup(4, 24);
  const auto dets = [&](int k) { return std::sqrt(points[k].det2); };
  const CTileTensor lhs = detMatrix(*he, 2, [&](int i, int j, int k) { return i != j ? 0.0 : i == 0 ? dets(k) : 1.0; });
  const CTileTensor rhs = detVector(*he, 2, [](int, int) { return 1.0; });
  CTileTensor x(*he);
  LinearEquationsSolver(*he, lhs, rhs).solve(x);
  const std::vector<double> x0 = Encoder(*he).decryptDecodeDouble(x.getTileByFlatIndex(0));
  const double s = 2 / 10.001;
  for (int k = 0; k < 4; ++k) {
    const double relError = std::fabs(x0[k] * dets(k) - 1);
    const double formula = std::pow(1 - s * points[k].det2, 8192);
    EXPECT_NEAR(relError, formula, 1e-3 * formula) << points[k].det2;
    EXPECT_NEAR(relError, points[k].error, 0.05 * points[k].error) << points[k].det2;
  }
}

TEST(LinearEquationsSolverTest, Refusals)
{
  auto he = linAlgMockup(8, 4);
  const CTileTensor lhs3 = detMatrix(*he, 3, detElement);
  const CTileTensor lhs2 = detMatrix(*he, 2, detElement);
  const CTileTensor rhs2 = detVector(*he, 2, [](int, int) { return 1.0; });
  const CTileTensor lhsTwoDims = detTwoDims(*he);
  const CTileTensor rhsWide = linAlgEncrypt(*he, {1, 8}, DoubleTensor({2, 2}));
  const CTileTensor rhsTiled = linAlgEncrypt(*he, {2, 4}, DoubleTensor({2, 1}));
  EXPECT_EQ(linAlgShapeError([&] { LinearEquationsSolver(*he, lhsTwoDims, rhs2); }),
            "expecting lhs tensor to be of shape nxnx1");
  // n comes from the right-hand side.
  EXPECT_EQ(linAlgShapeError([&] { LinearEquationsSolver(*he, lhs3, rhs2); }),
            "expecting lhs tensor to be of shape nxnx1");
  EXPECT_EQ(linAlgShapeError([&] { LinearEquationsSolver(*he, lhs2, rhsWide); }),
            "expecting rhs tensor to be of shape nx1");
  EXPECT_EQ(linAlgShapeError([&] { LinearEquationsSolver(*he, lhs2, rhsTiled); }),
            "expecting rhs tensor to be of shape nx1");
}

TEST(LinearEquationsSolverTest, ReplaceColumn)
{
  auto he = linAlgMockup(8, 4);
  const CTileTensor lhs = detMatrix(*he, 3, detElement);
  const CTileTensor rhs = detVector(*he, 3, [](int i, int k) { return 100.0 + i * 10 + k; });
  const LinearEquationsSolver solver(*he, lhs, rhs);
  CTileTensor r(*he);
  solver.replaceColumn(r, 1);
  EXPECT_TRUE(r.getShape().getDim(2).getAreUnusedSlotsUnknown());
  const Encoder encoder(*he);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 8; ++k)
        EXPECT_EQ(encoder.decryptDecodeDouble(r.getTileByFlatIndex(i + 3 * j))[k],
                  j == 1 ? 100.0 + i * 10 + k : detElement(i, j, k));
}

TEST(DeterminantCalculatorTest, SealTolerance)
{
  auto he = linAlgSeal(16, 3);
  const DetElement f = [](int i, int j, int k) { return detElement(i, j, k) / 4; };
  const CTileTensor m = detMatrix(*he, 3, f);
  CTile det(*he);
  DeterminantCalculator(*he, m).calcDeterminant(det);
  const std::vector<double> got = Encoder(*he).decryptDecodeDouble(det);
  for (int k = 0; k < 16; ++k)
    EXPECT_NEAR(got[k], detPlain(detSlotMatrix(3, f, k)), 1e-4) << k;
}
