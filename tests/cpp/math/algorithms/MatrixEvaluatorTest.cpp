// The matrix evaluator: products and transposes against the plain ones (n = 2, 4, 8, tiled
// blocks, batches), the diagonal lists and pre-rotations of n = 4, the plaintext caches per chain
// index, rotations and depth counted on the empty context, the refusals and a "SEAL_CKKS"
// tolerance case.

#include "LinAlgTestUtils.h"
#include "hebase/Encoder.h"
#include "math/algorithms/MatrixEvaluator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// mevValues returns rows x cols x batch small integers (exact in doubles), different per seed.
DoubleTensor mevValues(int rows, int cols, int batch, int seed)
{
  DoubleTensor t({rows, cols, batch});
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      for (int e = 0; e < batch; ++e)
        t.at(i, j, e) = (i * 3 + j * 5 + e * 7 + seed * 11) % 9 - 4;
  return t;
}

// mevProduct is the plain batched product; a batch of one is used against every batch of the other.
DoubleTensor mevProduct(const DoubleTensor& a, const DoubleTensor& b)
{
  const int n = a.getDimSize(0), k = a.getDimSize(1), m = b.getDimSize(1);
  const int batch = std::max(a.getDimSize(2), b.getDimSize(2));
  DoubleTensor res({n, m, batch});
  for (int e = 0; e < batch; ++e)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < m; ++j) {
        double s = 0;
        for (int l = 0; l < k; ++l)
          s += a.at(i, l, a.getDimSize(2) == 1 ? 0 : e) * b.at(l, j, b.getDimSize(2) == 1 ? 0 : e);
        res.at(i, j, e) = s;
      }
  return res;
}

DoubleTensor mevTranspose(const DoubleTensor& a)
{
  DoubleTensor res({a.getDimSize(1), a.getDimSize(0), a.getDimSize(2)});
  for (int i = 0; i < a.getDimSize(0); ++i)
    for (int j = 0; j < a.getDimSize(1); ++j)
      for (int e = 0; e < a.getDimSize(2); ++e)
        res.at(j, i, e) = a.at(i, j, e);
  return res;
}

// mevEncrypt encrypts [rows, cols, batch] in tiles [n, n, x]; duplicated: the batch dimension
// holds one value in every batch slot.
CTileTensor mevEncrypt(const HeContext& he, int n, int x, const DoubleTensor& values, bool duplicated)
{
  TTShape s({n, n, x});
  if (duplicated)
    s = s.getWithDuplicatedDim(2);
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, s, values);
  return res;
}

std::vector<int> mevIndices(const std::vector<MatrixEvaluator::Diagonal>& diags)
{
  std::vector<int> res;
  for (const auto& d : diags)
    res.push_back(d.index);
  return res;
}

// MevCase: tile sizes [n, n, x]; A [rows, inner, batchA], B [inner, cols, batchB]; a batch of 0
// is one matrix duplicated over the batch slots (used against every batch of the other).
struct MevCase
{
  const char* name;
  int n, x;
  int rows, inner, cols;
  int batchA, batchB;
};

const MevCase mevCases[] = {
    {"n=2", 2, 1, 2, 2, 2, 1, 1},
    {"n=2 x=2", 2, 2, 2, 2, 2, 2, 2},
    {"n=4", 4, 1, 4, 4, 4, 1, 1},
    {"n=4 x=2", 4, 2, 4, 4, 4, 2, 2},
    {"n=8", 8, 1, 8, 8, 8, 1, 1},
    {"n=2 tiled 2x2 blocks", 2, 1, 4, 4, 4, 1, 1},
    {"n=4 tiled, rectangular, padded", 4, 1, 8, 6, 5, 1, 1},
    {"n=2 x=2 two batch tiles", 2, 2, 4, 2, 4, 4, 4},
    // The single batch tile of one operand against both of the other: B's, and (mended) A's.
    {"A batch broadcast", 2, 2, 2, 2, 2, 0, 4},
    {"B batch broadcast", 2, 2, 2, 2, 2, 4, 0},
};

} // namespace

