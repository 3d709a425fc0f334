// The completely random forest's training memory: what fit holds and works with, counted from the
// trees, their depth and the samples, and refused before any work when this process cannot hold it.

#include "ai/completely_random_forest/Crf.h"

#include "hebase/HeContext.h"
#include "hebase/utils/LargestFitting.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/ThreadsAndCountFitting.h"
#include "math/tile/CTileTensor.h"

#include <omp.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// CRF_COUNTER_OBJECT_BYTES is what a leaf's counter holds besides its polynomials: the tile, its
// backend ciphertext, the tensor and its shape (about 1.6 KiB measured at 16 and 64 slots), and the
// allocator's headers and alignment.
constexpr int64_t CRF_COUNTER_OBJECT_BYTES = 2560;

// CRF_ARENA_MAPPING_MEBIBYTES is what the C library maps at once to give a thread its allocator
// arena: twice the arena's 64 MiB, to cut an aligned arena out of it. A thread that finds no such
// room runs without an arena of its own and maps a page or more for each block it allocates (and
// tries again at each), so a thread counts only with its arena made.
constexpr int64_t CRF_ARENA_MAPPING_MEBIBYTES = 128;

// CRF_ARENA_RESERVE_MEBIBYTES is the part of that mapping the arena keeps, which the room as read
// already counts for a thread still to start and for a running thread without its arena
// (MemoryUtils::getThreadsWithoutArena).
constexpr int64_t CRF_ARENA_RESERVE_MEBIBYTES = 64;

// roomWithArenas returns room, the room of a run of threads OpenMP threads out of the run's
// runThreads, less the arenas its threads have yet to make: each running thread without one, and each
// thread still to start, needs the half of the mapping its room does not count. arenas is how many
// of the run's running threads hold one, the calling thread among them. Where the run's
// own threads could not be started (usable.threadsNotStarted), that run has no room at all: the
// check that starts them would refuse it.
UsableMemory roomWithArenas(const UsableMemory& room, const UsableMemory& usable, int threads, int runThreads,
                            int arenas, bool forAdvice)
{
  if (room.mappedMebibytes < 0)
    return room;
  UsableMemory res = room;
  if (threads >= runThreads && usable.threadsNotStarted > 0) {
    res.mappedMebibytes = 0;
    res.mebibytes = 0;
    // The room's source names what the threads still to start take of the limit that binds.
    res.source = res.mappedSource = room.mappedSource + ", which leaves too little for them all to start";
    return res;
  }
  const int runRunning = runThreads - usable.threadsNotStarted;
  const int running = std::min(threads, runRunning);
  const int64_t lacking = std::max(running - arenas, 0);
  // The room as read already counts the arena each running thread could not reserve (its 64 MiB,
  // and none of it in the room of fewer threads); making it maps the other half for a moment.
  // A run of fewer threads is another process whose figures, read in whole MiB, may come out one
  // less.
  int64_t need = (threads < runThreads ? 1 : 0) + (lacking + static_cast<int64_t>(threads - running)) *
                                                      (CRF_ARENA_MAPPING_MEBIBYTES - CRF_ARENA_RESERVE_MEBIBYTES);
  // A thread whose arena is made here may not make it in a new process: the one mapping of 64 MiB
  // the allocator tries where twice that does not fit is aligned only by chance. Such a run counts
  // only where the room left holds the other half of each arena's mapping, for advice.
  const int64_t made = std::max(std::min(running, arenas) - 1, 0);
  if (forAdvice && made > 0 &&
      room.mappedMebibytes - need < made * (CRF_ARENA_MAPPING_MEBIBYTES - CRF_ARENA_RESERVE_MEBIBYTES))
    need = room.mappedMebibytes;
  if (need == 0)
    return room;
  res.mappedMebibytes = std::max<int64_t>(room.mappedMebibytes - need, 0);
  res.mappedSource = room.mappedSource + " and " + MemoryUtils::formatMebibytes(need << 20) +
                     " are needed by the OpenMP threads to make their arenas (twice an arena's 64 MiB each, "
                     "which the allocator maps to align its arenas)";
  if (room.residentMebibytes < 0 || res.mappedMebibytes < room.residentMebibytes) {
    res.mebibytes = res.mappedMebibytes;
    res.source = res.mappedSource;
  }
  return res;
}

