// Maxima, minima and argmax indicators of ciphertext tiles and tile-tensor dimensions.
#include "math/functions/MinMaxEvaluator.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/TTTileMap.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileLoop.h"

#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// minMaxCheckReps refuses negative repetition counts of the sign.
void minMaxCheckReps(int gRep, int fRep)
{
  if (gRep < 0)
    throw std::invalid_argument("Invalid gRep");
  if (fRep < 0)
    throw std::invalid_argument("Invalid fRep");
}

// minMaxConstant returns an encryption of value in every slot at chainIndex.
CTile minMaxConstant(const HeContext& he, double value, int chainIndex)
{
  CTile res(he);
  Encoder(he).encodeEncrypt(res, std::vector<double>(he.slotCount(), value), chainIndex);
  return res;
}

// minMaxFlatIndex returns the flat index (dimension 0 fastest) of coordinates in extents.
int minMaxFlatIndex(const std::vector<int>& coords, const std::vector<int>& extents)
{
  // Starts at the last dimension so that dimension 0 ends up fastest: coordinates {1, 2} in
  // extents {2, 3} give 2, then 2 * 2 + 1 = 5.
  int p = 0;
  for (size_t i = extents.size(); i-- > 0;)
    p = p * extents[i] + coords[i];
  return p;
}

// minMaxProject returns, for every flat position of from, the flat position of to that agrees
// with it on every dimension where to's extent is above 1 (0 elsewhere).
std::vector<int> minMaxProject(const std::vector<int>& from, const std::vector<int>& to)
{
  // Splits each position into coordinates, dimension 0 first, and drops those that to collapses.
  // From {2, 3} to {2, 1}, position 5 has coordinates {1, 2}, which become {1, 0} and so position
  // 1. Where to is not 1, its extent must cover that of from, or the index would run into a
  // neighbouring row.
  int count = 1;
  for (int e : from)
    count *= e;
  std::vector<int> res(count);
  std::vector<int> coords(from.size());
  for (int p = 0; p < count; ++p) {
    int rest = p;
    for (size_t i = 0; i < from.size(); ++i) {
      coords[i] = to[i] == 1 ? 0 : rest % from[i];
      rest /= from[i];
    }
    res[p] = minMaxFlatIndex(coords, to);
  }
  return res;
}

// minMaxTiles returns copies of the tiles c stores, in flat order.
std::vector<CTile> minMaxTiles(const CTileTensor& c)
{
  // The vector gets its full size first, so each loop step writes its own element and the loop can
  // run in parallel.
  const int n = detail::storedTileCount(c);
  std::vector<CTile> res(n, CTile(c.getHeContext()));
  detail::runTileLoop(n, c.shouldParallelize(), [&](int i) { res[i] = c.getTileByFlatIndex(i); });
  return res;
}

} // namespace

// ------------------------------------------------------------------ Indicator

Indicator::Indicator(const HeContext& he) : he(&he), tile(he) {}

// An indicator is in exactly one of three states: the constant 1, the constant 0, or an encrypted
// tile. The constants let multiply and negate avoid ciphertext work. An assertion fails if no
// state or more than one is set.
void Indicator::validate() const
{
  const int numSetFlags = (one ? 1 : 0) + (zero ? 1 : 0) + (tile.isEmpty() ? 0 : 1);
  always_assert(numSetFlags == 1);
}

// Must follow any write made through getTile(), because a filled tile next to a set flag breaks
// the invariant that validate checks.
void Indicator::setTileValued()
{
  one = false;
  zero = false;
}

// Only the product of two tile-valued indicators costs a ciphertext multiplication. A factor of 1
// leaves the other operand as it is, and a factor of 0 absorbs it.
void Indicator::multiply(const Indicator& other)
{
  validate();
  other.validate();
  if (other.one || zero)
    return;
  if (other.zero) {
    zero = true;
    one = false;
    // The old tile is replaced by an empty one because validate counts a non-empty tile as a state
    // of its own, next to the zero flag.
    tile = CTile(*he);
    return;
  }
  if (one) {
    tile = other.tile;
    setTileValued();
    return;
  }
  tile.multiply(other.tile);
}

