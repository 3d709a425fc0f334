// The client party's compaction: its samples in the intersection move to the first rows of an
// encrypted copy of its data, in ascending UID order, by the partial-sum indicators of the final
// indicator vector taken in that order.
#include "ai/psi_federated_learning/RtsPsiManager.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/TimerSection.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileLoop.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

std::vector<int> RtsPsiManager::uidOrder() const
{
  std::vector<int> order(uids.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return uids[a] < uids[b]; });
  return order;
}

CTileTensor RtsPsiManager::reorderIndicators(const CTileTensor& v, const std::vector<int>& order) const
{
  // Entry i of an interleaved vector lies in tile i % e, slot i / e. Entries that move from one
  // tile to another by one rotation share a mask: (destination tile, source tile, rotation) ->
  // source slots. rotate(r) moves slot s + r to slot s.
  const TTShape& shape = v.getShape();
  const int slots = flHe.slotCount();
  const int e = shape.getDim(0).getExternalSize();
  std::vector<std::map<std::pair<int, int>, std::vector<int>>> moves(e);
  for (int k = 0; k < static_cast<int>(order.size()); ++k) {
    const int src = order[k];
    const int rotation = ((src / e - k / e) % slots + slots) % slots;
    moves[k % e][{src % e, rotation}].push_back(src / e);
  }
  const Encoder encoder(flHe);
  std::vector<CTile> tiles(e, CTile(flHe));
  detail::runTileLoop(e, e > 1, [&](int dest) {
    // A destination tile without entries becomes zeros at the same chain index as the others.
    if (moves[dest].empty())
      moves[dest][{0, 0}];
    bool first = true;
    for (const auto& [from, srcSlots] : moves[dest]) {
      std::vector<double> mask(slots, 0.0);
      for (int s : srcSlots)
        mask[s] = 1.0;
      PTile plain(flHe);
      encoder.encode(plain, mask, v.getChainIndex());
      CTile t = v.getTileByFlatIndex(from.first);
      t.multiplyPlain(plain);
      if (from.second != 0)
        t.rotate(from.second);
      if (first)
        tiles[dest] = std::move(t);
      else
        tiles[dest].add(t);
      first = false;
    }
  });
  return CTileTensor::internalCreateFromCTileVector(flHe, shape, tiles);
}

int RtsPsiManager::compactionLevels(bool inOrder) const
{
  // Layer i of the partial sums is i levels deep (layer 0 and layer 1 one), its slice times the
  // indicator one more, times the data one more: n + 1 for n >= 2, and 2 for one sample.
  const int n = static_cast<int>(uids.size());
  return std::max(n, 1) + 1 + (inOrder ? 0 : 1);
}