// crfFitEstimate is the training memory of trees trees of the given depth on numSamples samples,
// counted as Crf::estimateFitMemory words it; twice the counters where a fit already counted.
// With inputColumns > 0 the encrypted samples (that many columns) and labels count too, for a check
// before they are encrypted, and the work buffers that the encryption's threads keep.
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
  // The encryption's threads keep the engine's work buffers until they end: three polynomials at
  // the level above the samples' each, (chain index + 2) primes, which the fit's check then finds
  // mapped. The calling thread made its own encrypting the sample that prices the check; each
  // further thread in flight makes them during the encryption.
  if (inputColumns > 0 && counterBytes > 0) {
    const int64_t further = CiphertextMemory::getThreadsInFlight(inputColumns * rowTiles) - int64_t{1};
    res.addWorkBufferBytes(further * 3 * (sampleChainIndex + 2) * (counterBytes / 2),
                           "the encryption's work buffers that its further threads keep");
  }
  // Each thread counts one tree at a time: a column sum per level (and the slice it adds), the
  // products of multiplyMany, the indicator, its product with the labels and the sums' rotations,
  // each a column of row tiles.
  const int64_t perTree = static_cast<int64_t>(depth) + MathUtils::ceilLog2(depth) + 6;
  res.addWorking(perTree * rowTiles * CiphertextMemory::getThreadsInFlight(trees), sampleChainIndex);
  return res;
}

// CrfTrainingPlan is a forest that fits: trees trees of depth treeDepth, and the words that advise it
// ("train at most ..."); trees is 0 where none fits.
struct CrfTrainingPlan
{
  int trees = 0;
  int treeDepth = 0;
  std::string text;
};

