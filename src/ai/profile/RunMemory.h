#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvane {

class HeProfile;
class HeRunRequirements;
class ModelMeasures;

/// RunMemory prices what the whole encrypted run of a profile holds at once in one process (the
/// run memory that HeModel::compile bounds by what the process may use) and names the changes
/// that may lower it. The profile optimiser asks it for every finalised profile, and for the
/// advice when the best profile found exceeds its bound.
///
/// The run holds: the context with its keys (the profile's context memory) and tables; the larger of the
/// model with the inputs and outputs and of the ciphertexts alive at once at the peak of the
/// simulated prediction or training, which in training holds the whole encrypted training data
/// (plus the weights when they are plaintexts), and the inputs and outputs of the further batches
/// a prediction of the samples compile was told fills; the engine's work buffers of every thread that works on
/// ciphertexts (getBusyThreads) and the encryption buffers of those that only encrypt (getEncryptingThreads); and
/// the freed blocks kept for reuse (the backend's pool, up to its cap, and the
/// allocator's free lists). A part left unpriced (-1) counts as 0. Two totals: what the run keeps resident (every
/// part), which the machine's available memory and the memory cgroups bound, where the kernel
/// reclaims or kills; and what it maps (every part but the pool's blocks, which the pool gives back
/// and tries again when a mapping fails), which the address-space and data limits bound. The
/// threads' stacks, thread-local data and allocator arenas are not mapped here: compile starts the
/// threads before it reads the room (MemoryUtils::getUsableMemory), so they are already mapped when
/// the room is read. What the further threads' arenas keep resident is priced (furtherArenas), and
/// under a data-segment limit, which counts an arena's pages only as they are committed, what the
/// search left committed there (arenasLeftMapped).
class RunMemory
{
public:
  /// The parts of the run memory, in bytes.
  struct Parts
  {
    int64_t context = 0;
    int64_t working = 0;
    int64_t workBuffers = 0;
    /// The freed blocks kept for reuse: the engine's pool's (pooledBlocks) and the allocator's.
    int64_t keptBlocks = 0;
    int64_t pooledBlocks = 0;

