/*
 * Multiplies and transposes encrypted matrices by turning each permutation of the entries into
 * rotations weighted by 0/1 masks. The constructor builds the masks as plain doubles; they are
 * encoded only when a ciphertext needs them, at that ciphertext's chain index. The tensor product
 * first runs sigma over the tiles of A and tau over those of B, then hands pairs of transformed
 * tiles to the single-tile product and sums the results per output block. Each cache belongs to
 * one chain index, so inputs that alternate between levels cause re-encoding. Results are built in
 * local objects and moved out last, so an output may be the same object as an input.
 */
#include "math/algorithms/MatrixEvaluator.h"

#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// matEvalMoveOrAdd moves value into target when target is empty, else adds it.
void matEvalMoveOrAdd(CTile& target, CTile&& value)
{
  // Accumulators start as CTile(he), which holds no ciphertext to add to, so the first term has to
  // become the sum itself.
  if (target.isEmpty())
    target = std::move(value);
  else
    target.add(value);
}

} // namespace

void MatrixEvaluator::Diagonal::debugPrint() const
{
  std::cout << "index=" << index << " : ";
  for (double v : values)
    std::cout << v << ",";
  std::cout << std::endl;
}

// ---- Construction and the diagonal lists ----

MatrixEvaluator::MatrixEvaluator(const HeContext& heVal, const std::vector<int>& tileShapeVal, bool withTranspose)
    : he(heVal)
{
  TimerSection timer("MatrixEvaluator::init");
  tileShape = tileShapeVal;
  always_assert(tileShape.size() == 3);
  always_assert(tileShape.at(0) == tileShape.at(1));
  n = tileShape.at(0);
  // Every transform of a 1 x 1 matrix has one diagonal: there is nothing to evaluate by steps.
  if (n < 2)
    throw std::invalid_argument("MatrixEvaluator needs n >= 2 (matrices of at least 2 x 2 elements per tile). "
                                "Given n=" +
                                std::to_string(n));
  // Each matrix element occupies batchTileSize neighbouring slots, so a rotation counted in
  // elements is multiplied by this before it reaches CTile::rotate.
  batchTileSize = tileShape.at(2);
  // A mask has one value per matrix element and none per batch position: the first dimension holds
  // the n * n values, the second has size 1 and spans the batch slots.
  diagShape.addDim(TTDim(n * n, n * n));
  diagShape.addDim(TTDim(1, batchTileSize, batchTileSize));
  // The builders read n, so they must run after it is set.
  phiPowerDiags = buildPhiPowerDiags();
  sigmaDiags = buildSigmaDiags();
  tauDiags = buildTauDiags();
  if (withTranspose)
    transposeDiags = buildTransposeDiags();
}

MatrixEvaluator::MatrixEvaluator(const HeContext& heVal, int nVal) : MatrixEvaluator(heVal, {nVal, nVal, 1}, true) {}

std::vector<std::vector<MatrixEvaluator::Diagonal>> MatrixEvaluator::buildPhiPowerDiags() const
{
  const int nn = n * n;
  // Entry 0 stays empty because phi^0 is the identity; asking linearTransformPhi for k = 0
  // therefore throws from at().
  std::vector<std::vector<Diagonal>> res(n);
  for (int k = 1; k < n; ++k) {
    Diagonal first{k, std::vector<double>(nn, 0)};
    Diagonal second{nn - n + k, std::vector<double>(nn, 0)};
    // phi^k shifts every row left by k with wrap-around. Columns below n - k read k slots ahead;
    // the last k columns read n - k slots back, written as nn - n + k to keep the index positive.
    // For n = 3, k = 1 the indexes are 1 and 7, with columns 0 and 1 in the first mask and column
    // 2 in the second.
    for (int l = 0; l < nn; ++l)
      (l % n < n - k ? first : second).values[l] = 1;
    res[k] = {first, second};
  }
  return res;
}

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildSigmaDiags() const
{
  const int nn = n * n;
  std::vector<Diagonal> res;
  // sigma shifts row i left by i, so a slot reads i ahead, or n - i back where the row wraps. That
  // gives 2n - 1 diagonals, in ascending order as linearTransformBsgs needs.
  for (int k = -(n - 1); k <= n - 1; ++k) {
    Diagonal d{k, std::vector<double>(nn, 0)};
    // A non-negative k covers the start of row k, a negative one the end of row n + k. For n = 3,
    // k = 1 marks slots 3 to 4, k = -2 marks slot 5 alone, and together they fill row 1.
    const int from = k >= 0 ? n * k : (n + k) * n - k;
    const int to = k >= 0 ? n * k + n - k - 1 : (n + k) * n + n - 1;
    for (int l = from; l <= to; ++l)
      d.values[l] = 1;
    res.push_back(std::move(d));
  }
  return res;
}

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildTauDiags() const
{
  const int nn = n * n;
  std::vector<Diagonal> res;
  // tau shifts column k up by k, which is a rotation by k whole rows. The wrap past the last row
  // is the cyclic wrap of the tile, so one diagonal per column is enough and no negative indexes
  // are needed.
  for (int k = 0; k < n; ++k) {
    Diagonal d{n * k, std::vector<double>(nn, 0)};
    for (int l = k; l < nn; l += n)
      d.values[l] = 1;
    res.push_back(std::move(d));
  }
  return res;
}

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildTransposeDiags() const
{
  const int nn = n * n;
  std::vector<Diagonal> res;
  // Entry (r, r + k) reads (r + k, r), which lies (n - 1) * k slots further on, so all entries
  // with the same k share one rotation. For n = 3, k = 1 the index is 2: slot 1 reads slot 3 and
  // slot 5 reads slot 7.
  for (int k = -(n - 1); k <= n - 1; ++k) {
    Diagonal d{(n - 1) * k, std::vector<double>(nn, 0)};
    for (int r = 0; r < n; ++r)
      if (r + k >= 0 && r + k < n)
        d.values[(n + 1) * r + k] = 1;
    res.push_back(std::move(d));
  }
  return res;
}

