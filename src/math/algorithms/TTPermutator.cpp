// Construction of TTPermutator: checks of the layouts and of the mapping, planning, and the
// bootstrap decision. Execution is in TTPermutator_execute.cpp.
#include "math/algorithms/TTPermutator.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTIterator.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// permutatorFirstTileContext returns the context of the first tile of a tile list.
const HeContext& permutatorFirstTileContext(const std::vector<std::shared_ptr<CTile>>& srcTiles)
{
  // The constructor calls this from its initializer list, because the reference member he must be
  // bound before the body can check the list. An empty list therefore ends here, in the
  // std::out_of_range of at().
  const std::shared_ptr<CTile>& first = srcTiles.at(0);
  if (!first)
    throw std::invalid_argument("TTPermutator: source tile 0 is null");
  return first->getHeContext();
}

// permutatorCordsText returns coordinates as "[a, b, c]".
std::string permutatorCordsText(const std::vector<int>& cords)
{
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < cords.size(); ++i)
    out << (i == 0 ? "" : ", ") << cords[i];
  out << "]";
  return out.str();
}

// permutatorRangeText returns " outside [0, n)".
std::string permutatorRangeText(int64_t n) { return " outside [0, " + std::to_string(n) + ")"; }

// permutatorDimOffsets returns, for every logical index of dimension d of shape (copy 0 of a
// duplicated one), its share of the slot's position: the tile index (dimension 0 fastest) and
// the index in tile (last dimension fastest) are the sums of these shares over the dimensions.
std::vector<FlatIndexDetails> permutatorDimOffsets(const TTShape& shape, int d)
{
  // Tiles passed for one step along d: the product of the external sizes of the dimensions before
  // it. With external sizes 2, 3, 4 the steps are 1, 2 and 6.
  int tileStep = 1;
  for (int i = 0; i < d; ++i)
    tileStep *= shape.getDim(i).getExternalSize();
  const int slotStep = shape.getRotateOffsetOfDim(d);
  const TTDim& dim = shape.getDim(d);
  const int tileSize = dim.getTileSize();
  const int externalSize = dim.getExternalSize();
  std::vector<FlatIndexDetails> res(dim.getOriginalSize());
  for (int l = 0; l < dim.getOriginalSize(); ++l) {
    // Interleaved: element l lies in tile l mod e at position l div e; else in tile l div t at l mod t.
    const int tile = dim.isInterleaved() ? l % externalSize : l / tileSize;
    // With 5 elements, tile size 2 and 3 tiles, element 3 goes to tile 1 at position 1 when not
    // interleaved, and to tile 0 at position 1 when interleaved.
    const int inTile = dim.isInterleaved() ? l / externalSize : l % tileSize;
    res[l] = FlatIndexDetails(tile * tileStep, inTile * slotStep);
  }
  return res;
}

} // namespace

// ---- Construction ----

TTPermutator::TTPermutator(const CTileTensor& src, const PositionMap& mapping, const TTShape& destShapeVal,
                           double factorVal)
    : he(src.getHeContext()), srcTensor(&src), destShape(destShapeVal),
      destOriginalSizes(destShapeVal.getOriginalSizes(true)), factor(factorVal), zeroTile(src.getHeContext())
{
  // The order of these calls matters: the position table must exist before the plan looks
  // destinations up in it, the bootstrap decision reads the finished plan, and the zero tile is
  // encrypted last, at the chain index the source has by then.
  src.validatePacked();
  validateShapes();
  validateDuplicatedDims(mapping);
  destFlatToDetails = mapFlatToDetails(destShape);
  updateRotationDetailsMap(mapping);
  bootstrapIfNeeded();
  initZeroes(getSourceChainIndex());
}