    /// The least the allocator's heaps map for the run's small blocks besides its ciphertexts (the
    /// encoder's vectors, the inputs and outputs as arrays): 5 MiB for the first thread's heap and
    /// half a MiB more for each further thread, whose small blocks come from an arena of its own.
    /// The smallest runs of the child-process table (bench/memory_limits.py) under address-space and
    /// data limits needed 3.5 to 4 MiB beyond their context, working memory and work buffers on one
    /// thread (a logistic-regression fit of 3.6 MiB of working memory, the XGBoost fixture), about 5
    /// MiB on three threads (the XGBoost fixture and the fit under a data limit) and at most 6 MiB on
    /// eight (the XGBoost fixture and the depth-3 tree under a data limit, less than 3 for the tree); a
    /// flat 8 MiB asked the one-thread fit a fourth more than it needs, and 1 MiB for each further
    /// thread asked the tree at eight threads a tenth more room than its run took.
    static constexpr int64_t MIN_ALLOCATOR_MAPPED = int64_t{5} << 20;
    static constexpr int64_t MIN_ALLOCATOR_MAPPED_PER_FURTHER_THREAD = int64_t{1} << 19;
    /// The same for a fit, whose small blocks are few (a logistic regression's digest of its weights
    /// checks their saved forms as they are written): the smallest logistic-regression fits under address-space and
    /// data limits (wine's 130 samples, breast cancer's 569 in one batch and in three, digits' 357 of 64 features)
    /// needed 0 to 1.5 MiB beyond their context, working memory and work buffers on one thread; at 5 MiB compile asked
    /// the wine fit a fifth more room than it needs. Those figures came from a working memory whose lowered
    /// ciphertexts kept their buffers; the engine shrinks them, and the shrunk buffers and the plaintexts of low
    /// levels fall under the pool's smallest block (64 KiB on a ring of 1024 slots is 4 primes of a polynomial):
    /// they come from the allocator's heap, which keeps them mapped once freed where the pool's blocks are given
    /// back. Breast cancer's fit in one batch on 1024 slots grew the heap by 2.8 MiB from the limit to the fit's
    /// end (1.4 MiB during the fit, 1.2 MiB of it free at the end) and needed 31 to 32 MiB of room against 28.6
    /// MiB of context, working memory and work buffers; at 2 MiB compile accepted 31, where the fit failed.
    static constexpr int64_t MIN_ALLOCATOR_MAPPED_FIT = int64_t{3} << 20;
    /// The least the allocator's heaps map for the run's threads (getParts sets it).
    int64_t minAllocatorMapped = MIN_ALLOCATOR_MAPPED;
    /// What the allocator's heaps map for the run besides the pool's blocks (getParts sets it:
    /// getAllocatorMappedShare of the working memory).
    int64_t allocatorMapped = 0;
    /// The least the allocator keeps resident of a fit's small blocks besides the engine's pool: a
    /// fit of a few ciphertexts counts only an eighth of its working memory there, under a tenth of
    /// a MiB. Logistic-regression fits of iris on one thread (every 6th or 12th sample, 2 to 4
    /// features, the degree-3 sigmoid, rings of 512 slots) peaked up to 0.16 MiB above an estimate
    /// that counted that eighth (7.75 MiB for 7.59); their small blocks came to at most a quarter of
    /// a MiB, which half a MiB holds with the spread of the peaks between runs of one estimate.
    static constexpr int64_t MIN_ALLOCATOR_RESIDENT_FIT = int64_t{1} << 19;
    /// The same for a prediction, whose small blocks (the encoder's vectors, the inputs and outputs
    /// as arrays, what compile's search leaves in the first thread's heap) outweigh a small run's
    /// eighth: k-means of iris on an insecure ring, one thread, peaked at 2.8 to 3.0 MiB against an
    /// estimate of 1.45 that counted the eighth (30 samples), 2.8 against 2.06 (150 samples), and 5.4
    /// against 4.45 on three threads; an ONNX network of 11.6 MiB at 12.1.
    static constexpr int64_t MIN_ALLOCATOR_RESIDENT_PREDICT = int64_t{2} << 20;
    /// The least the allocator keeps resident of the run's small blocks (getParts sets it).
    int64_t minAllocatorResident = 0;

    /// The least each further thread that simulated a layout keeps resident in its allocator arena:
    /// compile simulates the candidate layouts on the run's threads, and the arena of each thread
    /// that simulated one keeps the pages it touched there, 1.3 to 1.45 MiB whatever the ring and
    /// the model (fits of iris, wine and breast cancer, insecure and at 128 bits); the thread's work
    /// buffers reuse them. On a ring of 512 slots, where a thread's work buffers weigh less than a
    /// MiB, a fit of iris on eight threads peaked up to 2.6 MiB above an estimate that counted only
    /// the work buffers. On rings of 4096 slots and more the engine's pool maps the work buffers
    /// itself, and they reuse none of these pages.
    static constexpr int64_t MIN_ARENA_RESIDENT_PER_FURTHER_THREAD = int64_t{3} << 19;
    /// What compile's search left mapped in this process beyond what the run's small blocks take
    /// again (getParts sets it: setSearchLeftMapped). The search grows the allocator's main heap (the
    /// estimates it reads, its simulations), and the blocks it frees there stay mapped below those
    /// that live on; the room compile reads before the search counts none of it. The run's small
    /// blocks (the allocator's part above) take the freed ones again: what the run maps besides is
    /// what the search left less the freed blocks the allocator's part covers. At the smallest room
    /// compile accepted without it (insecure, one thread), the README's breast-cancer classifier on
    /// 8192 slots (2.34 MiB left) was refused by the encoder in every run.
    int64_t searchLeftMapped = 0;
    /// What a fit's products in place map beyond the simulation's count at their peak, which the address
    /// space counts (getParts sets it): the engine grows a product's two polynomials into four (the
    /// vector's doubled growth) and trims them to three, so that for a moment it holds seven at its
    /// level where the simulation counts three. Each busy thread may be at one, at most at the fit's
    /// base chain index: four polynomials there, two ciphertexts. Once freed they are the pool's
    /// blocks of that size, which the resident total counts with the pool's (its engine temporaries).
    int64_t productGrowth = 0;
    /// What the further threads' arenas keep resident beyond their work buffers (getParts sets it):
    /// for each further thread that may have simulated a layout (getSearchThreads), the threads
    /// that the run keeps busy first and those that only encrypt next, MIN_ARENA_RESIDENT_PER_FURTHER_THREAD,
    /// on rings under 4096 slots less its work or encryption buffers where it has them (0 where they weigh more).
    int64_t furtherArenas = 0;
    /// Under a data-segment limit (setDataSegmentBound), what compile's search left in the further
    /// threads' arenas beyond the small blocks the run places there again (getParts sets it; 0 under
    /// any other limit). That limit counts an arena's pages as the thread commits them, where the
    /// address space counts the whole 64 MiB the C library reserves for it when the thread starts
    /// (which the room compile reads holds already): furtherArenas' pages for each thread, less
    /// MIN_ALLOCATOR_MAPPED_PER_FURTHER_THREAD, which the allocator's part counts and which the run's
    /// small blocks on that thread take again. On 8 threads the search's further threads held 0.13
    /// to 1.46 MiB each in their arenas (1.3 and more in those that simulated a layout; 6.7 and 8.4
    /// MiB in all in two runs). Counting none of it, compile accepted the README's logistic-regression
    /// prediction (128 bits, 8 threads) from 85 MiB of room, where the model encoder then refused the
    /// two batches compile priced in 3 of 3 runs; counted so, from 92 MiB, where 3 of 3 complete (the
    /// run of that profile completes from 87 to 88 MiB). Mapped before the run begins, as
    /// searchLeftMapped.
    int64_t arenasLeftMapped = 0;