TEST(MatrixEvaluatorTest, ProductAndTransposeMatchThePlainOnes)
{
  for (const MevCase& c : mevCases) {
    auto he = linAlgMockup(c.n * c.n * c.x, 4);
    MatrixEvaluator ev(*he, {c.n, c.n, c.x}, true);
    const DoubleTensor a = mevValues(c.rows, c.inner, std::max(c.batchA, 1), 1);
    const DoubleTensor b = mevValues(c.inner, c.cols, std::max(c.batchB, 1), 2);
    const CTileTensor ca = mevEncrypt(*he, c.n, c.x, a, c.batchA == 0);
    const CTileTensor cb = mevEncrypt(*he, c.n, c.x, b, c.batchB == 0);
    CTileTensor product(*he);
    ev.mult(ca, cb, product);
    EXPECT_EQ(tensorMaxDiff(algDecrypt(product), mevProduct(a, b)), 0) << c.name;
    // Three chain indexes: the sigma/tau plaintext product, the phi plaintext product and the
    // ciphertext product.
    EXPECT_EQ(product.getChainIndex(), ca.getChainIndex() - 3) << c.name;
    CTileTensor transposed(*he);
    ev.transpose(ca, transposed);
    if (c.batchA != 0) {
      EXPECT_EQ(tensorMaxDiff(algDecrypt(transposed), mevTranspose(a)), 0) << c.name;
    }
    EXPECT_EQ(transposed.getChainIndex(), ca.getChainIndex() - 1) << c.name;
  }
}

TEST(MatrixEvaluatorTest, DiagonalListsOfN4)
{
  auto he = linAlgMockup(16, 4);
  MatrixEvaluator ev(*he, 4);
  EXPECT_EQ(mevIndices(ev.getSigmaDiags()), (std::vector<int>{-3, -2, -1, 0, 1, 2, 3}));
  EXPECT_EQ(mevIndices(ev.getTauDiags()), (std::vector<int>{0, 4, 8, 12}));
  EXPECT_EQ(mevIndices(ev.getTransposeDiags()), (std::vector<int>{-9, -6, -3, 0, 3, 6, 9}));
  // Every mask: sigma(A)[i][j] = A[i][(i + j) mod n] moves position l = i n + j by the index.
  for (const auto& d : ev.getSigmaDiags())
    for (int l = 0; l < 16; ++l) {
      const int i = l / 4, j = l % 4;
      EXPECT_EQ(d.values[l], i * 4 + (i + j) % 4 - l == d.index ? 1 : 0) << d.index << " " << l;
    }
  for (const auto& d : ev.getTransposeDiags())
    for (int l = 0; l < 16; ++l) {
      const int i = l / 4, j = l % 4;
      EXPECT_EQ(d.values[l], j * 4 + i - l == d.index ? 1 : 0) << d.index << " " << l;
    }
  const auto phi = ev.buildPhiPowerDiags();
  ASSERT_EQ(phi.size(), 4u);
  EXPECT_TRUE(phi[0].empty());
  EXPECT_EQ(mevIndices(phi[1]), (std::vector<int>{1, 13}));
  EXPECT_EQ(mevIndices(phi[3]), (std::vector<int>{3, 15}));
  // The constructor from n builds [n, n, 1] with the transpose.
  MatrixEvaluator same(*he, {4, 4, 1}, true);
  EXPECT_EQ(mevIndices(same.getTransposeDiags()), mevIndices(ev.getTransposeDiags()));
  MatrixEvaluator without(*he, {4, 4, 1}, false);
  EXPECT_TRUE(without.getTransposeDiags().empty());
}

TEST(MatrixEvaluatorTest, PreRotationsOfN4)
{
  // Transpose: G = 3 baby steps of 3; giant steps 0, 1, 2 pre-rotate their diagonals right by 0,
  // 9 and 2 (18 mod 16). Sigma: giant steps at 0, 3, 6, the last holding only index 3.
  auto he = linAlgMockup(16, 4);
  MatrixEvaluator ev(*he, 4);
  const DoubleTensor a = mevValues(4, 4, 1, 3);
  const CTileTensor ca = linAlgEncrypt(*he, {4, 4, 1}, a);
  CTile out(*he);
  ev.transpose(ca.getTileByFlatIndex(0), out);
  const Encoder encoder(*he);
  auto check = [&](const MatrixEvaluator::PTileCache& cache, const std::vector<MatrixEvaluator::Diagonal>& diags,
                   const std::vector<std::pair<int, int>>& indexAndPre) {
    ASSERT_EQ(cache.size(), indexAndPre.size());
    for (const auto& [index, pre] : indexAndPre) {
      const std::vector<double> got = encoder.decodeDouble(*cache.at(index));
      const auto d = std::find_if(diags.begin(), diags.end(), [&](const auto& x) { return x.index == index; });
      for (int i = 0; i < 16; ++i)
        EXPECT_EQ(got[(i + pre) % 16], d->values[i]) << index;
    }
  };
  check(ev.getTransposePtileCache(), ev.getTransposeDiags(),
        {{-9, 0}, {-6, 0}, {-3, 0}, {0, 9}, {3, 9}, {6, 9}, {9, 2}});
  CTileTensor product(*he);
  ev.mult(ca, ca, product);
  check(ev.getSigmaPtileCache(), ev.getSigmaDiags(), {{-3, 0}, {-2, 0}, {-1, 0}, {0, 3}, {1, 3}, {2, 3}, {3, 6}});
  // Tau: G = 2 baby steps of n; giant steps at 0 and 8.
  check(ev.getTauPtileCache(), ev.getTauDiags(), {{0, 0}, {4, 0}, {8, 8}, {12, 8}});
}