void Indicator::negate()
{
  validate();
  // Negation here is the complement 1 - t, so the two constants trade places, while a tile gets
  // its sign flipped and 1 added. A win indicator of the left operand thus becomes that of the
  // right one.
  if (one || zero) {
    std::swap(one, zero);
    return;
  }
  tile.negate();
  tile.addScalar(1);
}

void Indicator::multiplyNeg(const Indicator& other)
{
  // Works on a copy because the caller's indicator is still needed: the same tree entry serves
  // elements on both sides of its comparison.
  Indicator neg(other);
  neg.negate();
  multiply(neg);
}

// ------------------------------------------------------------------ pairwise

MinMaxEvaluator::MinMaxEvaluator(const HeContext& he, const FunctionEvaluator& fe, Verbosity verbosity)
    : he(he), fe(fe), verbosity(verbosity)
{}

// Has two results: it returns the approximate sign of a - b and leaves a - b itself in d. The
// callers multiply the two to get |a - b|, so d must still hold the plain difference when this
// returns.
CTile MinMaxEvaluator::signDifference(CTile& d, const CTile& a, const CTile& b, int gRep, int fRep,
                                      double maxAbsVal) const
{
  minMaxCheckReps(gRep, fRep);
  d = a;
  d.sub(b);
  return fe.sign(d, gRep, fRep, maxAbsVal, false);
}

void MinMaxEvaluator::max(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep, double maxAbsVal,
                          bool twiceRes) const
{
  const TimerSection timer("MinMaxEvaluator::max");
  CTile d(he);
  // Uses max = (a + b + |a - b|) / 2. For a = 0.75 and b = 0.25 the sign is 1, d becomes 0.5 and r
  // becomes 1.5, halved to 0.75. With twiceRes the halving is skipped and the caller receives 1.5,
  // which saves a scalar product.
  CTile s = signDifference(d, a, b, gRep, fRep, maxAbsVal);
  d.multiply(s); // |a - b|
  CTile r(a);
  r.add(b);
  r.add(d);
  if (!twiceRes)
    r.multiplyScalar(0.5);
  // Maps the sign from [-1, 1] to [0, 1]: 1 where a is larger, 0 where b is larger, and 0.5 where
  // the sign comes out as 0.
  s.multiplyScalar(0.5);
  s.addScalar(0.5);
  // a or b may be res or ind: assign only at the end.
  res = std::move(r);
  ind = std::move(s);
}

void MinMaxEvaluator::min(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep, double maxAbsVal,
                          bool twiceRes) const
{
  const TimerSection timer("MinMaxEvaluator::min(...const CTile& a, const CTile& b...)");
  CTile d(he);
  CTile s = signDifference(d, a, b, gRep, fRep, maxAbsVal);
  d.multiply(s);
  CTile r(a);
  r.add(b);
  // Subtracting |a - b| instead of adding it selects the smaller value: 0.2 and 0.6 give 0.8 - 0.4
  // = 0.4, halved to 0.2.
  r.sub(d);
  if (!twiceRes)
    r.multiplyScalar(0.5);
  // The sign is flipped first so that the indicator is 1 where a is the smaller operand; in both
  // min and max it therefore means that a was chosen.
  s.negate();
  s.multiplyScalar(0.5);
  s.addScalar(0.5);
  res = std::move(r);
  ind = std::move(s);
}

void MinMaxEvaluator::min(CTile& res, Indicator& ind, const CTile& a, const CTile& b, int gRep, int fRep,
                          double maxAbsVal, bool twiceRes) const
{
  // The tile is filled first and the flags are cleared afterwards, so the indicator is valid again
  // once both steps are done. If the comparison throws, the flags keep their old values.
  min(res, ind.getTile(), a, b, gRep, fRep, maxAbsVal, twiceRes);
  ind.setTileValued();
}

