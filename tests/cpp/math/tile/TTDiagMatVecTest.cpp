// The product of an encrypted vector by a diagonally packed matrix: results against the plain
// product for the baby-step/giant-step shapes, blocks, broadcasting, complex packing and both loop
// orders; the refusals in their order; rotations and depth counted on the empty context; a
// tolerance case on "SEAL_CKKS".

#include "hebase/mockup/RunStats.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTDiagUtils.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// MatVecCase is one product: tile sizes t0, t1 of the matrix's rows and columns and tb of the
// batch dimension; sizes; a batch of 0 is a duplicated batch dimension of size 1 (broadcast).
struct MatVecCase
{
  const char* name;
  int slots;
  int t0, t1, tb;
  int rows, cols;
  int matrixBatch, vectorBatch;
};

enum class MatrixKind
{
  PLAIN,
  ENCRYPTED,
  LAZY_PLAIN,
};

TTShape mvShape(const std::vector<int>& tiles, const std::vector<int>& sizes, int duplicatedDim)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return duplicatedDim >= 0 ? s.getWithDuplicatedDim(duplicatedDim) : s;
}

TTShape mvMatrixShape(const MatVecCase& c)
{
  TTShape s = mvShape({c.t0, c.t1, c.tb}, {c.rows, c.cols, std::max(c.matrixBatch, 1)}, c.matrixBatch == 0 ? 2 : -1);
  s.setDiagonalized(true);
  return s;
}

TTShape mvVectorShape(const MatVecCase& c)
{
  return mvShape({c.t0 * c.t1, c.tb}, {c.rows, std::max(c.vectorBatch, 1)}, c.vectorBatch == 0 ? 1 : -1);
}

// Small integers, so that every sum is exact in doubles whatever the order.
DoubleTensor mvMatrixValues(const MatVecCase& c)
{
  DoubleTensor m({c.rows, c.cols, std::max(c.matrixBatch, 1)});
  for (int i = 0; i < c.rows; ++i)
    for (int j = 0; j < c.cols; ++j)
      for (int b = 0; b < std::max(c.matrixBatch, 1); ++b)
        m.at(i, j, b) = (i * 5 + j * 3 + b * 2) % 9 - 4;
  return m;
}

DoubleTensor mvVectorValues(const MatVecCase& c)
{
  DoubleTensor v({c.rows, std::max(c.vectorBatch, 1)});
  for (int i = 0; i < c.rows; ++i)
    for (int b = 0; b < std::max(c.vectorBatch, 1); ++b)
      v.at(i, b) = (i * 3 + b * 5) % 7 - 3;
  return v;
}

// mvReference is the plain product [1, cols, batch]: sum_i v[i, b] * m[i, j, b], a batch of one
// repeated over the other operand's.
DoubleTensor mvReference(const DoubleTensor& v, const DoubleTensor& m)
{
  const int rows = m.getDimSize(0);
  const int cols = m.getDimSize(1);
  const int vb = v.getDimSize(1);
  const int mb = m.getDimSize(2);
  const int batch = std::max(vb, mb);
  DoubleTensor res({1, cols, batch});
  for (int j = 0; j < cols; ++j)
    for (int b = 0; b < batch; ++b) {
      double s = 0;
      for (int i = 0; i < rows; ++i)
        s += v.at(i, vb == 1 ? 0 : b) * m.at(i, j, mb == 1 ? 0 : b);
      res.at(0, j, b) = s;
    }
  return res;
}

// mvReq holds every rotation key, so that each rotation counts once.
HeConfigRequirement mvReq(int slots, int depth = 4)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps.resize(slots - 1);
  std::iota(req.publicFunctions.rotationSteps.begin(), req.publicFunctions.rotationSteps.end(), 1);
  return req;
}

// mvProduct encodes both operands of a case and returns vector x matrix.
CTileTensor mvProduct(const HeContext& he, const MatVecCase& c, MatrixKind kind)
{
  const CTileTensor v = [&] {
    CTileTensor r(he);
    TTEncoder(he).encodeEncrypt(r, mvVectorShape(c), mvVectorValues(c));
    return r;
  }();
  if (kind == MatrixKind::ENCRYPTED) {
    CTileTensor m(he);
    TTEncoder(he).encodeEncrypt(m, mvMatrixShape(c), mvMatrixValues(c));
    return v.getMatrixMultiplication(m, 0);
  }
  PTileTensor m(he);
  TTEncoder(he, kind == MatrixKind::LAZY_PLAIN ? LAZY_ENCODING : NONE).encode(m, mvMatrixShape(c), mvMatrixValues(c));
  EXPECT_EQ(m.getIsPacked(), kind != MatrixKind::LAZY_PLAIN);
  return v.getMatrixMultiplication(m, 0);
}