void RtsPsiManager::compaction(CTileTensor& res, const CTileTensor& finalIndicatorVector) const
{
  const TimerSection timer("RtsPsiManager::compaction");
  checkIndicatorVector(finalIndicatorVector, "RtsPsiManager.compaction");
  if (printsAbove(VERBOSITY_NONE))
    std::cout << "Running RtsPsiManager::compaction..." << std::endl;

  // The samples in ascending UID order: the indicators are reordered under encryption (unless
  // already in that order), the data in the clear.
  const std::vector<int> order = uidOrder();
  bool inOrder = true;
  for (int k = 0; k < static_cast<int>(order.size()); ++k)
    inOrder = inOrder && order[k] == k;
  // The depth before any work: short of it, the run would fail deep inside on a chain index of -1.
  const int levels = compactionLevels(inOrder);
  if (finalIndicatorVector.getChainIndex() < levels && !flHe.getAutomaticBootstrapping()) {
    const int n = static_cast<int>(uids.size());
    throw std::invalid_argument(
        "RtsPsiManager.compaction: the final indicator vector is at chain index " +
        std::to_string(finalIndicatorVector.getChainIndex()) + ", and compacting " + std::to_string(n) +
        (n == 1 ? " sample" : " samples") + " takes " + std::to_string(levels) + ": n + 1 = " + std::to_string(n + 1) +
        (inOrder ? "" : ", and 1 to put the samples in ascending UID order") +
        "; give the FL context that many levels more than multiply_indicator_vectors takes (1 + ceil(log2 k) for k "
        "other parties)");
  }
  const CTileTensor indicators = inOrder ? finalIndicatorVector : reorderIndicators(finalIndicatorVector, order);

  const TTEncoder flEncoder(flHe);
  const TTShape s({flHe.slotCount(), 1});
  // The data features by samples: column k holds the k-th sample in UID order.
  const int features = data.getDimSize(1);
  DoubleTensor x({features, static_cast<int>(order.size())});
  for (int k = 0; k < static_cast<int>(order.size()); ++k)
    for (int c = 0; c < features; ++c)
      x.at(c, k) = data.at(order[k], c);
  if (printsAbove(VERBOSITY_REGULAR))
    x.debugPrint("Transposed data DoubleTensor", VERBOSITY_LOW, std::cout);
  CTileTensor f(flHe);
  flEncoder.encodeEncrypt(f, s, x, -1);
  CTileTensor out(flHe);
  flEncoder.encodeEncrypt(out, s.getWithDuplicatedDims({0, 1}), 0.0, -1);
  if (printsAbove(VERBOSITY_REGULAR)) {
    out.debugPrint("empty res", VERBOSITY_REGULAR, std::cout);
    f.debugPrint("transposedDataTensor", VERBOSITY_REGULAR, std::cout);
  }

  const TTFunctionEvaluator tfe(flHe);
  const int n = finalIndicatorVector.getShape().getDim(0).getOriginalSize();
  CTileTensor vertical(flHe);
  tfe.reshapeVectorHorizontalToVertical(vertical, indicators);
  // Layer i's slice 0 is the one-hot vector of the number of intersecting samples before the i-th
  // sample in UID order: the output row that sample goes to. One sample goes to row 0 and needs no
  // layer.
  CTileTensor layerOne(flHe);
  CTileTensor layer(flHe);
  if (n >= 2)
    tfe.partialSumsIndicatorsGetLayerOne(layerOne, indicators);
  for (int i = 0; i < n; ++i) {
    const std::string name = "LLayer #" + std::to_string(i);
    if (n >= 2) {
      if (i == 0)
        tfe.partialSumsIndicatorsGetLayerZero(layer, indicators);
      else if (i == 1)
        layer = layerOne;
      else
        tfe.partialSumsIndicatorsGetLayer(layer, layerOne, CTileTensor(layer), i);
    }
    CTileTensor t = vertical.getSlice(1, i, 1);
    if (printsAbove(VERBOSITY_REGULAR))
      t.debugPrint(name + " after reshape", VERBOSITY_REGULAR, std::cout);
    if (n >= 2) {
      const CTileTensor row = layer.getSlice(0, 0, 1);
      if (printsAbove(VERBOSITY_REGULAR))
        row.debugPrint("currLayer slice", VERBOSITY_REGULAR, std::cout);
      t.multiply(row);
      if (printsAbove(VERBOSITY_REGULAR))
        t.debugPrint(name + " after multiply with currLayer slice", VERBOSITY_REGULAR, std::cout);
    }
    // The selector spread over the feature dimension.
    t.setDimInterleaved(0, false);
    if (printsAbove(VERBOSITY_REGULAR))
      t.debugPrint(name + " setting dim 0 to being not interleaved", VERBOSITY_REGULAR, std::cout);
    t.clearUnknowns();
    if (printsAbove(VERBOSITY_REGULAR))
      t.debugPrint(name + " after clear unknown over dim 0", VERBOSITY_REGULAR, std::cout);
    t.duplicateOverDim(0);
    if (printsAbove(VERBOSITY_REGULAR))
      t.debugPrint(name + " after duplicate over dim 0", VERBOSITY_REGULAR, std::cout);
    t.multiply(f.getSlice(1, i, 1));
    out.add(t);
    if (printsAbove(VERBOSITY_REGULAR))
      out.debugPrint("Current sorted data (transposed)", VERBOSITY_REGULAR, std::cout);
  }
  if (printsAbove(VERBOSITY_REGULAR))
    out.debugPrint("Final sorted data (transposed)", VERBOSITY_REGULAR, std::cout);
  out.reorderDims({1, 0});
  if (printsAbove(VERBOSITY_LOW))
    out.debugPrint("Output CTileTensor", VERBOSITY_REGULAR, std::cout);
  res = std::move(out);
}

} // namespace orvane