// ---- Products and transposes of tile tensors ----

void MatrixEvaluator::validateMatrices(const CTileTensor& a, const CTileTensor& b) const
{
  // Copies, because clearUnknowns changes the shape and the operands are const.
  TTShape shape1 = a.getShape();
  TTShape shape2 = b.getShape();
  shape1.clearUnknowns();
  shape2.clearUnknowns();
  always_assert(shape1.getTileSizes() == tileShape);
  always_assert(shape2.getTileSizes() == tileShape);
  always_assert(shape1.getDim(1) == shape2.getDim(0));
  always_assert(shape1.getNumDims() == 3);
  always_assert(shape2.getNumDims() == 3);
  // The batch tiles pair one to one, or the single tile of one operand serves every tile of the
  // other.
  const int batchA = shape1.getDim(2).getExternalSize();
  const int batchB = shape2.getDim(2).getExternalSize();
  if (batchA != batchB && batchA != 1 && batchB != 1)
    throw std::invalid_argument("The batch dimensions of A and B have different numbers of "
                                "tiles: " +
                                std::to_string(batchA) + " and " + std::to_string(batchB));
}

void MatrixEvaluator::mult(const CTileTensor& a, const CTileTensor& b, CTileTensor& result)
{
  TimerSection timer("MatrixEvaluator::mult");
  validateMatrices(a, b);
  const TTShape& sa = a.getShape();
  const TTShape& sb = b.getShape();
  const int e0 = sa.getDim(0).getExternalSize();
  const int e1 = sa.getDim(1).getExternalSize();
  const int f1 = sb.getDim(1).getExternalSize();
  const int batchA = sa.getDim(2).getExternalSize();
  const int batchB = sb.getDim(2).getExternalSize();
  const int batch = std::max(batchA, batchB);
  TTShape resShape;
  resShape.addDim(sa.getDim(0));
  resShape.addDim(sb.getDim(1));
  resShape.addDim(batchA > batchB ? sa.getDim(2) : sb.getDim(2));
  // The output blocks take their rows from A and their columns from B. Working in res rather than
  // result keeps a and b readable until the end.
  CTileTensor res(he, resShape);
  CTileTensor as(he, sa);
  CTileTensor bt(he, sb);
  {
    // Transforming every tile once up front avoids repeating the work for each pair. With 2 x 3
    // blocks times 3 x 4 blocks this makes 6 + 12 = 18 transforms, while the loops below form 24
    // tile products.
    TimerSection step1("MatrixEvaluator::mult-step 1");
    for (int p = 0; p < a.getNumUsedTiles(); ++p)
      linearTransformBsgs(a.getTileByFlatIndex(p), sigmaDiags, sigmaCacheChainIndex, sigmaPtileCache,
                          as.getTileByFlatIndexImpl(p));
    for (int p = 0; p < b.getNumUsedTiles(); ++p)
      linearTransformBsgs(b.getTileByFlatIndex(p), tauDiags, tauCacheChainIndex, tauPtileCache,
                          bt.getTileByFlatIndexImpl(p));
  }
  for (int c = 0; c < batch; ++c) {
    // A lone batch tile is reused for every c. Flat indexes run fastest along dimension 0, hence i
    // + e0 * (j + e1 * c).
    const int ca = batchA == 1 ? 0 : c;
    const int cb = batchB == 1 ? 0 : c;
    for (int i = 0; i < e0; ++i)
      for (int k = 0; k < f1; ++k) {
        CTile& target = res.getTileByFlatIndexImpl(i + e0 * (k + f1 * c));
        for (int j = 0; j < e1; ++j) {
          CTile term(he);
          mult(as.getTileByFlatIndex(i + e0 * (j + e1 * ca)), bt.getTileByFlatIndex(j + e1 * (k + f1 * cb)), term);
          matEvalMoveOrAdd(target, std::move(term));
        }
      }
  }
  // The tiles were filled directly through getTileByFlatIndexImpl, so the tensor has to be marked
  // as packed by hand.
  res.internalSetPacked();
  result = std::move(res);
}