// The plan comes from per-dimension shares instead of a map, so destFlatToDetails stays empty in
// this form.
TTPermutator::TTPermutator(const CTileTensor& src, const TTShape& destShapeVal, double factorVal)
    : he(src.getHeContext()), srcTensor(&src), destShape(destShapeVal),
      destOriginalSizes(destShapeVal.getOriginalSizes(true)), factor(factorVal), zeroTile(src.getHeContext())
{
  src.validatePacked();
  validateShapes();
  // permutatorDimOffsets gives each dimension a share that depends on its own index alone and
  // takes no account of diagonalization, so such layouts must be refused before planning.
  if (src.getShape().isDiagonalized())
    src.getShape().reportError("The shapes of a TTPermutator relayout cannot be diagonalized", -1);
  if (destShape.isDiagonalized())
    destShape.reportError("The shapes of a TTPermutator relayout cannot be diagonalized", -1);
  // Duplications are left out of the comparison, so source and destination may differ in their
  // copies. Equality also keeps the planner in range: it walks the source sizes and uses the same
  // coordinates to index the destination shares.
  if (src.getShape().getOriginalSizes(false) != destShape.getOriginalSizes(false))
    throw std::invalid_argument("TTPermutator: a relayout needs equal original sizes");
  // Only copy 0 of a duplicated dimension is mapped, as by an identity position map.
  if (destShape.includesDuplicatedSlots()) {
    // Copies are filled after the permutation, and that step in getPermutation asserts that the
    // dimension is fully duplicated. A partial duplication has to be refused here.
    if (hasPartiallyDuplicatedDims())
      destShape.reportError("The destination shape of TTPermutator has partially duplicated dims. In such case, the "
                            "permutation must define mappings that create the duplications",
                            -1);
    duplicateAfterPermutation = true;
  }
  updateRotationDetailsMapForRelayout();
  bootstrapIfNeeded();
  initZeroes(getSourceChainIndex());
}

// duplicateAfterPermutation stays false in this form whatever destShape says, so a copy that no
// pair names is not filled from copy 0.
TTPermutator::TTPermutator(const CTileTensor& src, const SlotPermutation& permutation, const TTShape& destShapeVal,
                           double factorVal)
    : he(src.getHeContext()), srcTensor(&src), destShape(destShapeVal),
      destOriginalSizes(destShapeVal.getOriginalSizes(true)), factor(factorVal), zeroTile(src.getHeContext())
{
  src.validatePacked();
  validateShapes();
  // The planner takes tile and slot numbers from the pairs as they are, and execution uses them as
  // indexes into its arrays, so the range checks must come first.
  validateSlotPairs(permutation);
  updateRotationDetailsMap(permutation);
  bootstrapIfNeeded();
  initZeroes(getSourceChainIndex());
}

TTPermutator::TTPermutator(const std::vector<std::shared_ptr<CTile>>& srcTilesVal, const CordsToPositionMap& mapping,
                           const TTShape& destShapeVal, double factorVal)
    : he(permutatorFirstTileContext(srcTilesVal)), srcTiles(srcTilesVal), destShape(destShapeVal),
      destOriginalSizes(destShapeVal.getOriginalSizes(true)), factor(factorVal), zeroTile(he)
{
  // All tiles are checked before planning, since the plan keeps only tile indexes and the tiles
  // are next used in bootstrapping or execution. Contexts are compared by address: an equal but
  // separate context object is refused.
  for (size_t i = 0; i < srcTiles.size(); ++i) {
    const std::string which = "TTPermutator: source tile " + std::to_string(i);
    if (!srcTiles[i])
      throw std::invalid_argument(which + " is null");
    if (&srcTiles[i]->getHeContext() != &he)
      throw std::invalid_argument(which + " belongs to another context than source tile 0");
    if (srcTiles[i]->isEmpty())
      throw std::invalid_argument(which + " is empty");
  }
  validateShapes();
  // Source slots enter the plan straight from the map, with no table lookup that could catch a bad
  // index, so they are checked here.
  validateTileListEntries(mapping);
  validateDuplicatedDims(mapping);
  destFlatToDetails = mapFlatToDetails(destShape);
  updateRotationDetailsMap(mapping);
  bootstrapIfNeeded();
  initZeroes(getSourceChainIndex());
}

TTPermutator::~TTPermutator() = default;

// ---- Checks ----

void TTPermutator::validateShapes() const
{
  // A list of tiles carries no shape, so the source check applies only to the forms built on a
  // tensor.
  if (srcTensor != nullptr && srcTensor->getShape().getNumComplexPackedDims() > 0)
    srcTensor->getShape().reportError("The source TT of TTPermutator cannot be complex packed", -1);
  if (destShape.isIncomplete())
    destShape.reportError("The destination shape of TTPermutator cannot be incomplete", -1);
  // Rotations are computed modulo the slot count of the context, and masks address slots of the
  // same tiles; both need destination tiles of exactly that size.
  if (destShape.getNumSlotsInTile() != he.slotCount())
    destShape.reportError(
        "The destination shape of TTPermutator must have " + std::to_string(he.slotCount()) + " slots", -1);
  if (destShape.containsUnknownUnusedSlots())
    destShape.reportError("The destination shape of TTPermutator cannot contain unknown unused slots", -1);
  if (destShape.getNumComplexPackedDims() > 0)
    destShape.reportError("The destination shape of TTPermutator cannot be complex packed", -1);
}

