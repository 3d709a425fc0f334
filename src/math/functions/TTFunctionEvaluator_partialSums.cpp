// Partial-sum indicators of encrypted 0/1 vectors, their vertical form and the Lagrange basis.
#include "math/functions/TTFunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/MathUtils.h"
#include "math/functions/TTTileMap.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileLoop.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// ttPsCheckTileSizes refuses a vector whose dimension 0 does not span a whole tile or whose
// dimension 1 holds more than one element.
void ttPsCheckTileSizes(const TTShape& shape, int slotCount)
{
  const int t0 = shape.getDim(0).getTileSize();
  if (t0 != slotCount)
    throw std::invalid_argument("Dimension 0 of src must have the slot count (" + std::to_string(slotCount) +
                                ") as its tile size, while it has " + std::to_string(t0));
  const int o1 = shape.getDim(1).getOriginalSize();
  if (o1 != 1)
    throw std::invalid_argument("Dimension 1 of src must have original size 1, while it has " + std::to_string(o1));
}

// ttPsValidateSource checks the source of layer zero and layer one.
void ttPsValidateSource(const CTileTensor& src)
{
  src.validatePacked();
  const TTShape& shape = src.getShape();
  if (shape.getNumDims() != 2)
    throw std::runtime_error("Src must be of 2 dimension");
  if (!shape.getDim(0).isInterleaved())
    throw std::runtime_error("Src must be interleaved.");
  if (shape.getDim(0).getOriginalSize() < 2)
    throw std::runtime_error("Src must contain at least 2 entries");
  ttPsCheckTileSizes(shape, src.getHeContext().slotCount());
}

// ttPsLayerShape returns the layer layout of src: its dimension 0 (unused slots unknown, since
// the layers put 1 - 0 there) and one tile per value 0 .. n - 1.
TTShape ttPsLayerShape(const TTShape& srcShape)
{
  TTDim d0 = srcShape.getDim(0);
  d0.setUnusedSlotsUnknown();
  const int n = d0.getOriginalSize();
  TTShape res;
  res.addDim(d0);
  res.addDim(TTDim(n, 1));
  return res;
}

// ttPsParallel tells whether the tiles of t may be processed in a parallel loop (not on the GPU).
bool ttPsParallel(const CTileTensor& t) { return t.getTileByFlatIndex(0).getCurrentDevice().first != DEVICE_GPU; }

// ttPsConstant returns an encryption of value in every slot at chainIndex.
CTile ttPsConstant(const HeContext& he, int value, int chainIndex)
{
  CTile res(he);
  Encoder(he).encodeEncrypt(res, std::vector<int>(he.slotCount(), value), chainIndex);
  return res;
}

// ttPsCheckLayer refuses a tensor that is not a layer of an interleaved vector of n >= 2 elements.
void ttPsCheckLayer(const CTileTensor& layer, const char* name)
{
  layer.validatePacked();
  const TTShape& s = layer.getShape();
  const std::string who = std::string("") + name;
  if (s.getNumDims() != 2 || s.getDim(1).getTileSize() != 1 ||
      s.getDim(1).getOriginalSize() != s.getDim(0).getOriginalSize())
    throw std::invalid_argument(who + " is not a layer of partial-sum indicators (expected [n, n/1])");
  if (!s.getDim(0).isInterleaved())
    throw std::runtime_error("Src must be interleaved.");
  if (s.getDim(0).getTileSize() != layer.getHeContext().slotCount())
    throw std::invalid_argument(who + ": dimension 0 must have the slot count as its tile size");
}

} // namespace