void MatrixEvaluator::mult(const CTile& a, const CTile& b, CTile& out)
{
  TimerSection timer("MatrixEvaluator::multOneTile");
  CTile res(a);
  CTile lowered(a);
  // linearTransformPhi subtracts a masked product from this copy, so it must sit one chain index
  // below a. It is prepared once and shared by all k.
  lowered.setChainIndex(a.getChainIndex() - 1);
  TimerSection steps("MatrixEvaluator::mult-steps 2-3");
  // The k = 0 term needs no permutation, as phi^0 and psi^0 are both the identity.
  res.multiply(b);
  for (int k = 1; k < n; ++k) {
    CTile t(he);
    linearTransformPhi(a, lowered, k, t);
    CTile rotated(b);
    // psi^k moves the rows up by k, which is a rotation by k * n elements. It needs no mask
    // because the tile is exactly full and the top rows wrap to the bottom.
    rotated.rotate(k * n * batchTileSize);
    t.multiply(rotated);
    res.add(t);
  }
  out = std::move(res);
}

void MatrixEvaluator::transpose(const CTileTensor& in, CTileTensor& out)
{
  const TTShape& shape = in.getShape();
  always_assert(shape.getNumDims() == 3);
  TTShape resShape;
  resShape.addDim(shape.getDim(1));
  resShape.addDim(shape.getDim(0));
  resShape.addDim(shape.getDim(2));
  const int e0 = shape.getDim(0).getExternalSize();
  const int e1 = shape.getDim(1).getExternalSize();
  const int e2 = shape.getDim(2).getExternalSize();
  // Block (j, k) goes to position (k, j), and the tile transpose turns its contents. With e0 = 2
  // and e1 = 3, block (1, 0) at flat index 1 lands at 0 + 3 * 1 = 3.
  CTileTensor res(he, resShape);
  for (int c = 0; c < e2; ++c)
    for (int j = 0; j < e0; ++j)
      for (int k = 0; k < e1; ++k)
        transpose(in.getTileByFlatIndex(j + e0 * (k + e1 * c)), res.getTileByFlatIndexImpl(k + e1 * (j + e0 * c)));
  res.internalSetPacked();
  out = std::move(res);
}

void MatrixEvaluator::transpose(const CTile& in, CTile& out)
{
  TimerSection timer("MatrixEvaluator::transposeOneTile");
  always_assert(transposeDiags.size() != 0);
  linearTransformBsgs(in, transposeDiags, transposeCacheChainIndex, transposePtileCache, out);
}

// ---- Diagonal transforms ----

std::shared_ptr<PTile> MatrixEvaluator::encodeMask(const std::vector<double>& mask, int preRotation,
                                                   int chainIndex) const
{
  const int nn = n * n;
  DoubleTensor values({nn, 1});
  // The double modulo also brings a negative preRotation into [0, n * n). For n = 3, a mask on
  // slots 3 and 4 with preRotation 3 ends up on slots 6 and 7.
  for (int i = 0; i < nn; ++i)
    values.at(((i + preRotation) % nn + nn) % nn, 0) = mask[i];
  PTileTensor encoded(he);
  TTEncoder(he, NONE).encode(encoded, diagShape, values, chainIndex);
  return std::make_shared<PTile>(encoded.getTileByFlatIndex(0));
}

std::shared_ptr<PTile> MatrixEvaluator::rotateDiagonal(int index, int preRotation, const std::vector<Diagonal>& diags,
                                                       int chainIndex, int& cacheChainIndex, PTileCache& cache) const
{
  // The key is the diagonal index alone, without preRotation or the list it came from. A cache
  // must therefore serve a single list, always split into the same giant steps, or it would return
  // a mask meant for another rotation.
  if (cacheChainIndex != chainIndex) {
    cache.clear();
    cacheChainIndex = chainIndex;
  }
  const auto found = cache.find(index);
  if (found != cache.end())
    return found->second;
  for (const Diagonal& d : diags)
    if (d.index == index) {
      std::shared_ptr<PTile> p = encodeMask(d.values, preRotation, chainIndex);
      cache.emplace(index, p);
      return p;
    }
  throw std::out_of_range("No diagonal of index " + std::to_string(index));
}