    /// Returns what the run keeps resident at once: every part, the allocator's blocks besides the
    /// pool's at least minAllocatorResident.
    int64_t getTotal() const
    {
      return context + working + workBuffers + pooledBlocks +
             std::max(keptBlocks - pooledBlocks, minAllocatorResident) + furtherArenas;
    }
    /// Returns what the run maps at once: every part but the pool's blocks, which the pool gives
    /// back when a mapping fails under an address-space or data limit; the allocator's
    /// (allocatorMapped) at least minAllocatorMapped; a fit's products growing in place; what
    /// compile's search left mapped, in the further threads' arenas too under a data limit.
    int64_t getAddressSpace() const
    {
      return context + working + workBuffers + std::max(allocatorMapped, minAllocatorMapped) + productGrowth +
             searchLeftMapped + arenasLeftMapped;
    }
  };

  /// One change of the run requirements that may lower the run memory: its text for the refusal,
  /// and how to make it on a copy of the requirements.
  struct Advice
  {
    std::string text;
    std::function<void(HeRunRequirements&)> apply;
  };

  /// On a ring whose polynomials of one prime fall under the engine's pool's smallest block
  /// (HeContext::getMemoryPoolMinBlockBytes, 64 KiB for the SEAL_CKKS context: under 4096 slots), the
  /// blocks of the run's lower levels come from the allocator, whose free lists keep about an eighth
  /// of what the run works with (getAllocatorShare).
  static constexpr int64_t ALLOCATOR_SHARE = 8;

  /// Returns what the allocator's free lists keep of working bytes of ciphertexts on a ring of
  /// numSlots slots, for a backend whose pool's smallest block is poolMinBlockBytes (0: no pool): an
  /// eighth of them where a polynomial of one prime, 2 numSlots words, falls under that block; 0
  /// where every polynomial is the pool's, which maps its blocks itself (the allocator then keeps the
  /// run's other small blocks, which its floors price: Parts::minAllocatorResident and
  /// minAllocatorMapped).
  static int64_t getAllocatorShare(int64_t working, int numSlots, int64_t poolMinBlockBytes);

  /// Where every polynomial is the pool's, the share of the working memory that the run's other
  /// blocks take of the allocator's heaps' address space. Counting none (its floor of 5 MiB alone),
  /// compile accepted the example CNN's throughput step (8192 slots, 3690 MiB of working memory) on
  /// one thread under an address-space limit from 1.4 MiB above its estimate, where the run failed;
  /// it completed from at most 17.4 MiB above it. A 64th, 58 MiB there, leaves it more than three
  /// times that. The resident total counts none of it (getAllocatorShare): without the eighth the
  /// README's runs on these rings peaked at 0.80 to 0.98 times their estimates.
  static constexpr int64_t ALLOCATOR_MAPPED_SHARE = 64;