void MinMaxEvaluator::min(CTile& res, std::vector<CTile>& indicators, const std::vector<CTile>& cs, int gRep, int fRep,
                          double maxAbsVal) const
{
  const TimerSection timer("MinMaxEvaluator::min(...const vector<CTile>& cs...)");
  if (cs.empty())
    throw std::invalid_argument("The list of tiles is empty");
  minMaxCheckReps(gRep, fRep);
  const int l = static_cast<int>(cs.size());
  // A single tile wins without a comparison, so its indicator is an encrypted 1 at the chain index
  // of the result.
  if (l == 1) {
    res = cs[0];
    indicators.assign(1, minMaxConstant(he, 1.0, res.getChainIndex()));
    return;
  }
  // The tree is padded to a power of two. A round over m entries writes its indicators to
  // tree[m/2] up to tree[m - 1], so the rounds never overlap and one vector of n entries holds
  // them all, with position 0 unused. For three tiles n is 4: the first round compares 0 with 2
  // and carries 1 over, and the second compares 0 with 1.
  const int n = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(l)));
  std::vector<CTile> work(l, CTile(he));
  std::vector<Indicator> tree(n, Indicator(he));
  // Round over m entries: pairs (k, m/2 + k); the first round reads cs.
  for (int m = n; m > 1; m /= 2) {
    const int half = m / 2;
    const bool first = m == n;
    for (int k = 0; k < half; ++k) {
      const CTile& left = first ? cs[k] : work[k];
      if (half + k < l)
        min(work[k], tree[half + k], left, first ? cs[half + k] : work[half + k], gRep, fRep, maxAbsVal, false);
      else
        work[k] = left;
    }
  }
  // The indicator of element i: the product along its path, 1 - t where it was the right operand.
  std::vector<CTile> out(l, CTile(he));
  // Retraces the path of element i from the first round to the last. With four tiles, element 3 is
  // a right operand twice: p = 3 takes 1 - tree[3] and becomes 1, then takes 1 - tree[1]. The
  // round with m = 2 is the last, which is where the m <= 3 test stops.
  for (int i = 0; i < l; ++i) {
    Indicator acc(he);
    int p = i;
    for (int m = n;; m /= 2) {
      const int h = m / 2;
      if (p < h) {
        acc.multiply(tree[h + p]);
      } else {
        acc.multiplyNeg(tree[p]);
        p -= h;
      }
      if (m <= 3)
        break;
    }
    // A constant has no ciphertext, so it is encrypted here at the chain index of the minimum.
    // work[0] must therefore not be moved out before this loop has finished.
    if (acc.isOne() || acc.isZero())
      out[i] = minMaxConstant(he, acc.isOne() ? 1.0 : 0.0, work[0].getChainIndex());
    else
      out[i] = acc.getTile();
  }
  res = std::move(work[0]);
  indicators = std::move(out);
}

// ------------------------------------------------------------------ lists of tiles

void MinMaxEvaluator::maxOnListOfTiles(CTile& res, std::vector<CTile>& indicatorTiles,
                                       const std::vector<CTile>& srcTiles, const std::vector<int>& indices, int gRep,
                                       int fRep, double maxAbsVal) const
{
  // The indices select tiles in srcTiles, and the indicators go to the same positions of
  // indicatorTiles, which must already be large enough: at() throws for a position outside either
  // vector. Other positions are left alone, so several lists without common indices can share one
  // indicator vector.
  if (indices.empty())
    throw std::invalid_argument("The list of indices is empty");
  if (indices.size() == 1) {
    res = srcTiles.at(indices[0]);
    indicatorTiles.at(indices[0]) = minMaxConstant(he, 1.0, res.getChainIndex());
    return;
  }
  const int l = static_cast<int>(indices.size());
  const int n = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(l)));
  std::vector<CTile> work(l, CTile(he));
  std::vector<CTile> tree(n, CTile(he));
  // Rounds must run from n downwards, because each one after the first reads the maxima that the
  // round before it left in the front half of work.
  for (int m = n; m > 1; m /= 2)
    maxTreeRound(work, tree, srcTiles, indices, m, gRep, fRep, maxAbsVal);
  res = std::move(work[0]);
  computeMaxIndicators(indicatorTiles, indices, tree);
}