void TTPermutator::validateSlotPairs(const SlotPermutation& permutation) const
{
  const int slots = he.slotCount();
  const int numSrcTiles = srcTensor->getNumUsedTiles();
  const int numDestTiles = destShape.getNumUsedTiles();
  // Throws in every case, so the checks below may rely on all earlier ones having passed.
  const auto refuse = [&](size_t i, const std::string& what) {
    std::ostringstream msg;
    msg << "TTPermutator: pair " << i << " (destination " << permutation[i].first << "; source "
        << permutation[i].second << "): " << what;
    throw std::invalid_argument(msg.str());
  };
  // Destination slots as (slot key, pair index), sorted to find a slot named twice.
  std::vector<std::pair<int64_t, size_t>> destSlots;
  destSlots.reserve(permutation.size());
  for (size_t i = 0; i < permutation.size(); ++i) {
    const auto& [dest, src] = permutation[i];
    if (src.tileIndex < 0 || src.tileIndex >= numSrcTiles)
      refuse(i, "source tile index" + permutatorRangeText(numSrcTiles));
    if (src.indexInTile < 0 || src.indexInTile >= slots)
      refuse(i, "source index in tile" + permutatorRangeText(slots));
    if (dest.tileIndex < 0 || dest.tileIndex >= numDestTiles)
      refuse(i, "destination tile index" + permutatorRangeText(numDestTiles));
    if (dest.indexInTile < 0 || dest.indexInTile >= slots)
      refuse(i, "destination index in tile" + permutatorRangeText(slots));
    // The key is unique per slot because the index was just checked to be below slots: with 8
    // slots, tile 2 index 3 gives 19. The 64-bit product keeps large tile numbers from overflowing
    // int.
    destSlots.emplace_back(static_cast<int64_t>(dest.tileIndex) * slots + dest.indexInTile, i);
  }
  // Pairs naming the same slot become neighbours, ordered by pair index, so one pass over adjacent
  // entries finds every repetition.
  std::sort(destSlots.begin(), destSlots.end());
  // Report the later pair of the first repetition in pair order.
  std::optional<std::pair<size_t, size_t>> repeated;
  // If pairs 0 and 3 name one slot and pairs 1 and 2 another, the later pairs are 3 and 2. The
  // smaller wins, so pair 2 is reported as already named by pair 1, whatever the slot keys are.
  for (size_t k = 1; k < destSlots.size(); ++k)
    if (destSlots[k].first == destSlots[k - 1].first && (!repeated || destSlots[k].second < repeated->second))
      repeated = std::make_pair(destSlots[k - 1].second, destSlots[k].second);
  if (repeated)
    refuse(repeated->second, "the destination slot is already named by pair " + std::to_string(repeated->first));
}

// Only the source side is checked here; destination coordinates are handled when they are turned
// into flat indexes during planning. An entry with both source fields out of range is reported for
// its tile index.
void TTPermutator::validateTileListEntries(const CordsToPositionMap& mapping) const
{
  const int slots = he.slotCount();
  const int numSrcTiles = static_cast<int>(srcTiles.size());
  for (const auto& [dest, src] : mapping) {
    std::string what;
    if (src.tileIndex < 0 || src.tileIndex >= numSrcTiles)
      what = "source tile index" + permutatorRangeText(numSrcTiles);
    else if (src.indexInTile < 0 || src.indexInTile >= slots)
      what = "source index in tile" + permutatorRangeText(slots);
    else
      continue;
    std::ostringstream msg;
    msg << "TTPermutator: the entry for destination " << permutatorCordsText(dest) << " (source " << src
        << "): " << what;
    throw std::invalid_argument(msg.str());
  }
}

bool TTPermutator::hasPartiallyDuplicatedDims() const
{
  for (int i = 0; i < destShape.getNumDims(); ++i) {
    const TTDim& dim = destShape.getDim(i);
    if (dim.getNumDuplicated() >= 2 && !dim.isFullyDuplicated())
      return true;
  }
  return false;
}

