// Sums and products over the dimensions of CTileTensor: over the tiles of a dimension, inside
// the tiles by rotate-and-add, the balanced product tree, duplication, multiply-and-sum and the
// matrix product entry point.
#include "math/tile/CTileTensor.h"

#include "hebase/BitwiseEvaluator.h"
#include "hebase/HeContext.h"
#include "hebase/LevelCheck.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/MathUtils.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTDiagUtils.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

const std::vector<TTDimTilingMethod> ctReduceBothTilings = {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD};

// ctReduceTilesShape returns s with dimension dim reduced to the values of one tile (external
// size 1), the shape after a sum or product over its tiles.
TTShape ctReduceTilesShape(const TTShape& s, int dim)
{
  TTShape res(s);
  TTDim& d = res.getDim(dim);
  d.setOriginalSize(d.getMaxUsedValuesInTile(), false);
  return res;
}

// refusePlainOfAnotherContext refuses, by the call's name, a plaintext operand encoded under another
// context than the tensor's own, before any work.
void refusePlainOfAnotherContext(const HeContext& own, const PTileTensor& other, const char* call)
{
  if (&other.getHeContext() != &own)
    throw std::invalid_argument(std::string(call) +
                                ": other belongs to another context than this tensor: encode it with the same "
                                "HeContext object this tensor was encrypted with");
}

} // namespace

// ---- Sums ----

void CTileTensor::sumOverDim(int dim)
{
  TimerSection timer("CTileTensor::sumOverDim");
  validatePacked();
  shape.allowDimPacking(dim, ctReduceBothTilings, {}, "sumOverDim");
  // The in-tile sum is checked on the shape the tile sum leaves, before any tile changes.
  int size = 0;
  planInTileSum(ctReduceTilesShape(shape, dim), dim, size);
  sumTilesOverDim(dim);
  sumInTilesOverDim(dim);
}

void CTileTensor::sumTilesOverDim(int dim)
{
  TimerSection timer("CTileTensor::sumTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, ctReduceBothTilings, {COMPLEX_PACKED_DIM_FLAG, FULLY_DUPLICATED_DIM_FLAG},
                        "sumTilesOverDim");
  if (shape.getDim(dim).getExternalSize() == 1)
    return;
  const TTShape result = ctReduceTilesShape(shape, dim);
  const std::vector<std::vector<int>> groups = groupTilesOverDim(tiles.getExtents(), dim);
  TileArray<CTile> fresh;
  fresh.reset(result.getExternalSizes(), CTile(*he));
  detail::runTileLoop(fresh.size(), shouldParallelize(), [&](int r) {
    const std::vector<int>& group = groups[r];
    CTile sum(tiles[group[0]]);
    for (size_t k = 1; k < group.size(); ++k)
      sum.add(tiles[group[k]]);
    fresh[r] = std::move(sum);
  });
  tiles.swap(fresh);
  commitShape(result);
}

TTShape CTileTensor::planInTileSum(const TTShape& s, int dim, int& size)
{
  s.allowDimPacking(dim, ctReduceBothTilings, {}, "sumInTilesOverDim");
  const TTDim& d = s.getDim(dim);
  if (d.getExternalSize() > 1)
    s.reportError("Dimension has external size larger than one. Sum over tiles first.", dim);
  const bool first = s.isFirstNonDegenerateTileDim(dim);
  TTShape res(s);
  size = 0;
  if (d.getTileSize() == 1 || (d.getOriginalSize() == 1 && !first))
    return res;
  size = first ? -1 : d.getOriginalSize();
  // The first dimension of tile size above 1 wraps around inside the tile: every slot along it
  // ends with the whole sum. Otherwise index 0 holds the sum and the others partial sums.
  TTDim& nd = res.getDim(dim);
  nd.setOriginalSize(1, false);
  nd.setNumDuplicated(first ? nd.getTileSize() : 1);
  nd.setAreUnusedSlotsUnknown(!first);
  return res;
}

void CTileTensor::sumInTilesOverDim(int dim)
{
  TimerSection timer("CTileTensor::sumInTilesOverDim");
  validatePacked();
  int size = 0;
  const TTShape result = planInTileSum(shape, dim, size);
  if (size == 0)
    return;
  sumOrDuplicateOverDim(dim, size, false);
  commitShape(result);
}

int CTileTensor::sumOrDuplicateOverDim(int dim, int size, bool duplicate)
{
  const int stride = shape.getRotateOffsetOfDim(dim);
  const int n = size < 0 ? shape.getDim(dim).getTileSize() : static_cast<int>(MathUtils::roundUpToPowerOf2(size));
  if (n > 1)
    forEachTile([stride, n, duplicate](CTile& t) { t.innerSum(stride, stride * n, duplicate); });
  return n;
}