  /// Returns what the allocator's heaps map of working bytes of ciphertexts on a ring of numSlots
  /// slots besides the pool's blocks: getAllocatorShare where it is not 0, else a
  /// 1/ALLOCATOR_MAPPED_SHARE of them.
  static int64_t getAllocatorMappedShare(int64_t working, int numSlots, int64_t poolMinBlockBytes);

  /// Returns what the run maps for bytes more held at once (the inputs and outputs of more batches
  /// than compile priced) on a ring of numSlots slots: the bytes and what the allocator's heaps map
  /// of them besides the pool's blocks (getAllocatorMappedShare), as for the run's own working
  /// memory; bytes less held (negative) free as much.
  static int64_t getMappedForHeld(int64_t bytes, int numSlots, int64_t poolMinBlockBytes)
  {
    const int64_t share = getAllocatorMappedShare(bytes < 0 ? -bytes : bytes, numSlots, poolMinBlockBytes);
    return bytes + (bytes < 0 ? -share : share);
  }
  /// Returns what the run keeps resident for bytes more held at once on a ring of numSlots slots:
  /// the bytes, what the allocator's free lists keep of them (getAllocatorShare) and, once they are
  /// freed, the engine's pool's blocks of them; bytes less held (negative) free as much.
  static int64_t getResidentForHeld(int64_t bytes, int numSlots, int64_t poolMinBlockBytes)
  {
    const int64_t share = getAllocatorShare(bytes < 0 ? -bytes : bytes, numSlots, poolMinBlockBytes);
    return 2 * bytes + (bytes < 0 ? -share : share);
  }

  /// Returns what threads threads hold at once beyond the one the simulated run counts: for each
  /// parallel loop of n iterations (ModelMeasures::loopIterationMemory), min(n, threads) - 1 of its
  /// iterations' peak; the most over the loops, 0 when none was measured.
  static int64_t getFurtherThreadsMemory(const ModelMeasures& measures, int threads);
  /// Returns what the iterations of threads threads beyond the one the simulated run counts leave in
  /// the engine's pool: for each parallel loop of n iterations, min(n, threads) - 1 of its
  /// iterations' buffers by size (ModelMeasures::loopIterationLevelledMemory), at least their peak
  /// (getFurtherThreadsMemory); the most over the loops.
  static int64_t getFurtherThreadsPooledMemory(const ModelMeasures& measures, int threads);

  /// Returns the threads of threads that take work buffers in the run of the profile: all of them in
  /// a run that bootstraps or a prediction with a parallel loop the simulation did not see
  /// (ModelMeasures::parallelLoopsMarked); in any other run the first and those its parallel loops
  /// keep busy, the most over the loops (min(n, threads) for a loop of n iterations;
  /// ModelMeasures::loopIterationMemory and loopIterationLevelledMemory).
  static int64_t getBusyThreads(const HeProfile& profile, int threads);
  /// Returns the further threads of threads that take only encryption buffers in the run of the
  /// profile: in a prediction those that encrypt the model's and the inputs' tiles besides those
  /// getBusyThreads counts; 0 in a fit. The tiles of a tensor are encrypted on min(threads, tiles) of
  /// them, the first (the loops' tile counts that the simulation saw:
  /// ModelMeasures::encryptionLoopIterations; every thread where a loop did not say), and the inputs
  /// of several batches (ModelMeasures::pricedBatches) each on one thread, any of them.
  static int64_t getEncryptingThreads(const HeProfile& profile, int threads);