void MinMaxEvaluator::maxTreeRound(std::vector<CTile>& work, std::vector<CTile>& treeIndicators,
                                   const std::vector<CTile>& srcTiles, const std::vector<int>& indices, int n, int gRep,
                                   int fRep, double maxAbsVal) const
{
  if (n <= 1)
    return;
  const int half = n / 2;
  const int l = static_cast<int>(indices.size());
  for (int k = 0; k < half; ++k) {
    // work[k] is empty only in the first round, which reads the source tiles.
    const bool first = work[k].isEmpty();
    const CTile& left = first ? srcTiles.at(indices[k]) : work[k];
    // A position without a partner occurs only in the first round, since n / 2 is below l and the
    // later rounds stay within the first n / 2 entries. Its tile moves up unchanged and its
    // indicator stays empty.
    if (half + k < l) {
      const CTile& right = first ? srcTiles.at(indices[half + k]) : work[half + k];
      max(work[k], treeIndicators[half + k], left, right, gRep, fRep, maxAbsVal, false);
    } else {
      work[k] = left;
    }
  }
}

void MinMaxEvaluator::computeMaxIndicators(std::vector<CTile>& indicatorTiles, const std::vector<int>& indices,
                                           const std::vector<CTile>& treeIndicators) const
{
  const int l = static_cast<int>(indices.size());
  const int n = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(l)));
  if (l == 0 || n <= 1)
    return;
  for (int i = 0; i < l; ++i) {
    CTile& target = indicatorTiles.at(indices[i]);
    // Multiplies the win indicators met on the way up. The right branch finds a filled entry,
    // because p is below l in the first round and later rounds have no gaps; only a left operand
    // can meet an empty one. With three indices, element 1 meets the empty entry 3 and ends with
    // just 1 - treeIndicators[1].
    int p = i;
    for (int m = n;; m /= 2) {
      const int h = m / 2;
      CTile factor(he);
      if (p < h) {
        factor = treeIndicators[h + p];
      } else {
        factor = treeIndicators[p];
        factor.negate();
        factor.addScalar(1);
        p -= h;
      }
      // An unset position (a first-round element without partner) contributes no factor.
      if (!factor.isEmpty()) {
        // A target that already holds a tile is multiplied, not replaced, so callers that want
        // only this tournament's indicators must pass empty tiles.
        if (target.isEmpty())
          target = std::move(factor);
        else
          target.multiply(factor);
      }
      if (m < 4)
        break;
    }
  }
}

// ------------------------------------------------------------------ tensors

void MinMaxEvaluator::maxOverDim(CTileTensor& src, CTileTensor& indicators, int dim, int gRep, int fRep,
                                 double maxAbsVal) const
{
  // Reduces the dimension in two stages: first across tiles, slot by slot, then inside the single
  // tile left along dim. An element's indicator is the product of both stages, so it stays near 1
  // only if it won among the tiles and among the slots.
  const TimerSection timer("MinMaxEvaluator::maxOverDim");
  src.validatePacked();
  const TTShape& shape = src.getShape();
  if (dim >= shape.getNumDims())
    shape.reportError("Dimension " + std::to_string(dim) + " does not exist in this tile tensor", -1);
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getNumUnusedSlots() > 0)
    shape.reportError("MinMaxEvaluator::maxOverDim() does not support computing maximum over a dimension with unused "
                      "slots",
                      dim);
  // Copies of one value have that value as their maximum, so src stays untouched and only the
  // indicators are made. This exit comes before the checks of the repetition counts and of
  // maxAbsVal, which do not matter here.
  if (shape.getDim(dim).isFullyDuplicated()) {
    maxOverDuplicatedDim(src, indicators, dim);
    return;
  }
  minMaxCheckReps(gRep, fRep);
  if (gRep == 0 && fRep == 0)
    throw std::invalid_argument("FunctionEvaluator.sign_in_place: given gRep and fRep are invalid.");
  FunctionEvaluator::validatePositiveScale("MinMaxEvaluator::maxOverDim", "maxAbsVal", maxAbsVal);

  // Both stages work on local tensors, and the arguments are assigned at the end, so an exception
  // on the way leaves src and indicators as they were.
  CTileTensor work(src);
  CTileTensor ind(he);
  maxTilesOverDim(work, ind, dim, gRep, fRep, maxAbsVal);
  maxInTilesOverDim(work, ind, dim, gRep, fRep, maxAbsVal);
  // Unused slots of the other dimensions compare zeros with zeros: their indicators are not 0.
  TTShape indShape(ind.getShape());
  indShape.setAllUnusedSlotsUnknown();
  ind.internalChangeMetadata(indShape);
  if (!ind.getIsPacked())
    ind.internalSetPacked();
  src = std::move(work);
  indicators = std::move(ind);
}