// Lets two source coordinates that address copies of one element compare equal. If dimension 1 of
// the source is duplicated, [2, 3] and [2, 0] both become [2, 0].
std::vector<int> TTPermutator::getOrigSrcElement(const std::vector<int>& cords) const
{
  std::vector<int> res(cords);
  const TTShape& srcShape = srcTensor->getShape();
  for (int i = 0; i < srcShape.getNumDims(); ++i)
    if (srcShape.getDim(i).getNumDuplicated() > 1)
      res.at(i) = 0;
  return res;
}

// An empty mapping, or a destination without duplicated dimensions, gives false.
template <class Mapping>
bool TTPermutator::mapsIntoDuplicates(const Mapping& mapping) const
{
  std::vector<int> duplicatedDims;
  for (int i = 0; i < destShape.getNumDims(); ++i)
    if (destShape.getDim(i).getNumDuplicated() > 1)
      duplicatedDims.push_back(i);
  for (const auto& entry : mapping)
    for (int d : duplicatedDims)
      if (entry.first.at(d) > 0)
        return true;
  return false;
}

// Chooses between two ways of filling duplicates. If no key goes above copy 0, the copies are left
// to execution; otherwise the mapping must supply them itself and its groups are checked for
// consistency.
template <class Mapping>
void TTPermutator::validateDuplicatedDims(const Mapping& mapping)
{
  if (!destShape.includesDuplicatedSlots())
    return;
  if (!mapsIntoDuplicates(mapping)) {
    if (hasPartiallyDuplicatedDims())
      destShape.reportError("The destination shape of TTPermutator has partially duplicated dims. In such case, the "
                            "permutation must define mappings that create the duplications",
                            -1);
    duplicateAfterPermutation = true;
    return;
  }
  // Every group of copies (the coordinates that differ only along dimension k, at copy 0 of
  // the other duplicated dimensions) must be mapped whole or not at all, from one element.
  const std::vector<int> groupSizes = destShape.getOriginalSizes(false);
  for (int k = 0; k < destShape.getNumDims(); ++k) {
    const int copies = destShape.getDim(k).getNumDuplicated();
    if (copies == 1)
      continue;
    // The sizes leave duplications out, so the iterator visits each group at copy 0, and the loop
    // over c below then sets coordinate k to each copy in turn.
    TensorIterator groups(groupSizes, true);
    do {
      std::vector<int> cords = groups.getIndices();
      bool anyMapped = false;
      bool anyUnmapped = false;
      bool different = false;
      // The type follows the mapping's values: source coordinates for a position map, a tile and
      // slot for a tile list. Coordinates are reduced to copy 0 of the source before comparison,
      // while slots are compared as they stand.
      std::optional<decltype(getOrigSrcElement(mapping.begin()->second))> reference;
      for (int c = 0; c < copies; ++c) {
        cords[k] = c;
        const auto found = mapping.find(cords);
        if (found == mapping.end()) {
          anyUnmapped = true;
          continue;
        }
        auto canonical = getOrigSrcElement(found->second);
        if (!reference)
          reference = std::move(canonical);
        else if (canonical != *reference)
          different = true;
        anyMapped = true;
      }
      // With 3 copies, keys for copies 0 and 2 but not 1 set both flags and are refused. A group
      // with no key at all passes, and its slots receive zero.
      if (anyMapped && anyUnmapped)
        destShape.reportError("The destination shape of TTPermutator has a duplicated dimension in which, for slots "
                              "that should contain the same value, the permutation defines mapping to one and not "
                              "to another",
                              k);
      if (different)
        destShape.reportError("The destination shape of TTPermutator has a duplicated dimension in which, for slots "
                              "that should contain the same value, the permutation defines mappings from two "
                              "different slots in the original tensor of the source",
                              k);
    } while (groups.next());
  }
}

// ---- Planning ----