TEST(MatrixEvaluatorTest, CachesRefillOnlyAtANewChainIndex)
{
  auto he = linAlgEmpty(16, 8);
  MatrixEvaluator ev(*he, 4);
  const DoubleTensor a = mevValues(4, 4, 1, 1);
  const int top = he->getTopChainIndex();
  EXPECT_EQ(ev.getSigmaCacheChainIndex(), -1);
  auto product = [&](int chainIndex) {
    const CTileTensor ca = linAlgEncrypt(*he, {4, 4, 1}, a, chainIndex);
    he->startOperationCountTrack();
    CTileTensor r(*he);
    ev.mult(ca, ca, r);
    he->stopOperationCountTrack();
    return linAlgCount(*he, RunStats::ENCODE);
  };
  // sigma 7 + tau 4 + phi^1..phi^3 one mask each.
  EXPECT_EQ(product(top), 7 + 4 + 3);
  EXPECT_EQ(ev.getSigmaCacheChainIndex(), top);
  EXPECT_EQ(ev.getTauCacheChainIndex(), top);
  EXPECT_EQ(ev.getSigmaPtileCache().size(), 7u);
  EXPECT_EQ(product(top), 0);
  EXPECT_EQ(product(top - 1), 7 + 4 + 3);
  EXPECT_EQ(ev.getSigmaCacheChainIndex(), top - 1);
  EXPECT_EQ(ev.getSigmaPtileCache().size(), 7u);
  EXPECT_EQ(product(top - 1), 0);
}

TEST(MatrixEvaluatorTest, RotationsAndDepthPerTile)
{
  // n = 8, x = 1: sigma has 15 diagonals (G = 4: 4 baby rotations, 3 giant ones), tau 8 (G = 3:
  // 2 baby rotations, 2 giant ones); each phi^k costs 2 rotations and psi^k one, k = 1..7.
  auto he = linAlgEmpty(64, 8);
  MatrixEvaluator ev(*he, 8);
  const CTileTensor ca = linAlgEncrypt(*he, {8, 8, 1}, mevValues(8, 8, 1, 1));
  he->startOperationCountTrack();
  CTileTensor r(*he);
  ev.mult(ca, ca, r);
  EXPECT_EQ(linAlgCount(*he, RunStats::ROTATE), 7 + 4 + 3 * 7);
  EXPECT_EQ(r.getChainIndex(), ca.getChainIndex() - 3);
  std::vector<int> offsets = he->getRunStats()->getRotations();
  std::set<int> expected;
  for (int m = 0; m < 4; ++m)
    expected.insert(m - 7);
  for (int j = 1; j < 4; ++j)
    expected.insert(j * 4);
  for (int m = 1; m < 3; ++m)
    expected.insert(m * 8);
  expected.insert(24);
  expected.insert(48);
  for (int k = 1; k < 8; ++k) {
    expected.insert(k);
    expected.insert(64 - 8 + k);
    expected.insert(k * 8);
  }
  EXPECT_EQ(std::set<int>(offsets.begin(), offsets.end()), expected);
  he->startOperationCountTrack();
  CTileTensor t(*he);
  ev.transpose(ca, t);
  EXPECT_EQ(linAlgCount(*he, RunStats::ROTATE), 4 + 3);
  EXPECT_EQ(t.getChainIndex(), ca.getChainIndex() - 1);
}

TEST(MatrixEvaluatorTest, PlainDiagonalMethodAgrees)
{
  auto he = linAlgMockup(16, 4);
  MatrixEvaluator ev(*he, 4);
  const CTileTensor ca = linAlgEncrypt(*he, {4, 4, 1}, mevValues(4, 4, 1, 5));
  CTile bsgs(*he);
  CTile plain(*he);
  int ci = -1;
  MatrixEvaluator::PTileCache cache;
  ev.linearTransformBsgs(ca.getTileByFlatIndex(0), ev.getTauDiags(), ci, cache, bsgs);
  ev.linearTransform(ca.getTileByFlatIndex(0), ev.getTauDiags(), plain);
  const Encoder encoder(*he);
  EXPECT_EQ(encoder.decryptDecodeDouble(bsgs), encoder.decryptDecodeDouble(plain));
}

