// The completely random forest's training memory: what fit holds and works with, counted from the
// trees, their depth and the samples, and refused before any work when this process cannot hold it.

#include "ai/completely_random_forest/Crf.h"

#include "hebase/HeContext.h"
#include "hebase/utils/LargestFitting.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tile/CTileTensor.h"

#include <omp.h>

#include <algorithm>
#include <string>

namespace orvane {

namespace {

// CRF_COUNTER_OBJECT_BYTES is what a leaf's counter holds besides its polynomials: the tile, its
// backend ciphertext, the tensor and its shape (about 1.6 KiB measured at 16 and 64 slots), and the
// allocator's headers and alignment.
constexpr int64_t CRF_COUNTER_OBJECT_BYTES = 2560;

// crfFitEstimate is the training memory of trees trees of the given depth on numSamples samples,
// counted as Crf::estimateFitMemory words it; twice the counters where a fit already counted.
// With inputColumns > 0 the encrypted samples (that many columns) and labels count too, for a check
// before they are encrypted.
// counterBytes is the price of a counter's polynomials (a ciphertext at chain index 0), -1 where
// the backend does not price them: each counter then holds, besides, its objects and up to an
// eighth of its words that its ciphertext keeps as capacity where it shrank.
CiphertextMemory crfFitEstimate(const HeContext& he, int trees, int depth, bool fitAgain, int numSamples,
                                int64_t counterBytes, int inputColumns = 0)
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
  const int64_t counters = 2 * leaves * (fitAgain ? 2 : 1);
  res.addHeld(counters, 0);
  if (counterBytes > 0)
    res.addHeldBytes(counters * (counterBytes / 8 + CRF_COUNTER_OBJECT_BYTES));
  res.addHeld(inputColumns * rowTiles, sampleChainIndex);
  if (inputColumns > 0)
    res.addHeld(rowTiles, 1);
  // Each thread counts one tree at a time: a column sum per level (and the slice it adds), the
  // products of multiplyMany, the indicator, its product with the labels and the sums' rotations,
  // each a column of row tiles.
  const int64_t perTree = static_cast<int64_t>(depth) + MathUtils::ceilLog2(depth) + 6;
  res.addWorking(perTree * rowTiles * CiphertextMemory::getThreadsInFlight(trees), sampleChainIndex);
  return res;
}

} // namespace

CiphertextMemory Crf::estimateFitMemory(int numSamples, const CTile* sample) const
{
  return crfFitEstimate(*he, numTrees, depth, isFit, numSamples,
                        sample == nullptr ? -1 : CiphertextMemory::getCiphertextBytes(*sample, 0));
}

void Crf::checkFitMemory(const CTileTensor& xTrain, const UsableMemory& usable, const std::string& action) const
{
  if (xTrain.getNumUsedTiles() == 0)
    return;
  checkFitMemory(xTrain.getShape().getDim(0).getOriginalSize(), 0, xTrain.getTileByFlatIndex(0), usable, action);
}

void Crf::checkFitMemory(int numSamples, int inputColumns, const CTile& sample, const UsableMemory& usable,
                         const std::string& action) const
{
  const int64_t counterBytes = CiphertextMemory::getCiphertextBytes(sample, 0);
  const auto estimateOf = [&](int trees, int treeDepth) {
    return crfFitEstimate(*he, trees, treeDepth, isFit, numSamples, counterBytes, inputColumns);
  };
  CiphertextMemory estimate = estimateOf(numTrees, depth);
  if (estimate.fitsIn(sample, usable))
    return;
  // Each thread counts a tree of its own and has its stack and arena: where fewer threads fit, the
  // advice names the most that do (the same estimate, with the room of a run of that many).
  const int threads = MemoryUtils::getMostThreadsThatFit(
      usable, [&](const UsableMemory& room) { return estimateOf(numTrees, depth).fitsIn(sample, room); });
  const std::string fewerThreads = threads >= 1 && threads < omp_get_max_threads()
                                       ? MemoryUtils::getFewerThreadsAdvice(threads) + ". "
                                       : std::string();
  // Then the advice names the most trees of this depth that the same estimate fits in the room (it
  // grows with the trees), else the deepest single tree that fits.
  const int lo =
      largestFitting(0, numTrees, [&](int trees) { return estimateOf(trees, depth).fitsIn(sample, usable); });
  std::string advice;
  if (lo >= 1) {
    advice = "Train at most " + std::to_string(lo) + (lo == 1 ? " tree" : " trees") + " of depth " +
             std::to_string(depth) + " at a time (a Crf whose set_hyper_params takes num_trees=" + std::to_string(lo) +
             ", each leaf holding two counters), or give the process more memory";
  } else {
    int deepest = 0;
    for (int d = depth - 1; d >= 1 && deepest == 0; --d)
      if (estimateOf(1, d).fitsIn(sample, usable))
        deepest = d;
    advice = deepest >= 1 ? "Even one tree of depth " + std::to_string(depth) + " does not fit: train trees of depth " +
                                std::to_string(deepest) + " or less, or give the process more memory"
                          : "Even one tree of depth 1 does not fit: give the process more memory";
  }
  // Where nothing fits with the run's threads, fewer threads are the advice.
  estimate.setAdvice(!fewerThreads.empty() && lo == 0 ? fewerThreads.substr(0, fewerThreads.size() - 2)
                                                      : fewerThreads + advice);
  estimate.requireFits(sample, usable, action);
}

} // namespace orvane