void CTileTensor::duplicateOverDim(int dim)
{
  TimerSection timer("CTileTensor::duplicateOverDim");
  validatePacked();
  shape.allowDimPacking(dim, ctReduceBothTilings, {FULLY_DUPLICATED_DIM_FLAG}, "duplicateOverDim");
  const TTDim& d = shape.getDim(dim);
  if (d.getOriginalSize() != 1)
    shape.reportError("Duplicate operator not allowed with original size larger than one", dim);
  if (d.getTileSize() == 1 || d.isFullyDuplicated())
    return;
  TTShape result(shape);
  result.getDim(dim).setAreUnusedSlotsUnknown(false);
  result.getDim(dim).setNumDuplicated(d.getTileSize());
  // The other indexes of dim start as known zeros, so each rotation reads only zeros there.
  sumOrDuplicateOverDim(dim, -1, true);
  commitShape(result);
}

// ---- Products ----

void CTileTensor::multiplyOverDim(int dim)
{
  TimerSection timer("CTileTensor::multiplyOverDim");
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getTileSize() != 1)
    throw std::runtime_error("CTileTensor.multiply_over_dim: dim to multiply over must be of width 1");
  multiplyTilesOverDim(dim);
}

void CTileTensor::multiplyTilesOverDim(int dim)
{
  TimerSection timer("CTileTensor::multiplyTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, ctReduceBothTilings, {FULLY_DUPLICATED_DIM_FLAG}, "multiplyTilesOverDim");
  shape.refuseComplexPacking("multiplyTilesOverDim");
  const TTDim& d = shape.getDim(dim);
  if (d.getExternalSize() == 1)
    return;
  // An unused slot of a partly used tile holds 0 and would zero the product where the result
  // declares a used slot.
  if (d.getNumUnusedSlots() > 0)
    shape.reportError("The dimension has unused slots, which would enter the product as zeros", dim);
  handleAutomaticBs();
  // m tiles take ceil(log2 m) levels; with automatic bootstrapping the products refresh inside.
  if (!he->getAutomaticBootstrapping())
    LevelCheck::require(*he, getChainIndex(), MathUtils::ceilLog2(d.getExternalSize()),
                        "CTileTensor.multiply_over_dim");
  const TTShape result = ctReduceTilesShape(shape, dim);
  const std::vector<std::vector<int>> groups = groupTilesOverDim(tiles.getExtents(), dim);
  TileArray<CTile> fresh;
  fresh.reset(result.getExternalSizes(), CTile(*he));
  const bool parallel = shouldParallelize();
  // The tree of each group: level 1 multiplies old tiles (0,1), (2,3), ... into working tiles, so
  // the old tiles stay intact until the commit; later levels multiply working tiles w[2tj] by
  // w[2tj + t]. m tiles take ceil(log2 m) levels.
  detail::runTileLoop(fresh.size(), parallel, [&](int r) {
    const std::vector<int>& group = groups[r];
    const int m = static_cast<int>(group.size());
    std::vector<CTile> work((m + 1) / 2, CTile(*he));
    detail::runTileLoop(static_cast<int>(work.size()), parallel, [&](int j) {
      work[j] = tiles[group[2 * j]];
      if (2 * j + 1 < m)
        work[j].multiply(tiles[group[2 * j + 1]]);
    });
    const int w = static_cast<int>(work.size());
    for (int t = 1; t < w; t *= 2)
      detail::runTileLoop((w + 2 * t - 1) / (2 * t), parallel, [&](int j) {
        if (2 * t * j + t < w)
          work[2 * t * j].multiply(work[2 * t * j + t]);
      });
    fresh[r] = std::move(work[0]);
  });
  tiles.swap(fresh);
  commitShape(result);
}

void CTileTensor::multiplyImaginaryUnit()
{
  TimerSection timer("CTileTensor::multiplyImaginaryUnit");
  validatePacked();
  forEachTile([](CTile& t) { t.multiplyImaginaryUnit(); });
}

// ---- Multiply and sum ----

void CTileTensor::multiplyAndSum(const CTileTensor& other, int dim) { multiplyAndSumOf(*this, other, dim); }

void CTileTensor::multiplyAndSumOf(const CTileTensor& source, const CTileTensor& other, int dim)
{
  TimerSection timer("CTileTensor::multiplyAndSum");
  TTShape adjusted;
  int size = 0;
  planInTileSum(source.planSumShape(other, MULTIPLICATIVE_ACTION_TYPE, dim, adjusted), dim, size);
  // Another source has no bootstrap due (getMultiplyAndSum), nor has other.
  const std::shared_ptr<CTileTensor> bootstrapped = &source == this ? handleAutomaticBs(other) : nullptr;
  const CTileTensor& operand = bootstrapped ? *bootstrapped : other;
  LevelCheck::require(*he, std::min(source.getChainIndex(), operand.getChainIndex()), 1,
                      "CTileTensor.multiply_and_sum");
  {
    TimerSection engine("CTileTensor::binaryOperation");
    TTShape result;
    TileArray<CTile> fresh =
        source.productSums(operand, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, {}, dim, result);
    tiles.swap(fresh);
    commitShape(result);
  }
  relinearize();
  rescale();
  sumInTilesOverDim(dim);
}

void CTileTensor::multiplyRawAndSumTiles(const TileTensor& other, const std::vector<int>& dims)
{
  TimerSection timer("CTileTensor::multiplyRawAndSumTiles");
  validatePacked();
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // The packings sumTilesOverDim refuses, on the shape the products would have.
  TTShape adjusted = shape;
  adjusted.applyCompatibilityAdjustments(other.getShape(), MULTIPLICATIVE_ACTION_TYPE);
  for (int d : dims)
    adjusted.allowDimPacking(d, ctReduceBothTilings, {COMPLEX_PACKED_DIM_FLAG, FULLY_DUPLICATED_DIM_FLAG},
                             "sumTilesOverDim");
  std::shared_ptr<CTileTensor> bootstrapped;
  if (const auto* encrypted = dynamic_cast<const CTileTensor*>(&other))
    bootstrapped = handleAutomaticBs(*encrypted);
  else
    handleAutomaticBs();
  binaryOperationAndSum(bootstrapped ? *bootstrapped : other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, {},
                        dims);
}

void CTileTensor::multiplyPlainAndSum(const PTileTensor& other, int dim)
{
  TimerSection timer("CTileTensor::multiplyPlainAndSum");
  refusePlainOfAnotherContext(*he, other, "CTileTensor.multiply_plain_and_sum");
  TTShape adjusted;
  int size = 0;
  planInTileSum(planSumShape(other, MULTIPLICATIVE_ACTION_TYPE, dim, adjusted), dim, size);
  handleAutomaticBs();
  LevelCheck::require(*he, getChainIndex(), 1, "CTileTensor.multiply_plain_and_sum");
  binaryOperationAndSum(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, {}, dim);
  rescale();
  sumInTilesOverDim(dim);
}

CTileTensor CTileTensor::getMatrixMultiplication(const TileTensor& other, int sumDim) const
{
  if (!other.getShape().isDiagonalized())
    return other.getMultiplyAndSum(*this, sumDim);
  if (sumDim != 0)
    other.getShape().reportError(
        "'other' has diagonalized shape: sumDim must be 0. Instead found " + std::to_string(sumDim), -1);
  const TTDiagUtils diag(other.getShape());
  CTileTensor res(getHeContext());
  diag.computeMatrixVectorMultiplication(res, other, *this);
  return res;
}

void CTileTensor::applyBitwiseMethod(const CTileTensor& other, const BitwiseEvaluator& evaluator,
                                     CTile (BitwiseEvaluator::*method)(const CTile&, const CTile&) const,
                                     ActionType actionType)
{
  TimerSection timer("CTileTensor::applyBitwiseMethod");
  const BitwiseEvaluator ev(evaluator);
  binaryOperation(other, actionType, nullptr, [ev, method](CTile& t, const Tile& u) {
    const CTile& c = dynamic_cast<const CTile&>(u);
    t = (ev.*method)(t, c);
  });
}

// ---- Returning and double-dispatch forms ----

CTileTensor CTileTensor::getMultiplyAndSum(const CTileTensor& other, int sumDim) const
{
  // The products are copies of this tensor's tiles: a copy of the whole tensor first would hold
  // every tile once more until they replace it. A bootstrap due changes the receiver, and a lazy
  // tensor keeps its tiles elsewhere: a copy takes those.
  if (lazyMode != NONE || shouldBootstrap() || other.shouldBootstrap()) {
    CTileTensor res(*this);
    res.multiplyAndSum(other, sumDim);
    return res;
  }
  CTileTensor res(*this, TileArray<CTile>());
  res.multiplyAndSumOf(*this, other, sumDim);
  return res;
}

void CTileTensor::multiplyAndSumTo(CTileTensor& other, int sumDim) const { other.multiplyAndSum(*this, sumDim); }

CTileTensor CTileTensor::getMultiplyPlainAndSum(const PTileTensor& other, int sumDim) const
{
  refusePlainOfAnotherContext(*he, other, "CTileTensor.get_multiply_plain_and_sum");
  CTileTensor res(*this);
  res.multiplyPlainAndSum(other, sumDim);
  return res;
}

CTileTensor CTileTensor::getSumOverDim(int dim) const
{
  CTileTensor res(*this);
  res.sumOverDim(dim);
  return res;
}

CTileTensor CTileTensor::getSumTilesOverDim(int dim) const
{
  CTileTensor res(*this);
  res.sumTilesOverDim(dim);
  return res;
}

CTileTensor CTileTensor::getSumInTilesOverDim(int dim) const
{
  CTileTensor res(*this);
  res.sumInTilesOverDim(dim);
  return res;
}

CTileTensor CTileTensor::getMultiplyImaginaryUnit() const
{
  CTileTensor res(*this);
  res.multiplyImaginaryUnit();
  return res;
}

CTileTensor CTileTensor::getDuplicateOverDim(int dim) const
{
  CTileTensor res(*this);
  res.duplicateOverDim(dim);
  return res;
}

} // namespace orvane