void MatrixEvaluator::linearTransformBsgs(const CTile& in, const std::vector<Diagonal>& diags, int& cacheChainIndex,
                                          PTileCache& cache, CTile& out)
{
  // At least two diagonals are needed to measure the spacing; at(1) throws otherwise. The indexes
  // must also be multiples of that spacing, since lo and hi are quotients: sigma is spaced by 1,
  // tau by n and the transpose by n - 1.
  const int rangeScale = diags.at(1).index - diags.at(0).index;
  for (std::size_t i = 0; i + 1 < diags.size(); ++i)
    always_assert(diags[i + 1].index - diags[i].index == rangeScale);
  const int lo = diags.front().index / rangeScale;
  const int hi = diags.back().index / rangeScale;
  const int count = hi - lo + 1;
  // Splitting near the square root keeps the rotations few. For n = 16, sigma has 31 diagonals,
  // giving 6 baby and 6 giant steps instead of 31 separate rotations.
  const int numBaby = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
  const int numGiant = static_cast<int>(std::ceil(static_cast<float>(count) / static_cast<float>(numBaby)));
  const int nn = n * n;
  const int chainIndex = in.getChainIndex();
  // These rotations cover the first numBaby diagonals, starting at lo, and every giant step reuses
  // them. For sigma with n = 3 they are -2, -1 and 0.
  std::vector<CTile> baby(numBaby, in);
  for (int m = 0; m < numBaby; ++m)
    baby[m].rotate((lo + m) * rangeScale * batchTileSize);
  CTile res(he);
  for (int j = 0; j < numGiant; ++j) {
    CTile acc(he);
    for (int m = 0; m < numBaby; ++m) {
      // The last giant step may be short. With n = 3, sigma has lo = -2 and hi = 2, so j = 1
      // covers t = 1 and 2 and stops at 3.
      const int t = lo + j * numBaby + m;
      if (t > hi)
        break;
      // The later giant rotation moves the mask along with the data, so the mask is first rotated
      // right by the same amount and ends up back in place.
      const std::shared_ptr<PTile> p =
          rotateDiagonal(t * rangeScale, (j * numBaby * rangeScale) % nn, diags, chainIndex, cacheChainIndex, cache);
      CTile prod(baby[m]);
      prod.multiplyPlainRaw(*p);
      matEvalMoveOrAdd(acc, std::move(prod));
    }
    if (acc.isEmpty())
      continue;
    // One rescale per giant step, on the sum of its raw products, before it rotates.
    acc.rescale();
    acc.rotate(j * numBaby * rangeScale * batchTileSize);
    matEvalMoveOrAdd(res, std::move(acc));
  }
  out = std::move(res);
}

void MatrixEvaluator::linearTransform(const CTile& in, const std::vector<Diagonal>& diags, CTile& out) const
{
  CTile res(he);
  // One rotation and one fresh encoding per diagonal, with no cache. Unlike linearTransformBsgs,
  // this accepts a single diagonal or uneven spacing.
  for (const Diagonal& d : diags) {
    CTile prod(in);
    prod.rotate(d.index * batchTileSize);
    prod.multiplyPlain(*encodeMask(d.values, 0, in.getChainIndex()));
    matEvalMoveOrAdd(res, std::move(prod));
  }
  out = std::move(res);
}

void MatrixEvaluator::linearTransformPhi(const CTile& in, const CTile& lowered, int k, CTile& out)
{
  const Diagonal& first = phiPowerDiags.at(k).at(0);
  const int chainIndex = in.getChainIndex();
  if (phiCacheChainIndex != chainIndex) {
    phiPtileCache.clear();
    phiCacheChainIndex = chainIndex;
  }
  // Masks are grouped by k, and a new chain index drops them for all k at once.
  PTileCache& entries = phiPtileCache[k];
  auto found = entries.find(first.index);
  if (found == entries.end())
    found = entries.emplace(first.index, encodeMask(first.values, k, chainIndex)).first;
  // phi^k(in) = rot(in . m', k x) + rot(in . (1 - m'), (k - n) x), m' the first mask pre-rotated
  // right by k; the complement comes from the copy one chain index lower, so one product suffices.
  CTile t(in);
  // Keeps columns k to n - 1 of each row. For n = 3, k = 1 a row (a0, a1, a2) becomes (0, a1, a2),
  // and rotating by 1 gives (a1, a2, 0).
  t.multiplyPlain(*found->second);
  CTile a(t);
  a.rotate(k * batchTileSize);
  CTile res(lowered);
  // What remains is columns 0 to k - 1, here (a0, 0, 0). The rotation by k - n, made positive by
  // adding n * n, turns it into (0, 0, a0), and adding the other part yields (a1, a2, a0).
  res.sub(t);
  res.rotate((k + n * n - n) * batchTileSize);
  res.add(a);
  out = std::move(res);
}

} // namespace orvane