std::vector<FlatIndexDetails> TTPermutator::mapFlatToDetails(const TTShape& shape)
{
  // Each copy of a duplicated dimension becomes an element of its own.
  TTShape copy(shape);
  // The enlarged sizes agree with getOriginalSizes(true), over which callers compute the flat
  // index. A dimension with 4 copies counts as 4 elements, each with its own entry in the result.
  for (int i = 0; i < copy.getNumDims(); ++i) {
    TTDim& dim = copy.getDim(i);
    const int copies = dim.getNumDuplicated();
    if (copies >= 2) {
      dim.setNumDuplicated(1);
      dim.setOriginalSize(copies, false);
    }
  }
  std::vector<FlatIndexDetails> res(copy.getNumOriginalSlots());
  TTIterator it(copy);
  do {
    // A tile may start with unused slots (an interleaved dimension with spare tiles).
    bool more = true;
    // nextUsedInTile continues from a used slot, so the first one has to be found slot by slot. A
    // tile without any used slot leaves more false and adds nothing.
    while (more && !it.isUsed())
      more = it.nextInTile();
    while (more) {
      // The table is filled in tile order but indexed by logical position, so the order of the
      // walk does not affect the result.
      res.at(it.getOriginalPos()) = FlatIndexDetails(it.getExternalPos(), it.getInternalPos());
      more = it.nextUsedInTile();
    }
  } while (it.nextTile());
  return res;
}

void TTPermutator::updateRotationDetailsMapForGivenSlot(int srcTile, int srcIndex, int destTile, int destIndex)
{
  // A left rotation by r brings slot (i + r) mod slots to slot i. With 8 slots, moving slot 1 to
  // slot 6 gives -5, which becomes 3, and (6 + 3) mod 8 is 1.
  int rotation = srcIndex - destIndex;
  if (rotation < 0)
    rotation += he.slotCount();
  // The two map lookups are repeated only when the group or destination tile changes. The kept
  // pointer stays valid while other groups are inserted, because std::map does not move its
  // elements.
  if (lastIndexes == nullptr || lastDestTile != destTile || lastGroup.srcTileIndex != srcTile ||
      lastGroup.rotation != rotation) {
    lastGroup = RotationDetails(srcTile, rotation);
    lastDestTile = destTile;
    lastIndexes = &rotationDetailsMap[lastGroup][destTile];
  }
  lastIndexes->push_back(destIndex);
}

void TTPermutator::finishPlan()
{
  // Removing repeats matters beyond tidiness: applyMask and consumesChainIndex compare the list
  // length with the slot count. In a 4-slot tile the list 0, 1, 1, 2 would pass for a full tile,
  // and the mask would be skipped. std::unique drops only neighbours, hence the sort first.
  for (auto& [rotation, destinations] : rotationDetailsMap)
    for (auto& [tile, indexes] : destinations) {
      if (!std::is_sorted(indexes.begin(), indexes.end()))
        std::sort(indexes.begin(), indexes.end());
      indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    }
  lastIndexes = nullptr;
}

void TTPermutator::updateRotationDetailsMap(const PositionMap& mapping)
{
  const TTShape& srcShape = srcTensor->getShape();
  const std::vector<FlatIndexDetails> srcFlatToDetails = mapFlatToDetails(srcShape);
  const std::vector<int> srcOriginalSizes = srcShape.getOriginalSizes(true);
  for (const auto& [dest, src] : mapping) {
    // Source coordinates count duplicates, so the move reads the very copy that the mapping names,
    // not copy 0.
    const FlatIndexDetails& from = srcFlatToDetails.at(PermutationUtils::cordsToFlat(srcOriginalSizes, src, true));
    const FlatIndexDetails& to = destFlatToDetails.at(PermutationUtils::cordsToFlat(destOriginalSizes, dest, true));
    updateRotationDetailsMapForGivenSlot(from.tileIndex, from.indexInTile, to.tileIndex, to.indexInTile);
  }
  finishPlan();
}

void TTPermutator::updateRotationDetailsMap(const CordsToPositionMap& mapping)
{
  for (const auto& [dest, from] : mapping) {
    const FlatIndexDetails& to = destFlatToDetails.at(PermutationUtils::cordsToFlat(destOriginalSizes, dest, true));
    updateRotationDetailsMapForGivenSlot(from.tileIndex, from.indexInTile, to.tileIndex, to.indexInTile);
  }
  finishPlan();
}

void TTPermutator::updateRotationDetailsMap(const SlotPermutation& permutation)
{
  for (const auto& [to, from] : permutation)
    updateRotationDetailsMapForGivenSlot(from.tileIndex, from.indexInTile, to.tileIndex, to.indexInTile);
  finishPlan();
}