TEST(MatrixEvaluatorTest, Refusals)
{
  auto he = linAlgMockup(16, 4);
  EXPECT_EQ(assertConditionOf([&] { MatrixEvaluator(*he, {4, 4}, true); }), "tileShape.size() == 3");
  EXPECT_EQ(assertConditionOf([&] { MatrixEvaluator(*he, {4, 2, 2}, true); }), "tileShape.at(0) == tileShape.at(1)");
  // n = 1 has transforms of a single diagonal: refused at construction.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { MatrixEvaluator(*he, 1); }),
            "MatrixEvaluator needs n >= 2 (matrices of at least 2 x 2 elements per tile). Given n=1");
  MatrixEvaluator ev(*he, {2, 2, 4}, false);
  const CTileTensor a = linAlgEncrypt(*he, {2, 2, 4}, mevValues(2, 4, 4, 1));
  const CTileTensor b = linAlgEncrypt(*he, {2, 2, 4}, mevValues(4, 2, 4, 1));
  const CTileTensor other = linAlgEncrypt(*he, {4, 4, 1}, mevValues(4, 4, 1, 1));
  const CTileTensor wrongInner = linAlgEncrypt(*he, {2, 2, 4}, mevValues(2, 2, 4, 1));
  const CTileTensor flat = linAlgEncrypt(*he, {2, 8}, DoubleTensor({2, 2}));
  CTileTensor r(*he);
  EXPECT_EQ(assertConditionOf([&] { ev.mult(other, b, r); }), "shape1.getTileSizes() == tileShape");
  EXPECT_EQ(assertConditionOf([&] { ev.mult(a, other, r); }), "shape2.getTileSizes() == tileShape");
  EXPECT_EQ(assertConditionOf([&] { ev.mult(a, wrongInner, r); }), "shape1.getDim(1) == shape2.getDim(0)");
  CTile t(*he);
  EXPECT_EQ(assertConditionOf([&] { ev.transpose(a.getTileByFlatIndex(0), t); }), "transposeDiags.size() != 0");
  EXPECT_EQ(assertConditionOf([&] { ev.transpose(flat, r); }), "shape.getNumDims() == 3");
  EXPECT_THROW(ev.linearTransformPhi(a.getTileByFlatIndex(0), a.getTileByFlatIndex(0), 0, t), std::out_of_range);
  EXPECT_THROW(ev.linearTransformPhi(a.getTileByFlatIndex(0), a.getTileByFlatIndex(0), 2, t), std::out_of_range);
  // Unevenly spaced diagonals.
  std::vector<MatrixEvaluator::Diagonal> uneven = {
      {0, std::vector<double>(4, 1)}, {1, std::vector<double>(4, 1)}, {3, std::vector<double>(4, 1)}};
  int ci = -1;
  MatrixEvaluator::PTileCache cache;
  EXPECT_EQ(assertConditionOf([&] { ev.linearTransformBsgs(a.getTileByFlatIndex(0), uneven, ci, cache, t); }),
            "diags[i + 1].index - diags[i].index == rangeScale");
  // Batch dimensions of 2 and 3 tiles cannot pair (mended: checked before the product starts).
  const CTileTensor a2 = linAlgEncrypt(*he, {2, 2, 4}, mevValues(2, 2, 8, 1));
  const CTileTensor b3 = linAlgEncrypt(*he, {2, 2, 4}, mevValues(2, 2, 12, 1));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { ev.mult(a2, b3, r); }),
            "The batch dimensions of A and B have different numbers of tiles: 2 and 3");
}

TEST(MatrixEvaluatorTest, SealTolerance)
{
  auto he = linAlgSeal(32, 4);
  MatrixEvaluator ev(*he, {4, 4, 2}, true);
  DoubleTensor a = mevValues(4, 4, 2, 1);
  DoubleTensor b = mevValues(4, 4, 2, 2);
  for (int i = 0; i < a.size(); ++i) {
    a.at(i) /= 4;
    b.at(i) /= 4;
  }
  const CTileTensor ca = linAlgEncrypt(*he, {4, 4, 2}, a);
  const CTileTensor cb = linAlgEncrypt(*he, {4, 4, 2}, b);
  CTileTensor product(*he);
  ev.mult(ca, cb, product);
  // Measured over 40 runs: at most 5.4e-10 for the product, 3.4e-10 for the transpose.
  EXPECT_LT(tensorMaxDiff(algDecrypt(product), mevProduct(a, b)), 2e-9);
  CTileTensor transposed(*he);
  ev.transpose(ca, transposed);
  EXPECT_LT(tensorMaxDiff(algDecrypt(transposed), mevTranspose(a)), 1.5e-9);
}