  /// Sets the layouts that compile's search simulated in parallel, whose threads' arenas keep the
  /// pages they touched (furtherArenas); -1, as before any is set, for a simulation on every thread.
  void setLayoutsSimulated(int64_t layouts) { layoutsSimulated = layouts; }
  /// Sets whether the room of the run's mappings is what the data-segment limit leaves
  /// (Parts::arenasLeftMapped); false, as before it is set, for the address-space limit or none.
  void setDataSegmentBound(bool bound) { dataSegmentBound = bound; }
  bool getDataSegmentBound() const { return dataSegmentBound; }
  /// Sets the bytes that compile's search left mapped, and those of them the allocator holds free
  /// for reuse (at most the former); 0 before any is set (Parts::searchLeftMapped).
  void setSearchLeftMapped(int64_t bytes, int64_t freeBytes)
  {
    searchLeftMapped = std::max<int64_t>(bytes, 0);
    searchLeftFree = std::clamp<int64_t>(freeBytes, 0, searchLeftMapped);
  }
  int64_t getSearchLeftMapped() const { return searchLeftMapped; }
  int64_t getSearchLeftFree() const { return searchLeftFree; }
  /// Returns the threads of threads whose arenas may hold what the search left: the first and one
  /// for each layout simulated, at most threads; threads before setLayoutsSimulated.
  int getSearchThreads(int threads) const;

  /// @param estimatedMeasures The context type's cost estimates (object sizes by chain index).
  /// @param poolCapBytes      The most bytes of freed blocks the backend keeps for reuse
  ///                          (HeContext::getMemoryPoolCapBytes).
  /// @param poolMinBlockBytes The smallest block the backend's pool serves, 0 without a pool
  ///                          (HeContext::getMemoryPoolMinBlockBytes).
  /// @param runThreads        The threads the run uses (1 or more).
  /// @param pricedSamples     The samples a prediction takes at once, as compile was told
  ///                          (optimize_for_batch_size); -1 for one batch of the profile's batch size.
  RunMemory(const std::map<std::string, long long>& estimatedMeasures, int64_t poolCapBytes, int64_t poolMinBlockBytes,
            int runThreads, int pricedSamples = -1);

  /// Returns the parts of the run memory of a finalised profile (its context memory set).
  Parts getParts(const HeProfile& profile) const;
  /// Returns what the engine's context holds in memory besides its keys (which the profile's
  /// context memory prices): the NTT tables of the key level's primes, the precomputed rotation
  /// permutations and the encoder's tables; 0 when the estimates lack the ring's ciphertext size.
  int64_t getContextTablesMemory(const HeProfile& profile) const;
  /// Returns the sum of the parts.
  int64_t getRunMemory(const HeProfile& profile) const { return getParts(profile).getTotal(); }
  int getRunThreads() const { return runThreads; }
  int64_t getPoolMinBlockBytes() const { return poolMinBlockBytes; }
  int getPricedSamples() const { return pricedSamples; }
  /// Returns the batches of the profile's batch size (its optimal batch size) that the priced
  /// samples fill, as ModelIoEncoder.encode_encrypt cuts them: ceil(samples / batch size); 1 without
  /// priced samples or a batch size, or where the samples fit in one batch. The run holds the
  /// encrypted inputs and outputs of every one of them at once (getParts).
  int getPricedBatches(const HeProfile& profile) const;

  /// Returns "The run holds at once ...": each part of the profile's run memory in MiB, the pool's
  /// share of the kept blocks and what the run maps at once.
  std::string describeParts(const HeProfile& profile) const;

  /// Returns the changes of the requirements that may lower the run memory of the profile, the
  /// most effective kind first: a smaller batch, fewer slots, plaintext weights, a lower security
  /// level; each only where the profile leaves room for it (a batch above 1 that the model does not
  /// fix, slots above the context's smallest, encrypted weights in predict mode, security above 128).
  /// Whether one lowers the estimate depends on the model: the caller compiles again with each and
  /// keeps those that do.
  /// @param minSlots        The context type's smallest slot count.
  /// @param modelFixesBatch Whether the model fixes the batch (a fit batch size, or a batch of its own).
  static std::vector<Advice> getCandidateAdvice(const HeProfile& profile, const HeRunRequirements& req, int minSlots,
                                                bool modelFixesBatch);

private:
  const std::map<std::string, long long>& estimatedMeasures;
  int64_t poolCapBytes;
  int64_t poolMinBlockBytes;
  int runThreads;
  int pricedSamples;
  int64_t layoutsSimulated = -1;
  bool dataSegmentBound = false;
  int64_t searchLeftMapped = 0;
  int64_t searchLeftFree = 0;

  // getParts prices the parts for the given number of threads.
  Parts getParts(const HeProfile& profile, int threads) const;
};

} // namespace orvane