// Adds up precomputed shares per dimension, which avoids both a position map and a table over all
// elements. The shares cover copy 0 only, so the source is read there and the destination is
// written there.
void TTPermutator::updateRotationDetailsMapForRelayout()
{
  const TTShape& srcShape = srcTensor->getShape();
  const int n = srcShape.getNumDims();
  std::vector<std::vector<FlatIndexDetails>> srcOffsets(n);
  std::vector<std::vector<FlatIndexDetails>> destOffsets(n);
  for (int d = 0; d < n; ++d) {
    srcOffsets[d] = permutatorDimOffsets(srcShape, d);
    destOffsets[d] = permutatorDimOffsets(destShape, d);
  }
  // Every element once, the last dimension fastest: the moves of a row of slots come in a run.
  std::vector<int> cords(n, 0);
  bool more = true;
  while (more) {
    int srcTile = 0;
    int srcIndex = 0;
    int destTile = 0;
    int destIndex = 0;
    // For a 4 by 4 tensor in 2 by 2 tiles, element [3, 2] gets tile shares 1 and 2 and slot shares
    // 2 and 0, so it lies in tile 3 at slot 2.
    for (int d = 0; d < n; ++d) {
      srcTile += srcOffsets[d][cords[d]].tileIndex;
      srcIndex += srcOffsets[d][cords[d]].indexInTile;
      destTile += destOffsets[d][cords[d]].tileIndex;
      destIndex += destOffsets[d][cords[d]].indexInTile;
    }
    updateRotationDetailsMapForGivenSlot(srcTile, srcIndex, destTile, destIndex);
    more = false;
    // Counts like an odometer. With sizes 2 and 3, [0, 2] resets its last coordinate and carries
    // to [1, 0]; from [1, 2] every coordinate resets, more stays false and the walk ends.
    for (int d = n - 1; d >= 0 && !more; --d) {
      if (++cords[d] < static_cast<int>(srcOffsets[d].size()))
        more = true;
      else
        cords[d] = 0;
    }
  }
  finishPlan();
}

bool TTPermutator::consumesChainIndex() const
{
  // This test and its tolerance must match those in applyMask. Otherwise the level check and the
  // bootstrap decision would be made for a plan other than the one executed.
  const bool unitFactor = MathUtils::isEqual(factor, 1, 1e-10);
  const size_t slots = static_cast<size_t>(he.slotCount());
  // One destination list shorter than the tile is enough to need a mask. An empty plan gives false
  // even for a factor other than 1, since its result consists of zero tiles only.
  for (const auto& [rotation, destinations] : rotationDetailsMap)
    for (const auto& [tile, indexes] : destinations)
      if (!unitFactor || indexes.size() != slots)
        return true;
  return false;
}

// ---- Source and zero tile ----

int TTPermutator::getSourceChainIndex() const
{
  return srcTensor != nullptr ? srcTensor->getChainIndex() : srcTiles.at(0)->getChainIndex();
}

const CTile& TTPermutator::getSourceTile(int i) const
{
  return srcTensor != nullptr ? srcTensor->getTileByFlatIndex(i) : *srcTiles.at(i);
}

void TTPermutator::bootstrapIfNeeded()
{
  // The plan must be complete here, because consumesChainIndex reads it. Only a source exactly at
  // the minimum index qualifies; at any other index it is used as it is.
  if (!he.getAutomaticBootstrapping() || getSourceChainIndex() != he.getMinChainIndexForBootstrapping() ||
      !consumesChainIndex())
    return;
  if (srcTensor != nullptr) {
    auto copy = std::make_shared<CTileTensor>(*srcTensor);
    copy->bootstrap();
    // bootstrappedSrc owns the copy for the lifetime of the permutator, while srcTensor is a plain
    // pointer that now refers to it. Moving the shared pointer leaves the tensor at the same
    // address.
    bootstrappedSrc = std::move(copy);
    srcTensor = bootstrappedSrc.get();
    return;
  }
  std::vector<std::shared_ptr<CTile>> copies;
  copies.reserve(srcTiles.size());
  // The list shares its tiles with the caller, so each one is copied before it is bootstrapped,
  // and only this permutator's list is exchanged.
  for (const std::shared_ptr<CTile>& tile : srcTiles) {
    auto copy = std::make_shared<CTile>(*tile);
    copy->bootstrap();
    copies.push_back(std::move(copy));
  }
  srcTiles.swap(copies);
}

// The zero tile stands in for destination tiles that no move reaches. Tiles that were masked end
// lower after their rescale, and getPermutation aligns the chain indexes of all tiles afterwards.
void TTPermutator::initZeroes(int chainIndex)
{
  Encoder(he).encodeEncrypt(zeroTile, std::vector<double>(he.slotCount(), 0.0), chainIndex);
}

} // namespace orvane
