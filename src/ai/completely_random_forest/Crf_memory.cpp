// The completely random forest's training memory: what fit holds and works with, counted from the
// trees, their depth and the samples, and refused before any work when this process cannot hold it.

#include "ai/completely_random_forest/Crf.h"

#include "hebase/HeContext.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tile/CTileTensor.h"

#include <algorithm>
#include <string>

namespace orvane {

CiphertextMemory Crf::estimateFitMemory(int numSamples) const
{
  const int64_t rowTiles = (static_cast<int64_t>(std::max(numSamples, 1)) + he->slotCount() - 1) / he->slotCount();
  const int64_t leaves = static_cast<int64_t>(numTrees) << depth;
  const int sampleChainIndex = MathUtils::ceilLog2(depth) + 1;
  CiphertextMemory res("training " + std::to_string(numTrees) + " trees of depth " + std::to_string(depth) + " (" +
                           std::to_string(leaves) + " leaves) on " + std::to_string(numSamples) + " samples",
                       "Train fewer trees or shallower ones at a time (each leaf holds two counters: trees x "
                       "2^depth x 2 ciphertexts), or use a context of fewer slots",
                       "while the trees count the samples");
  // Every leaf's two counters, at chain index 0; a forest that already counted keeps its own until
  // the new ones replace them.
  res.addHeld(2 * leaves * (isFit ? 2 : 1), 0);
  // Each thread counts one tree at a time: a column sum per level (and the slice it adds), the
  // products of multiplyMany, the indicator, its product with the labels and the sums' rotations,
  // each a column of row tiles.
  const int64_t perTree = static_cast<int64_t>(depth) + MathUtils::ceilLog2(depth) + 6;
  res.addWorking(perTree * rowTiles * CiphertextMemory::getThreadsInFlight(numTrees), sampleChainIndex);
  return res;
}

void Crf::checkFitMemory(const CTileTensor& xTrain, const UsableMemory& usable, const std::string& action) const
{
  if (xTrain.getNumUsedTiles() == 0)
    return;
  estimateFitMemory(xTrain.getShape().getDim(0).getOriginalSize())
      .requireFits(xTrain.getTileByFlatIndex(0), usable, action);
}

} // namespace orvane