void TTFunctionEvaluator::partialSumsIndicatorsGetLayerZero(CTileTensor& res, const CTileTensor& src) const
{
  ttPsValidateSource(src);
  const TTShape shape = ttPsLayerShape(src.getShape());
  const int e = shape.getDim(0).getExternalSize();
  const int n = shape.getDim(1).getOriginalSize();
  const CTile zero = ttPsConstant(he, 0, -1);
  const CTile one = ttPsConstant(he, 1, -1);
  // Every window of length 0 sums to 0: tile (a, 0) is 1 for every a, the rest 0.
  std::vector<CTile> tiles(static_cast<size_t>(e) * n, CTile(he));
  detail::runTileLoop(e * n, ttPsParallel(src), [&](int p) { tiles[p] = p < e ? one : zero; });
  res = CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

void TTFunctionEvaluator::partialSumsIndicatorsGetLayerOne(CTileTensor& res, const CTileTensor& src) const
{
  ttPsValidateSource(src);
  const TTShape shape = ttPsLayerShape(src.getShape());
  const int e = shape.getDim(0).getExternalSize();
  const int n = shape.getDim(1).getOriginalSize();
  const CTile zero = ttPsConstant(he, 0, src.getChainIndex());
  // Tile (a, 1) = x, tile (a, 0) = 1 - x, the rest 0.
  std::vector<CTile> tiles(static_cast<size_t>(e) * n, CTile(he));
  detail::runTileLoop(e * n, ttPsParallel(src), [&](int p) {
    const int a = p % e;
    const int v = p / e;
    if (v >= 2) {
      tiles[p] = zero;
      return;
    }
    tiles[p] = src.getTileByFlatIndex(a);
    if (v == 0) {
      tiles[p].addScalar(-1);
      tiles[p].multiplyScalar(-1);
    }
  });
  res = CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

void TTFunctionEvaluator::partialSumsIndicatorsGetLayer(CTileTensor& res, const CTileTensor& layerOne,
                                                        const CTileTensor& prevLayer, int k) const
{
  ttPsCheckLayer(layerOne, "layerOne");
  ttPsCheckLayer(prevLayer, "prevLayer");
  if (layerOne.getShape() != prevLayer.getShape())
    throw std::invalid_argument(
        "The first layer and the previous layer of the partial sums have different shapes: give layers of "
        "one shape");
  const TTShape& shape = layerOne.getShape();
  const int n = shape.getDim(0).getOriginalSize();
  if (k < 1 || k > n - 1)
    throw std::invalid_argument("K must lie in [1, " + std::to_string(n - 1) + "], while the given k is " +
                                std::to_string(k));
  // The number of tiles along dimension 0: an interleaved external size may exceed ceil(n / slots).
  const int e = shape.getDim(0).getExternalSize();

  // Tile (a, v) = x_(i+k-1) P(v - 1) + (1 - x_(i+k-1)) P(v) for v <= k; element i + k - 1 of the
  // elements i of tile a lies in tile t, r slots further.
  std::vector<CTile> tiles(static_cast<size_t>(e) * n, CTile(he));
  const int count = e * (k + 1);
  detail::runTileLoop(count, ttPsParallel(layerOne), [&](int p) {
    const int a = p % e;
    const int v = p / e;
    const int q = a + k - 1;
    const int t = q % e;
    const int r = q / e;
    CTile& out = tiles[a + e * v];
    if (v > 0) {
      out = layerOne.getTileByFlatIndex(t + e);
      out.rotate(r);
      out.multiply(prevLayer.getTileByFlatIndex(a + e * (v - 1)));
    }
    if (v < k) {
      CTile s0(layerOne.getTileByFlatIndex(t));
      s0.rotate(r);
      s0.multiply(prevLayer.getTileByFlatIndex(a + e * v));
      if (v > 0)
        out.add(s0);
      else
        out = std::move(s0);
    }
  });
  // Values above k are encryptions of 0, at the chain index of the computed tiles.
  const CTile zero = ttPsConstant(he, 0, tiles[0].getChainIndex());
  for (size_t p = count; p < tiles.size(); ++p)
    tiles[p] = zero;
  res = CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

void TTFunctionEvaluator::reshapeVectorHorizontalToVertical(CTileTensor& res, const CTileTensor& src) const
{
  const TimerSection timer("TTFunctionEvaluator::reshapeVectorHorizontalToVertical");
  src.validatePacked();
  const TTShape& srcShape = src.getShape();
  if (srcShape.getNumDims() != 2)
    throw std::runtime_error("Src must be of 2 dimension");
  const int slots = he.slotCount();
  ttPsCheckTileSizes(srcShape, slots);
  const TTDim& d0 = srcShape.getDim(0);
  const bool interleaved = d0.isInterleaved();
  const int n = d0.getOriginalSize();
  const int e = d0.getExternalSize();

  TTDim v0(1, slots);
  v0.setInterleaved(interleaved, 1);
  v0.setUnusedSlotsUnknown();
  TTShape shape;
  shape.addDim(v0);
  shape.addDim(TTDim(n, 1));
  // Element j moves to slot 0 of tile j.
  std::vector<CTile> tiles(static_cast<size_t>(n), CTile(he));
  detail::runTileLoop(n, ttPsParallel(src), [&](int j) {
    if (interleaved) {
      tiles[j] = src.getTileByFlatIndex(j % e);
      tiles[j].rotate(j / e);
    } else {
      tiles[j] = src.getTileByFlatIndex(j / slots);
      tiles[j].rotate(j % slots);
    }
  });
  res = CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

void TTFunctionEvaluator::computeLagrangeBasis(CTileTensor& res, const CTileTensor& x,
                                               const std::vector<double>& points, int j) const
{
  x.validatePacked();
  const int numPoints = static_cast<int>(points.size());
  if (numPoints < 2 || !MathUtils::isPowerOf2(static_cast<uint64_t>(numPoints - 1)))
    throw std::runtime_error("we don't support non powers of 2 right now");
  if (j < 0 || j >= numPoints)
    throw std::invalid_argument("J must lie in [0, " + std::to_string(numPoints - 1) + "], while the given j is " +
                                std::to_string(j));
  if (std::set<double>(points.begin(), points.end()).size() != points.size())
    throw std::invalid_argument("The interpolation points must be distinct");

  // The factors x - p_i for i != j, folded pairwise: log2 N levels.
  std::vector<CTileTensor> factors;
  std::vector<double> denominators;
  factors.reserve(numPoints - 1);
  for (int i = 0; i < numPoints; ++i) {
    if (i == j)
      continue;
    factors.push_back(x.getAddScalar(-points[i]));
    denominators.push_back(points[j] - points[i]);
  }
  for (int m = numPoints - 1; m >= 2; m /= 2) {
    for (int t = 0; t < m / 2; ++t) {
      factors[t].multiply(factors[m - 1 - t]);
      denominators[t] *= denominators[m - 1 - t];
    }
  }
  CTileTensor out(std::move(factors[0]));
  out.multiplyScalar(1 / denominators[0]);
  res = std::move(out);
}

} // namespace orvane
