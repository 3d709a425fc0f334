// The product of an encrypted vector by a diagonally packed matrix (baby-step giant-step).

#include "math/tile/TTDiagUtils.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/LevelCheck.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/tensor/ProjectingTensorIteratorTarget.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/CTileTensor.h"

#include <algorithm>
#include <string>
#include <utility>

namespace orvane {

namespace {

// diagMatVecPrefix starts every refusal of the operands.
const char* const diagMatVecPrefix = "Attempting to perform matrix-vector multiplication using diagonal packing: ";

// diagFillBabySteps sets out[m] to tile rotated by m * rotateOffset, m = 0 .. out.size() - 1, in a
// parallel loop; out is left as it was when a rotation fails.
void diagFillBabySteps(const CTile& tile, int rotateOffset, std::vector<CTile>& out)
{
  std::vector<CTile> steps(out.size(), CTile(tile.getHeContext()));
  const int count = static_cast<int>(steps.size());
  OmpExceptionCapture capture;
  MemoryUtils::requireRunThreads();
  parallelFor(count, [&](int m) {
    // An exception must not leave the body of an OpenMP loop, so each iteration runs inside the
    // capture, and rethrow raises the failure after the loop, before out is replaced.
    capture.run([&, m] {
      // Each step starts from the unrotated tile, which keeps the iterations independent. Step 0
      // stays a plain copy: with rotateOffset 1 and G = 3 the rotations are none, 1 and 2.
      CTile t(tile);
      if (m > 0)
        t.rotate(m * rotateOffset);
      steps[m] = std::move(t);
    });
  });
  capture.rethrow();
  out = std::move(steps);
}

// diagMoveOrAdd moves value into target when target is empty, else adds it.
void diagMoveOrAdd(CTile& target, CTile&& value)
{
  if (target.isEmpty())
    target = std::move(value);
  else
    target.add(value);
}

// diagRotateGiantStep rotates the sum of a giant step into place. A sum of raw products of two
// ciphertexts has three polynomials, which no rotation accepts: it is relinearized first.
void diagRotateGiantStep(CTile& sum, int rotation, bool matrixEncrypted)
{
  // The sum of giant step 0 needs no rotation and stays unrelinearized; finishMatVec relinearizes
  // the total.
  if (rotation == 0)
    return;
  if (matrixEncrypted)
    sum.relinearize();
  sum.rotate(rotation);
}

} // namespace

// The returned reference points either into matrix or into owned, so owned must outlive its use.
// Both callers declare owned inside the loop over baby steps, which releases a lazily fetched tile
// before the next one is fetched.
const Tile& TTDiagUtils::fetchMatrixTile(const TileTensor& matrix, int index, std::unique_ptr<Tile>& owned)
{
  // A packed matrix is read directly even in a lazy mode, unless it is plain and lazyGpu is set.
  const bool lazy = (matrix.getLazyMode() != NONE && !matrix.getIsPacked()) ||
                    (!matrix.isEncrypted() && orvaneInternalFlags().lazyGpu);
  if (!lazy)
    return matrix.getTileByFlatIndex(index);
  owned = matrix.getTileByFlatIndexLazy(index, {});
  return *owned;
}

void TTDiagUtils::validateMatVecOperands(const TileTensor& matrix, const CTileTensor& vector) const
{
  const std::string prefix = diagMatVecPrefix;
  vector.validatePacked();
  // A matrix that is neither packed nor lazily fetched holds no tiles to multiply by.
  if (matrix.getLazyMode() == NONE)
    matrix.validatePacked();
  const TTShape& vs = vector.getShape();
  const TTShape& ms = matrix.getShape();
  if (ms != shape)
    throw std::runtime_error("Internal error: TTDiagUtils should be initialized with the matrix's shape. It was "
                             "initialized with shape " +
                             shape.toString(VERBOSITY_REGULAR) + " and the matrix has shape " +
                             ms.toString(VERBOSITY_REGULAR));
  if (vs.isDiagonalized())
    vs.reportError(prefix + "Vector is expected to be not diagonalized", -1);
  // Vector dimension k stands for matrix dimension k + 1, since the vector has no column
  // dimension. The batch comparison below and the result shape both rely on this offset.
  if (vs.getNumDims() != ms.getNumDims() - 1)
    vs.reportError(prefix + "Vector's shape is expected to have one less dimensions than the matrix. Expecting " +
                       std::to_string(ms.getNumDims() - 1) + " dims.",
                   -1);
  // One vector tile must cover exactly the rows of one block: matrix tile sizes 2 and 8 require a
  // vector tile size of 16.
  if (vs.getDim(0).getTileSize() != blockDims[0])
    vs.reportError(prefix +
                       "Tile size of vector's first dimension is expected to be matrix "
                       "tileSize[0]*tileSize[1], " +
                       std::to_string(blockDims[0]),
                   0);
  if (vs.getDim(0).getOriginalSize() != ms.getDim(0).getOriginalSize())
    vs.reportError(prefix +
                       "Original size vector's first dimension is expected to match matrice's first "
                       "dimension original size: " +
                       std::to_string(ms.getDim(0).getOriginalSize()),
                   0);
  const int cv = vs.getComplexPackedDim();
  const int cm = ms.getComplexPackedDim();
  // Dimension 0 is summed away, so it must be packed in both operands or in neither. Any other
  // dimension may be packed in one operand only.
  const bool complexOk = (cv == -1 && cm == -1) || (cv == 0 && cm == 0) || (cv > 0 && cm == -1) || (cv == -1 && cm > 0);
  if (!complexOk)
    vs.reportError(prefix + "Mismatched complex packing in matrix " + ms.toString(VERBOSITY_REGULAR) +
                       " and vector. We allow to complex pack dimension 0 in both, or any other dimension in one "
                       "of them",
                   -1);
  const TTShape matrixBatch = ms.getSubShape(2, ms.getNumDims());
  const TTShape vectorBatch = vs.getSubShape(1, vs.getNumDims());
  matrixBatch.assertCompatible(vectorBatch, MULTIPLICATIVE_ACTION_TYPE,
                               "Dimension 2..end of matrix vs. dimensions 1..end of vector");
}

// The result starts as a copy of the matrix's shape, so a complex-packed matrix dimension above 0
// keeps its flag, while the vector's flag has to be carried over to the dimension one higher.
TTShape TTDiagUtils::buildMatVecResultShape(const CTileTensor& vector) const
{
  const TTShape& vs = vector.getShape();
  TTShape res = shape;
  res.setDiagonalized(false);
  const int cv = vs.getComplexPackedDim();
  // Packing along dimension 0 ends with the product, because the caller adds the conjugate and so
  // leaves real values.
  if (cv == 0)
    res.getDim(0).setIsComplexPacked(false);
  else if (cv > 0)
    res.getDim(cv + 1).setIsComplexPacked(true);
  // Dimension 0 holds t0 partial sums per column, all used, summed at the end.
  res.getDim(0).setAreUnusedSlotsUnknown(false);
  // An original size equal to the tile size makes dimension 0 fit in one tile, so every block and
  // diagonal adds into the same result position along it.
  res.getDim(0).setOriginalSize(tileSizes[0], false);
  for (int k = 1; k < vs.getNumDims(); ++k)
    res.getDim(k + 1).applyCompatibilityAdjustments(vs.getDim(k), MULTIPLICATIVE_ACTION_TYPE);
  return res;
}

// Multiplies into a fresh tensor by one of two loop orders and then moves it into result. Both
// orders add up the same products; they differ in how many rotated vector tiles they hold at once
// and in how often they fetch a matrix tile.
void TTDiagUtils::computeMatrixVectorMultiplication(CTileTensor& result, const TileTensor& matrix,
                                                    const CTileTensor& vector) const
{
  TimerSection timer("TTDiagUtils::computeMatrixVectorMultiplication");
  validateMatVecOperands(matrix, vector);
  // The products consume one level, at the lower chain index of an encrypted matrix and the
  // vector; with automatic bootstrapping they refresh their operands themselves.
  const HeContext& he = vector.getHeContext();
  if (!he.getAutomaticBootstrapping()) {
    const int ci =
        matrix.isEncrypted() ? std::min(vector.getChainIndex(), matrix.getChainIndex()) : vector.getChainIndex();
    LevelCheck::require(he, ci, 1, "CTileTensor.get_matrix_multiplication");
  }
  CTileTensor res(vector.getHeContext(), buildMatVecResultShape(vector));
  if (orvaneInternalFlags().useGpuOptimizedMatVec)
    computeMatrixVectorMultiplicationGpuOptimized(res, matrix, vector);
  else
    computeMatrixVectorMultiplicationPerVectorTile(res, matrix, vector);
  if (vector.getShape().getDim(0).getIsComplexPacked()) {
    // conjugate works in place, so it runs on a copy. A slot p + qi becomes (p + qi) + (p - qi) =
    // 2p, with no imaginary part.
    CTileTensor conj(res);
    conj.conjugate();
    res.add(conj);
  }
  // The operands are no longer read from here on, so result may be the same object as vector.
  result = std::move(res);
}

// Holds perBlock * G rotated ciphertexts at a time, against G in the other loop order, and in
// return fetches each matrix tile only once.
void TTDiagUtils::computeMatrixVectorMultiplicationGpuOptimized(CTileTensor& result, const TileTensor& matrix,
                                                                const CTileTensor& vector) const
{
  const HeContext& he = vector.getHeContext();
  const int rotateOffset = vector.getShape().getRotateOffsetOfDim(0);
  const int blocks = vector.getShape().getDim(0).getExternalSize();
  const int perBlock = vector.getNumUsedTiles() / blocks;
  const int numResultTiles = result.getShape().getNumUsedTiles();
  const bool matrixEncrypted = matrix.isEncrypted();
  std::vector<std::vector<CTile>> babySteps(perBlock, std::vector<CTile>(numBabySteps, CTile(he)));
  for (int i = 0; i < blocks; ++i) {
    // The baby steps of every vector tile of block i, numbered in walking order.
    TensorIterator vit(vector.getShape().getExternalSizes(), true);
    vit.clamp(0, i);
    int k = 0;
    do {
      // The index k must follow the walk, because computeMatVecBabySteps looks a vector tile up by
      // its position within a single block, walked in the same order.
      diagFillBabySteps(vector.getTileByFlatIndex(vit.getPos()), rotateOffset, babySteps[k++]);
    } while (vit.next());
    TensorIterator mit(matrix.getShape().getExternalSizes(), true);
    // Dimension 0 stays at 0 in this walk; computeMatVecBabySteps adds the block and the diagonal
    // to the flat position.
    mit.clamp(0, 0);
    do {
      for (int g = 0; g < numBabySteps; ++g) {
        // Each giant step needs its own accumulator, because its sum is rotated as a whole before
        // it joins the result.
        CTileTensor tmp(he, result.getShape());
        computeMatVecBabySteps(g, i, mit, matrix, vector, babySteps, tmp);
        for (int t = 0; t < numResultTiles; ++t) {
          CTile& part = tmp.getTileByFlatIndexImpl(t);
          // A tile stays empty when this matrix position does not reach it, or when the giant step
          // has no diagonals: t1 = 5 gives G = 3, and giant step 2 would start at diagonal 6.
          if (part.isEmpty())
            continue;
          // Baby and giant rotation add up to the diagonal's index. With t1 = 8 and G = 3,
          // diagonal 7 is giant step 2 and baby step 1, so it is rotated by 1 and then by 6 units
          // of rotateOffset.
          diagRotateGiantStep(part, g * numBabySteps * rotateOffset, matrixEncrypted);
          diagMoveOrAdd(result.getTileByFlatIndexImpl(t), std::move(part));
        }
      }
    } while (mit.next());
  }
  finishMatVec(result);
}

void TTDiagUtils::computeMatVecBabySteps(int giantStep, int block, const TensorIterator& matrixIt,
                                         const TileTensor& matrix, const TileTensor& vector,
                                         const std::vector<std::vector<CTile>>& babySteps, CTileTensor& out) const
{
  for (int m = 0; m < numBabySteps; ++m) {
    const int h = giantStep * numBabySteps + m;
    if (h >= tilesInBlock)
      continue;
    std::unique_ptr<Tile> owned;
    // Neighbours along dimension 0 are adjacent in the flat numbering, so the offset is simply
    // added: with 8 tiles per block, block 1 and h = 7 lie 15 tiles after matrixIt's position.
    const Tile& matrixTile = fetchMatrixTile(matrix, matrixIt.getPos() + block * tilesInBlock + h, owned);
    // The output positions this matrix position reaches, and the vector tile of each.
    TensorIterator outIt(out.getShape().getExternalSizes(), true);
    std::vector<int> vectorSizes = vector.getShape().getExternalSizes();
    // babySteps covers a single block, so dimension 0 shrinks to 1, and the leading 1 lines vector
    // dimension k up with output dimension k + 1: external sizes [4, 3] become [1, 1, 3].
    vectorSizes[0] = 1;
    vectorSizes.insert(vectorSizes.begin(), 1);
    TensorIterator vecIt(vectorSizes, true);
    ProjectingTensorIteratorTarget follow(vecIt);
    outIt.setTarget(follow);
    // A dimension is pinned only where both sides have several tiles. Where the matrix has just
    // one, the walk visits every output tile along that dimension and reuses the same matrix tile.
    for (int x = 0; x < outIt.getNumDims(); ++x)
      if (matrixIt.getShape()[x] > 1 && outIt.getShape()[x] > 1)
        outIt.clamp(x, matrixIt.getIndices()[x]);
    do {
      // multiplyTileRaw changes its tile, and the baby step is needed again for other products, so
      // each product is made on a copy.
      CTile prod(babySteps[vecIt.getPos()][m]);
      prod.multiplyTileRaw(matrixTile);
      diagMoveOrAdd(out.getTileByFlatIndexImpl(outIt.getPos()), std::move(prod));
    } while (outIt.next());
  }
}

// Keeps a single set of G baby steps, refilled for every vector tile. A matrix tile that several
// vector tiles share is fetched again for each of them, which costs more when fetching means
// encoding.
void TTDiagUtils::computeMatrixVectorMultiplicationPerVectorTile(CTileTensor& result, const TileTensor& matrix,
                                                                 const CTileTensor& vector) const
{
  const HeContext& he = vector.getHeContext();
  const TTShape& vs = vector.getShape();
  const int rotateOffset = vs.getRotateOffsetOfDim(0);
  const int blocks = vs.getDim(0).getExternalSize();
  const bool matrixEncrypted = matrix.isEncrypted();
  std::vector<CTile> babySteps(numBabySteps, CTile(he));
  for (int i = 0; i < blocks; ++i) {
    TensorIterator vit(vs.getExternalSizes(), true);
    vit.clamp(0, i);
    do {
      diagFillBabySteps(vector.getTileByFlatIndex(vit.getPos()), rotateOffset, babySteps);
      // The result positions of this vector tile, and the matrix position of each.
      TensorIterator resIt(result.getShape().getExternalSizes(), true);
      TensorIterator mit(matrix.getShape().getExternalSizes(), true);
      ProjectingTensorIteratorTarget follow(mit);
      // mit moves along with resIt, so its position matches the current result tile; the block and
      // diagonal are added to that position below.
      resIt.setTarget(follow);
      // The loop starts at 1 because the vector's dimension 0 is summed away. Result dimension 1,
      // the columns, is never pinned, since every column tile needs this vector tile.
      for (int x = 1; x < vs.getNumDims(); ++x)
        if (vit.getShape()[x] > 1 && resIt.getShape()[x + 1] > 1)
          resIt.clamp(x + 1, vit.getIndices()[x]);
      do {
        for (int g = 0; g < numBabySteps; ++g) {
          CTile acc(he);
          for (int m = 0; m < numBabySteps; ++m) {
            const int h = g * numBabySteps + m;
            // h grows with m, so no later baby step of this giant step can be in range either.
            if (h >= tilesInBlock)
              break;
            std::unique_ptr<Tile> owned;
            const Tile& matrixTile = fetchMatrixTile(matrix, mit.getPos() + i * tilesInBlock + h, owned);
            CTile prod(babySteps[m]);
            prod.multiplyTileRaw(matrixTile);
            diagMoveOrAdd(acc, std::move(prod));
          }
          if (acc.isEmpty())
            continue;
          diagRotateGiantStep(acc, g * numBabySteps * rotateOffset, matrixEncrypted);
          diagMoveOrAdd(result.getTileByFlatIndexImpl(resIt.getPos()), std::move(acc));
        }
      } while (resIt.next());
    } while (vit.next());
  }
  finishMatVec(result);
}

void TTDiagUtils::finishMatVec(CTileTensor& result)
{
  // The tiles were written one by one, so the tensor is marked packed here, ahead of the
  // operations on it as a whole.
  result.internalSetPacked();
  result.relinearizeAndRescale();
  // Summing inside a tile takes rotations, so it must follow the relinearization. With tile sizes
  // 2 and 8, the 16 rows of a block reach each column as 2 partial sums of 8 products, which are
  // joined here.
  result.sumInTilesOverDim(0);
}

} // namespace orvane