// crfPlanIn returns the forest to advise where fits(trees, depth) tells what a room holds: the most
// trees of the set depth, else the most trees of the deepest depth of which one tree fits. fits
// grows neither with the trees nor with the depth.
template <typename Fits>
CrfTrainingPlan crfPlanIn(int numTrees, int depth, const Fits& fits)
{
  CrfTrainingPlan res;
  for (int d = depth; d >= 1 && res.trees == 0; --d) {
    if (!fits(1, d))
      continue;
    res.treeDepth = d;
    res.trees = fits(numTrees, d) ? numTrees : largestFitting(1, numTrees, [&](int trees) { return fits(trees, d); });
  }
  if (res.trees == 0)
    return res;
  const std::string trees = std::to_string(res.trees) + (res.trees == 1 ? " tree" : " trees");
  if (res.treeDepth == depth)
    res.text = "train at most " + trees + " of depth " + std::to_string(depth) +
               " at a time (a Crf whose set_hyper_params takes num_trees=" + std::to_string(res.trees) +
               ", each leaf holding two counters)";
  else
    res.text = "train at most " + trees + " of depth " + std::to_string(res.treeDepth) +
               " at a time, as even one tree of depth " + std::to_string(depth) +
               " does not fit (a Crf whose set_hyper_params takes num_trees=" + std::to_string(res.trees) +
               " and depth=" + std::to_string(res.treeDepth) + ")";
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

void Crf::checkFitMemory(int numSamples, int inputColumns, const CTile& sample, const UsableMemory& usableAsRead,
                         const std::string& action) const
{
  const int64_t counterBytes = CiphertextMemory::getCiphertextBytes(sample, 0);
  const auto estimateOf = [&](int trees, int treeDepth) {
    return crfFitEstimate(*he, trees, treeDepth, isFit, numSamples, counterBytes, inputColumns);
  };
  // Each thread counts a tree of its own and has its stack and arena: the threads in flight follow
  // the calling thread's OpenMP thread count, which getMostThreadsThatFit sets to the count it tries.
  const int runThreads = std::max(omp_get_max_threads(), 1);
  // The run's running threads that hold an allocator arena, the calling thread's among them.
  const int arenas =
      runThreads > 1 ? std::max(runThreads - usableAsRead.threadsNotStarted - MemoryUtils::getThreadsWithoutArena(), 1)
                     : 1;
  const auto roomOf = [&](const UsableMemory& room, bool forAdvice = true) {
    UsableMemory res =
        roomWithArenas(room, usableAsRead, std::max(omp_get_max_threads(), 1), runThreads, arenas, forAdvice);
    // Before the samples are encrypted, the fit's own check is yet to come: the figures are read in
    // whole MiB, so it may find up to one less than the samples took.
    if (inputColumns > 0)
      for (int64_t* kind : {&res.mebibytes, &res.mappedMebibytes, &res.residentMebibytes})
        if (*kind > 0)
          --*kind;
    return res;
  };
  // This run counts the arenas its threads made; advice, a new run, only those it can make.
  const UsableMemory asRun = roomOf(usableAsRead, false);
  CiphertextMemory estimate = estimateOf(numTrees, depth);
  if (estimate.fitsIn(sample, asRun))
    return;
  const UsableMemory usable = roomOf(usableAsRead);
  const int threads = MemoryUtils::getMostThreadsThatFit(
      usableAsRead, [&](const UsableMemory& room) { return estimateOf(numTrees, depth).fitsIn(sample, roomOf(room)); });
  CrfTrainingPlan here = crfPlanIn(
      numTrees, depth, [&](int trees, int treeDepth) { return estimateOf(trees, treeDepth).fitsIn(sample, usable); });
  std::string advice;
  if (threads >= 1 && threads < runThreads) {
    // The whole forest fits with fewer threads; fewer trees with the run's threads are the other way.
    advice = MemoryUtils::getFewerThreadsAdvice(threads);
    if (here.trees >= 1)
      advice += ". With " + std::to_string(runThreads) + " threads: " + here.text + ", or give the process more memory";
  } else if (here.trees >= 1 && here.treeDepth == depth) {
    here.text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(here.text[0])));
    advice = here.text + ", or give the process more memory";
  } else {
    // Not even one tree of the depth fits with the run's threads: their stacks, arenas and working
    // sets take the room. The advice names the most threads with which trees of the depth fit (else
    // with which some forest fits), and that forest, to be applied together; then shallower trees
    // with the run's threads where those fit.
    std::vector<CrfTrainingPlan> planOf(runThreads + 1);
    const auto fewerWith = [&](bool sameDepth) {
      return getThreadsAndCountThatFit(usableAsRead, PreferredThreads::MOST,
                                       [&](const UsableMemory& asRead) {
                                         const UsableMemory room = roomOf(asRead);
                                         CrfTrainingPlan plan =
                                             crfPlanIn(numTrees, depth, [&](int trees, int treeDepth) {
                                               return estimateOf(trees, treeDepth).fitsIn(sample, room);
                                             });
                                         if (plan.trees < 1 || (sameDepth && plan.treeDepth != depth))
                                           return 0;
                                         const int trees = plan.trees;
                                         planOf[std::clamp(omp_get_max_threads(), 0, runThreads)] = std::move(plan);
                                         return trees;
                                       })
          .threads;
    };
    int fewer = fewerWith(true);
    if (fewer < 1 && here.trees < 1)
      fewer = fewerWith(false);
    if (fewer >= 1 && fewer < runThreads) {
      advice = "Run with at most " + std::to_string(fewer) + (fewer == 1 ? " thread" : " threads") +
               " (OMP_NUM_THREADS=" + std::to_string(fewer) + ") and " + planOf[fewer].text +
               ", or give the process more memory";
      if (here.trees >= 1)
        advice +=
            ". With " + std::to_string(runThreads) + " threads: " + here.text + ", or give the process more memory";
    } else if (here.trees >= 1) {
      here.text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(here.text[0])));
      advice = here.text + ", or give the process more memory";
    } else {
      advice = std::string("Even one tree of depth 1 does not fit") + (runThreads > 1 ? " with one thread" : "") +
               ": give the process more memory";
    }
  }
  estimate.setAdvice(advice);
  estimate.requireFits(sample, asRun, action);
}

} // namespace orvane