const MatVecCase mvCases[] = {
    // t1 = 1: one diagonal per block, G = 1; only the in-tile sum rotates.
    {"t1=1", 16, 4, 1, 4, 4, 3, 4, 4},
    // t1 = 2: G = 2, giant step 1 holds no diagonal.
    {"t1=2", 16, 2, 2, 4, 4, 3, 4, 4},
    // t1 = 8: G = 3, giant steps 1 and 2 rotate; two column tiles.
    {"t1=8", 16, 1, 8, 2, 8, 12, 2, 2},
    {"t1=8 t0=2", 64, 2, 8, 4, 16, 8, 3, 3},
    // Several blocks (S = 8): rows 20 in 3 blocks, the last partly used.
    {"three blocks", 16, 2, 4, 2, 20, 6, 2, 2},
    // The vector's batch is broadcast over the matrix's two batch tiles, and the reverse.
    {"vector batch broadcast", 16, 2, 4, 2, 8, 5, 4, 0},
    {"matrix batch broadcast", 16, 2, 4, 2, 8, 5, 0, 4},
    {"both batches of one tile", 16, 1, 4, 4, 8, 4, 3, 3},
};

} // namespace

TEST(TTDiagMatVecTest, ProductMatchesThePlainProduct)
{
  for (const MatVecCase& c : mvCases)
    for (MatrixKind kind : {MatrixKind::PLAIN, MatrixKind::ENCRYPTED, MatrixKind::LAZY_PLAIN}) {
      const std::string name = std::string(c.name) + " kind " + std::to_string(static_cast<int>(kind));
      auto he = tileMockup(c.slots, 4);
      const CTileTensor r = mvProduct(*he, c, kind);
      const DoubleTensor expected = mvReference(mvVectorValues(c), mvMatrixValues(c));
      EXPECT_EQ(tensorMaxDiff(TTEncoder(*he).decryptDecodeDouble(r), expected), 0) << name;
      // One chain index: the products are rescaled once, on the finished sums.
      EXPECT_EQ(r.getChainIndex(), he->getTopChainIndex() - 1) << name;
      EXPECT_FALSE(r.getShape().isDiagonalized()) << name;
      EXPECT_EQ(r.getShape().getDim(1).getOriginalSize(), c.cols) << name;
      EXPECT_EQ(r.getShape().getDim(1).getTileSize(), c.t1) << name;
    }
}

TEST(TTDiagMatVecTest, BothLoopOrdersGiveTheSameResult)
{
  std::atomic<bool>& order = orvaneInternalFlags().useGpuOptimizedMatVec;
  ASSERT_TRUE(order.load());
  for (const MatVecCase& c : mvCases)
    for (MatrixKind kind : {MatrixKind::PLAIN, MatrixKind::ENCRYPTED}) {
      auto he = tileMockup(c.slots, 4);
      const DoubleTensor first = TTEncoder(*he).decryptDecodeDouble(mvProduct(*he, c, kind));
      order = false;
      const CTileTensor other = mvProduct(*he, c, kind);
      order = true;
      EXPECT_EQ(tensorMaxDiff(TTEncoder(*he).decryptDecodeDouble(other), first), 0) << c.name;
      EXPECT_EQ(tensorMaxDiff(first, mvReference(mvVectorValues(c), mvMatrixValues(c))), 0) << c.name;
    }
}

TEST(TTDiagMatVecTest, ResultShape)
{
  // [20/2 (d), 6/4, 2/2] by [20/8, 2/2]: dimension 0 holds the sums, the rest the matrix's.
  auto he = tileMockup(16, 4);
  const CTileTensor r = mvProduct(*he, mvCases[4], MatrixKind::PLAIN);
  EXPECT_EQ(r.getShape().toString(), "[*/2, 6/4, 2/2]");
  EXPECT_EQ(r.getShape().getExternalSizes(), (std::vector<int>{1, 2, 1}));
  // t0 = 1: nothing to sum in the tiles, dimension 0 keeps one slot.
  const CTileTensor r1 = mvProduct(*he, mvCases[2], MatrixKind::PLAIN);
  EXPECT_EQ(r1.getShape().toString(), "[1, 12/8, 2/2]");
}

