// Execution of a TTPermutator plan: rotations per group, masks per destination tile, one
// rescale per destination tile, then chain-index alignment and the deferred duplications.
#include "math/algorithms/TTPermutator.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/LevelCheck.h"
#include "hebase/PTile.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/tile/CTileTensor.h"

#include <mutex>
#include <utility>

namespace orvane {

void TTPermutator::getPermutation(CTileTensor& result, std::string_view operation) const
{
  TimerSection timer("TTPermutator::getPermutation");
  if (consumesChainIndex())
    LevelCheck::require(he, getSourceChainIndex(), 1, operation);
  const int numDestTiles = destShape.getNumUsedTiles();
  // The tiles are built here and given to result only when every step succeeded.
  std::vector<CTile> res(numDestTiles, CTile(he));
  std::vector<std::mutex> locks(numDestTiles);
  std::vector<int> unrescaledTiles(numDestTiles, 0);

  using PlanEntry = std::pair<const RotationDetails, std::map<int, std::vector<int>>>;
  std::vector<const PlanEntry*> groups;
  groups.reserve(rotationDetailsMap.size());
  for (const PlanEntry& entry : rotationDetailsMap)
    groups.push_back(&entry);
  const int numGroups = static_cast<int>(groups.size());

  // One rotation per group; its destination tiles mask their own copies (a nested region,
  // which gets threads of its own only when nested parallelism is on).
  if (numGroups > 1)
    MemoryUtils::requireRunThreads();
  parallelFor(numGroups,
              [&](int g) {
                const RotationDetails& rotation = groups[g]->first;
                CTile rotated(getSourceTile(rotation.srcTileIndex));
                if (rotation.rotation != 0)
                  rotated.rotate(rotation.rotation);
                std::vector<const std::pair<const int, std::vector<int>>*> destinations;
                destinations.reserve(groups[g]->second.size());
                for (const auto& destination : groups[g]->second)
                  destinations.push_back(&destination);
                const int numDestinations = static_cast<int>(destinations.size());
                if (numDestinations > 1)
                  MemoryUtils::requireRunThreads();
                parallelFor(numDestinations,
                            [&](int j) {
                              const int h = destinations[j]->first;
                              CTile piece(rotated);
                              const bool masked = applyMask(piece, destinations[j]->second);
                              std::lock_guard<std::mutex> lock(locks[h]);
                              addIntermediateValues(res[h], std::move(piece), unrescaledTiles[h] != 0, masked);
                              unrescaledTiles[h] = masked ? 1 : 0;
                            },
                            {.parallel = numDestinations > 1});
              },
              {.parallel = numGroups > 1});

  // Every destination tile: zeros when nothing reached it, one rescale when masked pieces did.
  if (numDestTiles > 1)
    MemoryUtils::requireRunThreads();
  parallelFor(numDestTiles,
              [&](int i) {
                always_assert(!(res.at(i).isEmpty() && unrescaledTiles.at(i) == 1));
                if (res.at(i).isEmpty())
                  res.at(i) = zeroTile;
                else if (unrescaledTiles.at(i) == 1)
                  res.at(i).rescale();
              },
              {.parallel = numDestTiles > 1});

  CTileTensor out(he, destShape);
  for (int i = 0; i < numDestTiles; ++i)
    out.getTileByFlatIndexImpl(i) = std::move(res[i]);
  out.internalSetPacked();
  out.alignChainIndexes();
  if (duplicateAfterPermutation) {
    // Only copy 0 of each duplicated dimension was filled; the others hold zeros.
    for (int i = 0; i < out.getShape().getNumDims(); ++i) {
      const TTDim& dim = out.getShape().getDim(i);
      if (dim.getNumDuplicated() == 1)
        continue;
      always_assert(dim.isFullyDuplicated());
      TTShape single(out.getShape());
      single.getDim(i).setNumDuplicated(1);
      out.internalChangeMetadata(single);
      out.duplicateOverDim(i);
    }
  }
  result = std::move(out);
}

// indexes.size() (size_t) is compared with the slot count (int) in an assertion kept in its
// documented form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
bool TTPermutator::applyMask(CTile& res, const std::vector<int>& indexes) const
{
  always_assert(!res.isEmpty());
  always_assert(indexes.size() > 0);
  always_assert(indexes.size() <= res.slotCount());
  const int slots = res.slotCount();
  if (static_cast<int>(indexes.size()) == slots && MathUtils::isEqual(factor, 1, 1e-10))
    return false;
  std::vector<double> mask(slots, 0.0);
  for (int i : indexes)
    mask[i] = factor;
  PTile plain(he);
  Encoder(he).encode(plain, mask, res.getChainIndex());
  res.multiplyPlainRaw(plain);
  return true;
}
#pragma GCC diagnostic pop

void TTPermutator::addIntermediateValues(CTile& res, CTile&& intermediate, bool isResUnrescaled,
                                         bool isIntermediateUnrescaled)
{
  if (res.isEmpty()) {
    always_assert(!isResUnrescaled);
    res = std::move(intermediate);
    return;
  }
  always_assert(isResUnrescaled);
  always_assert(isIntermediateUnrescaled);
  res.add(intermediate);
}

} // namespace orvane