void MinMaxEvaluator::maxOverDuplicatedDim(const CTileTensor& ctt, CTileTensor& indicators, int dim) const
{
  always_assert(ctt.getShape().getDim(dim).isFullyDuplicated());
  TTShape shape(ctt.getShape());
  shape.clearUnknowns();
  DoubleTensor ones;
  // Every element counts as a winner, so the tensor is all ones, encrypted at the chain index of
  // the input so that it has as many levels left as the input.
  ones.init(shape.getOriginalSizes(false), 1.0);
  CTileTensor res(he, shape);
  TTEncoder(he, NONE).encodeEncrypt(res, shape, ones, ctt.getChainIndex());
  indicators = std::move(res);
}

void MinMaxEvaluator::maxTilesOverDim(CTileTensor& src, CTileTensor& indicators, int dim, int gRep, int fRep,
                                      double maxAbsVal) const
{
  const TimerSection timer("MinMaxEvaluator::maxTilesOverDim");
  src.validatePacked();
  const TTShape& shape = src.getShape();
  shape.validateDimExists(dim);
  // With one tile along dim there is nothing to compare. The indicator tensor gets the shape but
  // no computed values, and maxInTilesOverDim treats its empty tiles as a factor of 1.
  if (shape.getDim(dim).getExternalSize() == 1) {
    indicators = CTileTensor(he, shape);
    return;
  }
  const std::vector<int> inExtents = src.getTilesExtents();
  TTShape outShape(shape);
  // One tile remains along dim, so its size becomes the tile size: 32 elements in tiles of 8 take
  // four tiles and leave a dimension of 8.
  outShape.getDim(dim).setOriginalSize(outShape.getDim(dim).getTileSize());
  std::vector<int> outExtents = inExtents;
  outExtents[dim] = 1;

  // Group the input tiles by output position, increasing along dim.
  const std::vector<int> target = minMaxProject(inExtents, outExtents);
  // One group exists for each output tile. With extents {2, 3} and dim 1 the targets are 0, 1, 0,
  // 1, 0, 1, which gives the groups {0, 2, 4} and {1, 3, 5}.
  std::vector<std::vector<int>> groups(detail::storedTileCount(src) / inExtents[dim]);
  for (int p = 0; p < static_cast<int>(target.size()); ++p)
    groups[target[p]].push_back(p);

  const std::vector<CTile> srcTiles = minMaxTiles(src);
  std::vector<CTile> outTiles(groups.size(), CTile(he));
  std::vector<CTile> indTiles(srcTiles.size(), CTile(he));
  // The groups can run in parallel although they share indTiles: each input position belongs to
  // one group, so no two steps write the same element.
  detail::runTileLoop(static_cast<int>(groups.size()), src.shouldParallelize(), [&](int o) {
    maxOnListOfTiles(outTiles[o], indTiles, srcTiles, groups[o], gRep, fRep, maxAbsVal);
  });
  // The indicators keep the full input shape, one tile for each input tile, and are built before
  // src is reassigned because shape was taken from src.
  CTileTensor ind = CTileTensor::internalCreateFromCTileVector(he, shape, indTiles);
  src = CTileTensor::internalCreateFromCTileVector(he, outShape, outTiles);
  indicators = std::move(ind);
}

