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

namespace {

// crfFitEstimate is the training memory of trees trees of the given depth on numSamples samples,
// counted as Crf::estimateFitMemory words it; twice the counters where a fit already counted.
CiphertextMemory crfFitEstimate(const HeContext& he, int trees, int depth, bool fitAgain, int numSamples)
{
  const int64_t rowTiles = (static_cast<int64_t>(std::max(numSamples, 1)) + he.slotCount() - 1) / he.slotCount();
  const int64_t leaves = static_cast<int64_t>(trees) << depth;
  const int sampleChainIndex = MathUtils::ceilLog2(depth) + 1;
  CiphertextMemory res("training " + std::to_string(trees) + " trees of depth " + std::to_string(depth) + " (" +
                           std::to_string(leaves) + " leaves) on " + std::to_string(numSamples) + " samples",
                       "Train fewer trees or shallower ones at a time (each leaf holds two counters: trees x "
                       "2^depth x 2 ciphertexts)",
                       "while the trees count the samples");
  // Every leaf's two counters, at chain index 0; a forest that already counted keeps its own until
  // the new ones replace them.
  res.addHeld(2 * leaves * (fitAgain ? 2 : 1), 0);
  // Each thread counts one tree at a time: a column sum per level (and the slice it adds), the
  // products of multiplyMany, the indicator, its product with the labels and the sums' rotations,
  // each a column of row tiles.
  const int64_t perTree = static_cast<int64_t>(depth) + MathUtils::ceilLog2(depth) + 6;
  res.addWorking(perTree * rowTiles * CiphertextMemory::getThreadsInFlight(trees), sampleChainIndex);
  return res;
}

} // namespace

CiphertextMemory Crf::estimateFitMemory(int numSamples) const
{
  return crfFitEstimate(*he, numTrees, depth, isFit, numSamples);
}

void Crf::checkFitMemory(const CTileTensor& xTrain, const UsableMemory& usable, const std::string& action) const
{
  if (xTrain.getNumUsedTiles() == 0)
    return;
  const int numSamples = xTrain.getShape().getDim(0).getOriginalSize();
  const CTile& sample = xTrain.getTileByFlatIndex(0);
  CiphertextMemory estimate = estimateFitMemory(numSamples);
  if (estimate.fitsIn(sample, usable)) {
    estimate.requireFits(sample, usable, action);
    return;
  }
  // The advice names the most trees of this depth that the same estimate fits in the room (it grows
  // with the trees), else the deepest single tree that fits.
  int lo = 0;
  int hi = numTrees;
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (crfFitEstimate(*he, mid, depth, isFit, numSamples).fitsIn(sample, usable) ? lo : hi) = mid;
  }
  std::string advice;
  if (lo >= 1) {
    advice = "Train at most " + std::to_string(lo) + (lo == 1 ? " tree" : " trees") + " of depth " +
             std::to_string(depth) + " at a time (a Crf whose set_hyper_params takes num_trees=" + std::to_string(lo) +
             ", each leaf holding two counters), or give the process more memory";
  } else {
    int deepest = 0;
    for (int d = depth - 1; d >= 1 && deepest == 0; --d)
      if (crfFitEstimate(*he, 1, d, isFit, numSamples).fitsIn(sample, usable))
        deepest = d;
    advice = deepest >= 1 ? "Even one tree of depth " + std::to_string(depth) + " does not fit: train trees of depth " +
                                std::to_string(deepest) + " or less, or give the process more memory"
                          : "Even one tree of depth 1 does not fit: give the process more memory";
  }
  estimate.setAdvice(advice);
  estimate.requireFits(sample, usable, action);
}

} // namespace orvane