TEST(TTDiagMatVecTest, ComplexPackedRows)
{
  // Dimension 0 complex packed in both (t0 = 1): slot r of a block holds rows r and r + S as one
  // complex number in both operands; the result is the product plus its conjugate, 2 Re(sum).
  auto he = tileMockup(16, 4);
  const int s = 4;
  const MatVecCase c{"complex rows", 16, 1, s, 4, 16, 4, 4, 4};
  TTShape ms = mvShape({1, s, 4}, {c.rows, c.cols, 4}, -1);
  ms.getDim(0).setIsComplexPacked(true);
  ms.setDiagonalized(true);
  TTShape vs = mvVectorShape(c);
  vs.getDim(0).setIsComplexPacked(true);
  const DoubleTensor mv = mvMatrixValues(c);
  const DoubleTensor vv = mvVectorValues(c);
  CTileTensor v(*he);
  TTEncoder(*he).encodeEncrypt(v, vs, vv);
  PTileTensor m(*he);
  TTEncoder(*he).encode(m, ms, mv);
  const CTileTensor r = v.getMatrixMultiplication(m, 0);
  EXPECT_FALSE(r.getShape().getDim(0).getIsComplexPacked());
  const ComplexTensor fv = ComplexTensor::createPacked(vv, 0, s);
  const ComplexTensor fm = ComplexTensor::createPacked(mv, 0, s);
  DoubleTensor expected({1, c.cols, 4});
  for (int j = 0; j < c.cols; ++j)
    for (int b = 0; b < 4; ++b) {
      std::complex<double> sum = 0;
      for (int i = 0; i < fv.getDimSize(0); ++i)
        sum += fv.at(i, b) * fm.at(i, j, b);
      expected.at(0, j, b) = 2 * sum.real();
    }
  EXPECT_EQ(tensorMaxDiff(TTEncoder(*he).decryptDecodeDouble(r), expected), 0);
}

TEST(TTDiagMatVecTest, ComplexPackedBatchOnOneSide)
{
  auto he = tileMockup(16, 4);
  // The vector's batch complex packed against a duplicated matrix batch: the batch values ride
  // along.
  const MatVecCase c{"vector complex batch", 16, 1, 4, 4, 8, 5, 0, 8};
  TTShape vs = mvVectorShape(c);
  vs.getDim(1).setIsComplexPacked(true);
  CTileTensor v(*he);
  TTEncoder(*he).encodeEncrypt(v, vs, mvVectorValues(c));
  PTileTensor m(*he);
  TTEncoder(*he).encode(m, mvMatrixShape(c), mvMatrixValues(c));
  const CTileTensor r = v.getMatrixMultiplication(m, 0);
  EXPECT_TRUE(r.getShape().getDim(2).getIsComplexPacked());
  EXPECT_EQ(tensorMaxDiff(TTEncoder(*he).decryptDecodeDouble(r), mvReference(mvVectorValues(c), mvMatrixValues(c))), 0);

  // The matrix's batch complex packed against a duplicated vector batch.
  const MatVecCase d{"matrix complex batch", 16, 1, 4, 4, 8, 5, 8, 0};
  TTShape ms = mvShape({1, 4, 4}, {d.rows, d.cols, 8}, -1);
  ms.getDim(2).setIsComplexPacked(true);
  ms.setDiagonalized(true);
  CTileTensor v2(*he);
  TTEncoder(*he).encodeEncrypt(v2, mvVectorShape(d), mvVectorValues(d));
  PTileTensor m2(*he);
  TTEncoder(*he).encode(m2, ms, mvMatrixValues(d));
  const CTileTensor r2 = v2.getMatrixMultiplication(m2, 0);
  EXPECT_TRUE(r2.getShape().getDim(2).getIsComplexPacked());
  EXPECT_EQ(tensorMaxDiff(TTEncoder(*he).decryptDecodeDouble(r2), mvReference(mvVectorValues(d), mvMatrixValues(d))),
            0);
}