void MinMaxEvaluator::maxInTilesOverDim(CTileTensor& src, CTileTensor& indicators, int dim, int gRep, int fRep,
                                        double maxAbsVal) const
{
  const TimerSection timer("MinMaxEvaluator::maxInTilesOverDim");
  src.validatePacked();
  const TTShape& shape = src.getShape();
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  if (d.getExternalSize() > 1)
    shape.reportError("Dimension has external size larger than one. Perform maximum over tiles "
                      "first.",
                      dim);
  // Neighbours along dim lie startRot slots apart. An offset of 4 and a tile size of 8 give an
  // endRot of 32, so the tournament rotates by 4, 8 and 16.
  const int startRot = shape.getRotateOffsetOfDim(dim);
  const int endRot = startRot * d.getTileSize();
  TTShape outShape(shape);
  // After the tournament every slot along dim holds the maximum, which the shape records as one
  // element duplicated over the whole tile size.
  outShape.getDim(dim).setOriginalSize(1);
  outShape.getDim(dim).setNumDuplicated(d.getTileSize());

  // Indicators not computed yet (no tile step) start as a grid of empty tiles of src's shape.
  std::optional<CTileTensor> fresh;
  if (detail::storedTileCount(indicators) == 0)
    fresh.emplace(he, shape);
  const CTileTensor& indIn = fresh ? *fresh : indicators;
  const TTShape indShape(indIn.getShape());

  std::vector<CTile> srcTiles = minMaxTiles(src);
  std::vector<CTile> w(srcTiles.size(), CTile(he));
  // Each source tile is replaced by its maximum, and w receives the matching in-tile indicator. It
  // stays empty for a tile size of 1, where no round runs.
  detail::runTileLoop(static_cast<int>(srcTiles.size()), src.shouldParallelize(),
                      [&](int i) { tournamentMax(srcTiles[i], w[i], startRot, endRot, gRep, fRep, maxAbsVal); });

  // Pair every indicator tile with the in-tile indicator of its tile; an empty tile stands for 1.
  const std::vector<int> pairOf = minMaxProject(indIn.getTilesExtents(), src.getTilesExtents());
  std::vector<CTile> indTiles(pairOf.size(), CTile(he));
  detail::runTileLoop(static_cast<int>(pairOf.size()), src.shouldParallelize(), [&](int p) {
    // Several indicator tiles can share one in-tile indicator, because the tile stage has merged
    // their source tiles into one. Multiplying keeps a slot only if its tile won at that slot and
    // the slot then won inside the merged tile.
    const CTile& inTile = w[pairOf[p]];
    const CTile& prev = indIn.getTileByFlatIndex(p);
    if (inTile.isEmpty()) {
      indTiles[p] = prev;
    } else if (prev.isEmpty()) {
      indTiles[p] = inTile;
    } else {
      indTiles[p] = prev;
      indTiles[p].multiply(inTile);
    }
  });
  CTileTensor ind = CTileTensor::internalCreateFromCTileVector(he, indShape, indTiles);
  src = CTileTensor::internalCreateFromCTileVector(he, outShape, srcTiles);
  indicators = std::move(ind);
}

// ------------------------------------------------------------------ in-tile argmax