TEST(TTDiagMatVecTest, RefusalsInOrder)
{
  auto he = tileMockup(16, 4);
  const std::string p = "Attempting to perform matrix-vector multiplication using diagonal packing: ";
  const MatVecCase c{"base", 16, 2, 4, 2, 8, 4, 2, 2};
  const TTShape ms = mvMatrixShape(c);
  PTileTensor m(*he);
  TTEncoder(*he).encode(m, ms, mvMatrixValues(c));
  const TTDiagUtils diag(ms);
  auto encrypt = [&](const TTShape& s, const DoubleTensor& vals) {
    CTileTensor r(*he);
    TTEncoder(*he).encodeEncrypt(r, s, vals);
    return r;
  };
  const CTileTensor good = encrypt(mvVectorShape(c), mvVectorValues(c));

  struct Refusal
  {
    const char* name;
    std::function<void(CTileTensor&)> call;
    std::string message;
  };
  const Refusal refusals[] = {
      {"vector not packed", [&](CTileTensor& r) { diag.computeMatrixVectorMultiplication(r, m, CTileTensor(*he)); },
       "This tile tensor has not been packed"},
      {"matrix not packed",
       [&](CTileTensor& r) { diag.computeMatrixVectorMultiplication(r, CTileTensor(*he, ms), good); },
       "This tile tensor has not been packed"},
      {"utils of another shape",
       [&](CTileTensor& r) {
         TTShape other = mvShape({2, 4, 2}, {16, 4, 2}, -1);
         other.setDiagonalized(true);
         TTDiagUtils(other).computeMatrixVectorMultiplication(r, m, good);
       },
       "Internal error: TTDiagUtils should be initialized with the matrix's shape. It was initialized with shape "
       "[ (d)16/2, 4/4, 2/2] and the matrix has shape [ (d)8/2, 4/4, 2/2]"},
      {"diagonalized vector",
       [&](CTileTensor& r) { diag.computeMatrixVectorMultiplication(r, m, encrypt(ms, mvMatrixValues(c))); },
       p + "Vector is expected to be not diagonalized"},
      {"vector order",
       [&](CTileTensor& r) {
         diag.computeMatrixVectorMultiplication(r, m,
                                                encrypt(mvShape({8, 1, 2}, {8, 1, 2}, -1), DoubleTensor({8, 1, 2})));
       },
       p + "Vector's shape is expected to have one less dimensions than the matrix. Expecting 2 dims."},
      {"vector tile size",
       [&](CTileTensor& r) {
         diag.computeMatrixVectorMultiplication(r, m, encrypt(mvShape({4, 4}, {8, 2}, -1), DoubleTensor({8, 2})));
       },
       p + "Tile size of vector's first dimension is expected to be matrix tileSize[0]*tileSize[1], 8"},
      {"vector rows",
       [&](CTileTensor& r) {
         diag.computeMatrixVectorMultiplication(r, m, encrypt(mvShape({8, 2}, {7, 2}, -1), DoubleTensor({7, 2})));
       },
       p + "Original size vector's first dimension is expected to match matrice's first dimension original size: 8"},
      {"complex rows in the vector only",
       [&](CTileTensor& r) {
         TTShape vs = mvVectorShape(c);
         vs.getDim(0).setIsComplexPacked(true);
         diag.computeMatrixVectorMultiplication(r, m, encrypt(vs, mvVectorValues(c)));
       },
       p + "Mismatched complex packing in matrix [ (d)8/2, 4/4, 2/2] and vector. We allow to complex pack dimension "
           "0 in both, or any other dimension in one of them"},
      {"batch mismatch",
       [&](CTileTensor& r) {
         diag.computeMatrixVectorMultiplication(r, m, encrypt(mvShape({8, 2}, {8, 1}, -1), DoubleTensor({8, 1})));
       },
       "Dimension 2..end of matrix vs. dimensions 1..end of vector: Dimension 0 mismatches: 2/2 vs. 1/2"},
  };
  CTileTensor result = good;
  for (const Refusal& f : refusals) {
    testing::internal::CaptureStderr();
    std::string got;
    try {
      f.call(result);
      got = "<no exception>";
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << f.name; // the message says it all
    EXPECT_EQ(got, f.message) << f.name;
    // Nothing changes before every check passed.
    EXPECT_EQ(result.getShape(), good.getShape()) << f.name;
  }

  // A matrix of rows and columns only (no batch dimension) passes checks 1-8 and is refused by
  // its empty sub-shape.
  TTShape flat = mvShape({2, 8}, {8, 4}, -1);
  flat.setDiagonalized(true);
  PTileTensor m2(*he);
  TTEncoder(*he).encode(m2, flat, DoubleTensor({8, 4}));
  const CTileTensor v1 = encrypt(mvShape({16}, {8}, -1), DoubleTensor({8}));
  EXPECT_EQ(shapeErrorText([&] { v1.getMatrixMultiplication(m2, 0); }), "Can't return an empty sub shape");
  EXPECT_EQ(shapeErrorText([&] { good.getMatrixMultiplication(m, 1); }),
            "'other' has diagonalized shape: sumDim must be 0. Instead found 1");
}

TEST(TTDiagMatVecTest, RotationsAndDepth)
{
  // t0 = 2, t1 = 8, 4 batch slots (R = 4): S = 16, G = 3, giant steps 1 and 2 hold diagonals.
  // 32 rows (2 blocks), 16 columns (2 column tiles): per block, G - 1 = 2 rotations of the vector
  // tile and 2 giant-step rotations per output tile; then one rotation per output tile for the
  // in-tile sum of t0 = 2.
  const MatVecCase c{"counted", 64, 2, 8, 4, 32, 16, 4, 4};
  for (MatrixKind kind : {MatrixKind::PLAIN, MatrixKind::ENCRYPTED}) {
    auto he = std::make_shared<EmptyContext>();
    he->init(mvReq(64));
    CTileTensor v(*he);
    TTEncoder(*he).encodeEncrypt(v, mvVectorShape(c), mvVectorValues(c));
    CTileTensor mc(*he);
    PTileTensor mp(*he);
    if (kind == MatrixKind::ENCRYPTED)
      TTEncoder(*he).encodeEncrypt(mc, mvMatrixShape(c), mvMatrixValues(c));
    else
      TTEncoder(*he).encode(mp, mvMatrixShape(c), mvMatrixValues(c));
    he->startOperationCountTrack();
    const CTileTensor r =
        kind == MatrixKind::ENCRYPTED ? v.getMatrixMultiplication(mc, 0) : v.getMatrixMultiplication(mp, 0);
    const RunStats& stats = *he->getRunStats();
    const int blocks = 2, outTiles = 2, vectorTiles = 2;
    EXPECT_EQ(stats.getOperationCount(RunStats::ROTATE), 2 * vectorTiles + blocks * outTiles * 2 + outTiles);
    const std::vector<int> offsets = stats.getRotations();
    EXPECT_EQ(std::set<int>(offsets.begin(), offsets.end()), (std::set<int>{4, 8, 12, 24, 32}));
    const int products = 16 * 2; // every matrix tile once: 2 blocks of 8 diagonals, 2 column tiles
    EXPECT_EQ(
        stats.getOperationCount(kind == MatrixKind::ENCRYPTED ? RunStats::MULTIPLY_RAW : RunStats::MULTIPLY_PLAIN_RAW),
        products);
    EXPECT_EQ(stats.getOperationCount(RunStats::RESCALE_RAW), outTiles);
    // An encrypted matrix: each giant-step sum is relinearized before its rotation, the rest once.
    EXPECT_EQ(stats.getOperationCount(RunStats::RELINEARIZE),
              kind == MatrixKind::ENCRYPTED ? blocks * outTiles * 2 + outTiles : outTiles);
    EXPECT_EQ(r.getChainIndex(), v.getChainIndex() - 1);
  }
}

TEST(TTDiagMatVecTest, SealTolerance)
{
  // A plain and an encrypted matrix with two giant steps; the encrypted one needs the sums of raw
  // ciphertext products relinearized before they rotate.
  auto he = tileSeal(32, 2);
  const MatVecCase c{"seal", 32, 1, 8, 4, 8, 8, 4, 4};
  DoubleTensor mv = mvMatrixValues(c);
  DoubleTensor vv = mvVectorValues(c);
  for (int i = 0; i < mv.size(); ++i)
    mv.at(i) /= 8;
  for (int i = 0; i < vv.size(); ++i)
    vv.at(i) /= 8;
  const DoubleTensor expected = mvReference(vv, mv);
  CTileTensor v(*he);
  TTEncoder(*he).encodeEncrypt(v, mvVectorShape(c), vv);
  PTileTensor mp(*he);
  TTEncoder(*he).encode(mp, mvMatrixShape(c), mv);
  CTileTensor mc(*he);
  TTEncoder(*he).encodeEncrypt(mc, mvMatrixShape(c), mv);
  EXPECT_LT(tensorMaxDiff(TTEncoder(*he).decryptDecodeDouble(v.getMatrixMultiplication(mp, 0)), expected), 1e-3);
  EXPECT_LT(tensorMaxDiff(TTEncoder(*he).decryptDecodeDouble(v.getMatrixMultiplication(mc, 0)), expected), 1e-3);
}