void MinMaxEvaluator::tournamentMax(CTile& src, CTile& ind, int startRot, int endRot, int gRep, int fRep,
                                    double maxAbsVal) const
{
  // Powers of two make the doubling rotation land exactly on endRot and let each round pair
  // complete blocks of the previous one.
  always_assert(MathUtils::isPowerOf2(startRot));
  always_assert(MathUtils::isPowerOf2(endRot));
  const int slots = he.slotCount();
  const Encoder encoder(he);
  CTile cur(src);
  CTile acc(he);
  for (int r = startRot; r < endRot; r *= 2) {
    // The partner of slot i: i + r in the first half of each block of 2r slots, i - r in the
    // second half; every slot then holds its pair's maximum and its own win indicator.
    CTile up(cur);
    // Slots {1, 4, 2, 3} with r = 1 get the partners {4, 1, 3, 2}, which gives maxima {4, 4, 3, 3}
    // and wins {0, 1, 0, 1}. With r = 2 the wins are {1, 1, 0, 0}, and the product {0, 1, 0, 0}
    // marks the 4.
    up.rotate(r);
    CTile down(cur);
    down.rotate(-r);
    std::vector<double> firstHalf(slots);
    for (int i = 0; i < slots; ++i)
      firstHalf[i] = (i / r) % 2 == 0 ? 1.0 : 0.0;
    PTile mask(he);
    encoder.encode(mask, firstHalf, std::max(up.getChainIndex(), down.getChainIndex()));
    // Computes mask * (up - down) + down, which takes up where the mask is 1 and down elsewhere,
    // with one plaintext product instead of two.
    up.sub(down);
    up.multiplyPlain(mask);
    up.add(down);
    CTile c(he);
    max(cur, c, cur, up, gRep, fRep, maxAbsVal, false);
    if (acc.isEmpty())
      acc = std::move(c);
    else
      acc.multiply(c);
  }
  src = std::move(cur);
  ind = std::move(acc);
}

void MinMaxEvaluator::tournamentArgmax(CTile& src, int gRep, int fRep, double maxAbsVal) const
{
  FunctionEvaluator::validatePositiveScale("MinMaxEvaluator::tournamentArgmax", "maxAbsVal", maxAbsVal);
  CTile x(src);
  // Scaling once at the start lets every comparison run with a bound of 1. A bound that is already
  // 1 skips the scalar product.
  if (maxAbsVal != 1)
    x.multiplyScalar(1 / maxAbsVal);
  CTile ind(he);
  tournamentMax(x, ind, 1, he.slotCount(), gRep, fRep, 1.0);
  // With a single slot no round runs and the indicator stays empty; that slot is the maximum, so
  // the result is an encrypted 1.
  src = ind.isEmpty() ? minMaxConstant(he, 1.0, x.getChainIndex()) : std::move(ind);
}

void MinMaxEvaluator::approxArgmax(CTile& src, int iterations, int gRep, int fRep, double maxAbsVal) const
{
  const TimerSection timer("MinMaxEvaluator::approxArgmax");
  FunctionEvaluator::validatePositiveScale("MinMaxEvaluator::approxArgmax", "maxAbsVal", maxAbsVal);
  if (iterations < 0)
    throw std::invalid_argument("Iterations must be non-negative, while the given "
                                "value is " +
                                std::to_string(iterations));
  minMaxCheckReps(gRep, fRep);
  const int m = he.slotCount();
  CTile x(src);
  if (maxAbsVal != 1)
    x.multiplyScalar(1 / maxAbsVal);
  // The threshold is found by bisection and has to be encrypted, because every step depends on
  // encrypted comparisons. It starts at 0.5, the middle of the range from 0 to 1 in which the
  // scaled maximum is searched.
  CTile threshold(he);
  Encoder(he).encodeEncrypt(threshold, 0.5, -1);
  threshold.debugPrint("threshold", verbosity, std::cout);
  CTile tmp(x);
  for (int i = 0;; ++i) {
    // +1 in every slot when some slot lies above the threshold, -1 when none does.
    tmp.sub(threshold);
    tmp.debugPrint("tmp-threshold", verbosity, std::cout);
    fe.signInPlace(tmp, gRep, fRep, 1.0, false);
    tmp.debugPrint("sign(tmp-threshold)", verbosity, std::cout);
    // A slot above the threshold now holds 2 - 1/M and any other -1/M, so k slots above sum to 2k
    // - 1: -1 for none, at least 1 otherwise. Dividing by 2M - 1 brings this into [-1, 1] for the
    // second sign; with M = 4 and one slot above it is 1/7.
    tmp.addScalar(1 - 1.0 / m);
    tmp.debugPrint("tmp after offsetting range", verbosity, std::cout);
    tmp.innerSum(1, m, false);
    tmp.debugPrint("tmp inner sum", verbosity, std::cout);
    tmp.multiplyScalar(1.0 / (2 * m - 1));
    tmp.debugPrint("c0 * (1/(2M-1))", verbosity, std::cout);
    fe.signInPlace(tmp, gRep, fRep, 1.0, false);
    tmp.debugPrint("sign(tmp * (1/(2M-1)))", verbosity, std::cout);
    // The last pass stops before the regular step, because its sign drives the one-sided
    // correction after the loop. With no iterations this pass still runs once, against 0.5.
    if (i == iterations)
      break;
    // Steps halve from 0.25. For a maximum of 0.7 and two iterations the threshold goes from 0.5
    // to 0.75 and then to 0.625.
    tmp.multiplyScalar(std::pow(2.0, -(i + 2)));
    tmp.debugPrint("sign(tmp * (1/(2M-1))) * 0.5^{" + std::to_string(i) + "+2}", verbosity, std::cout);
    threshold.add(tmp);
    tmp = x;
    if (verbosity > 1)
      std::cout << std::endl;
  }
  // A last step down only when no slot lies above.
  tmp.addScalar(-1);
  // Turns +1 into no change and -1 into a step of -2^-(iterations + 1), which brings the threshold
  // back below a positive maximum. After two iterations that step is 0.125. Other slots that lie
  // within this distance of the maximum can end up above the threshold too.
  tmp.multiplyScalar(std::pow(2.0, -(iterations + 2)));
  tmp.debugPrint("(final tmp - 1) * 0.5^{" + std::to_string(iterations) + "+2}", verbosity, std::cout);
  threshold.add(tmp);
  threshold.debugPrint("threshold", verbosity, std::cout);
  x.sub(threshold);
  x.debugPrint("src-threshold", verbosity, std::cout);
  fe.signInPlace(x, gRep, fRep, 1.0, true);
  x.debugPrint("sign(src-threshold)", verbosity, std::cout);
  src = std::move(x);
}

void MinMaxEvaluator::argmax(CTile& src, int bitResolution, int iterations, double maxVal) const
{
  const TimerSection timer("MinMaxEvaluator::argmax");
  FunctionEvaluator::validatePositiveScale("MinMaxEvaluator::argmax", "maxVal", maxVal);
  const int m = he.slotCount();
  if (verbosity > 1)
    std::cout << "Starting MinMaxEvaluator::argmax" << std::endl;
  CTile x(src);
  x.debugPrint("src at start", verbosity, std::cout);
  // Every slot in [0.5/M, 1.5/M], the sum of all slots in [0.5, 1.5].
  x.multiplyScalar(1.0 / (m * maxVal));
  // For inputs in [0, maxVal] the shift keeps every slot positive, so the sums that are inverted
  // later cannot be 0.
  x.addScalar(0.5 / m);
  // The sum is taken in place, so it needs its own copy; x must keep the separate slots for the
  // product with the inverse.
  CTile inv(x);
  for (int i = 0; i < iterations; ++i) {
    const std::string n = std::to_string(i);
    x.debugPrint("src at start of iteration #" + n, verbosity, std::cout);
    inv.innerSum(1, m, false);
    inv.debugPrint("inv after inner sum iteration #" + n, verbosity, std::cout);
    fe.inversePositiveWithoutScaling(inv, bitResolution);
    inv.debugPrint("inv after inverse iteration #" + n, verbosity, std::cout);
    // Dividing by the sum makes the slots add up to about 1, and squaring then widens their
    // ratios. Slots {0.5, 0.25} become {2/3, 1/3} and {4/9, 1/9}, and the next division gives
    // {0.8, 0.2}: a ratio of 2 has grown to 4 and will be 16 after the next square.
    x.multiply(inv);
    x.debugPrint("src end of iteration #" + n, verbosity, std::cout);
    if (verbosity > 0)
      std::cout << std::endl;
    x.square();
    // The next sum runs over the squares, which lies between about 1/M and 1. The last iteration
    // ends with squares too, so the result is not divided by its sum again.
    inv = x;
  }
  x.debugPrint("result", verbosity, std::cout);
  src = std::move(x);
}

} // namespace orvane
