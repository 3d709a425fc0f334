#pragma once

#include "hebase/HeContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/LoopIterationObserver.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

/// TrackingContext is the abstract base of the simulation contexts (mockup and empty):
/// it counts operations, rotations and chain indexes into a RunStats while counting is
/// on, holds the estimated measures that price those counts, and can take over another
/// context's capability flags.
///
/// Counting is off until startOperationCountTrack. The counting calls are const and may
/// come from parallel loops; start, stop, resume, printStatsAndClear, setEstimatedMeasures
/// and imitateTraits belong to the driving thread, outside parallel regions.
class TrackingContext : public HeContext, public LoopIterationObserver
{
public:
  ~TrackingContext() override;

  /// Starts counting into fresh statistics (replacing any earlier ones), with the rotation
  /// steps of the stored public functions.
  /// @throws std::runtime_error "HE context has not been initialized yet", or
  ///         "Unknown rotation policy <v>".
  void startOperationCountTrack();

  /// Stops counting; the statistics are kept.
  void stopOperationCountTrack();

  /// Resumes counting into the existing statistics. Without earlier statistics it starts
  /// fresh ones, as startOperationCountTrack.
  /// @throws std::runtime_error as startOperationCountTrack when no statistics exist yet.
  void resumeOperationCountTrack();

  /// Returns whether counting is on.
  bool isOperationCountTrackEnabled() const { return trackingEnabled.load(std::memory_order_relaxed); }

  /// Adds count to the statistics of an operation while counting is on.
  /// @throws std::out_of_range from RunStats for a chain index outside 0..100 (counting on).
  void increaseOpCounter(RunStats::OperationType op, int chainIndex, DeviceType device, int count) const;

  /// Counts a rotation by offset while counting is on.
  /// @throws std::runtime_error when the rotation steps cannot compose offset (counting on);
  ///         std::out_of_range for a chain index outside 0..100 (counting on).
  void increaseRotationCounter(int offset, int chainIndex, DeviceType device) const;

  /// Widens the statistics' chain-index range while counting is on.
  void addChainIndex(int chainIndex) const;

  /// Returns the statistics (empty before the first start).
  std::shared_ptr<RunStats> getRunStats() const { return runStats; }

  /// Prints the statistics ("Run stats" table) and resets them; without statistics prints
  /// how to enable counting.
  void printStatsAndClear(std::ostream& out = std::cout) const;

  /// Replaces the estimated measures with a copy of measures.
  void setEstimatedMeasures(const std::map<std::string, long long>& measures);
  /// Returns a copy of the estimated measures.
  std::map<std::string, long long> getEstimatedMeasures() const override;

  /// Copies every flag of traits, then clears recordsCircuit.
  virtual void imitateTraits(const HeTraits& traits);

  /// Returns 1 for every device type.
  int getNumDevicesOfType(DeviceType type) const override;

  /// Counts a ciphertext of this context made (+1) or gone (-1), keeping the peak.
  void countLiveCiphertexts(int delta) const;
  /// Returns the ciphertexts of this context alive now.
  int64_t getLiveCiphertexts() const { return liveCiphertexts.load(); }
  /// Returns the most ciphertexts alive at once since the last resetPeakLiveCiphertexts.
  int64_t getPeakLiveCiphertexts() const { return peakLiveCiphertexts.load(); }
  /// Restarts the peaks (of ciphertexts and of their levels) from the ciphertexts alive now.
  void resetPeakLiveCiphertexts() const;

  /// Sets how far this context's chain indexes lie above those of the engine's run it simulates (0: they are
  /// the run's), which holds chainIndex + 1 - offset primes at this context's chainIndex: the engine decides by
  /// those whether a lowered buffer shrinks (keepsLoweredBuffer). Starts a fresh record of the lowerings
  /// (lowersAlikeAt); set it before the run.
  void setEngineChainIndexOffset(int offset);
  /// Returns the offset that setEngineChainIndexOffset set, 0 before.
  int getEngineChainIndexOffset() const { return engineChainIndexOffset; }
  /// Returns whether a ciphertext's buffer that holds the level of heldChainIndex keeps it when the ciphertext is
  /// lowered to chainIndex, as the engine decides: while the primes dropped are at most an eighth of the primes
  /// the engine's run has left there (chainIndex + 1 - getEngineChainIndexOffset()), the buffer keeps its size;
  /// beyond, it is reallocated at the lower level. Records the decision for lowersAlikeAt.
  bool keepsLoweredBuffer(int heldChainIndex, int chainIndex) const;
  /// Returns whether every lowering decided by keepsLoweredBuffer since setEngineChainIndexOffset would have
  /// kept or shrunk its buffer alike had the offset been offset: the run then holds the same buffers at the
  /// offset the run turned out to have (its lowest chain index, known only at its end).
  bool lowersAlikeAt(int offset) const;

  /// Counts a live ciphertext of this context whose held chain index (the level whose size its
  /// buffer has, TrackingObject::getHeldChainIndex) and polynomials (3 for a product before
  /// relinearisation, 2 otherwise) move from fromChainIndex, fromPolys to toChainIndex, toPolys
  /// (chain index -1: it holds none, as when made or gone), keeping for every chain-index offset
  /// the peak of the one-prime polynomials that the live ciphertexts hold at once.
  void moveLiveCiphertextLevel(int fromChainIndex, int fromPolys, int toChainIndex, int toPolys) const;
  /// Counts a live plaintext of this context whose held chain index (its buffer's level; -1: none,
  /// as when made, gone or compact) moves from fromChainIndex to toChainIndex, keeping the most
  /// plaintext buffers of each level alive at once for getLevelledPeakCiphertextMemory.
  void moveLivePlaintextLevel(int fromChainIndex, int toChainIndex) const;
  /// Returns the most one-prime polynomials that the live ciphertexts held at once since the last
  /// resetPeakLiveCiphertexts, each ciphertext of p polynomials at chain index c holding
  /// p (c + 1 - chainIndexOffset) (its primes in the run whose chain indexes are this context's
  /// less chainIndexOffset).
  /// @throws std::out_of_range for an offset outside 0..RunStats::MAX_CHAIN_INDEX.
  int64_t getPeakLiveLevels(int chainIndexOffset) const;
  /// Returns the most bytes that the live ciphertexts held at once since the last
  /// resetPeakLiveCiphertexts, each at its own chain index less chainIndexOffset, priced by the
  /// estimated measures' ciphertext sizes at this context's slot count; -1 when the measures hold
  /// fewer than two of those sizes.
  /// @throws std::out_of_range as getPeakLiveLevels.
  int64_t getPeakLiveCiphertextMemory(int chainIndexOffset) const;
  /// Returns, summed over the sizes of the ciphertexts' and plaintexts' buffers (a chain index and a
  /// count of polynomials, one for a plaintext), the most bytes that the live ones of each size held
  /// at once since the last resetPeakLiveCiphertexts, priced as getPeakLiveCiphertextMemory. The
  /// engine's pool hands a freed block out again only for a request of its size, so a run that works
  /// through several levels keeps up to this many bytes of blocks, live or freed, where the peak of
  /// all of them at once is less; and at every chain index the ciphertexts visit, the engine's own
  /// temporaries of that size (ENGINE_TEMPORARY_POLYS polynomials). A plaintext tensor of masks
  /// holds one plaintext a tile at once: a fit's scalar products keep that many at each level they
  /// work at. -1 as getPeakLiveCiphertextMemory.
  /// @throws std::out_of_range as getPeakLiveLevels.
  int64_t getLevelledPeakCiphertextMemory(int chainIndexOffset) const;

  /// Marks the start of a parallel loop's iteration (LoopIterationObserver); only the outermost
  /// loop's iterations are measured. The marks and the moves they measure come from one thread.
  void iterationBegins(int loopIterations) override;
  /// Marks the end of an iteration, keeping for every chain-index offset and every loop size the
  /// most one-prime polynomials that one iteration added at its peak to those alive when it began,
  /// and the most beyond those it keeps at its end (its part of the loop's output, which a run of any
  /// threads holds once the loop is done); the same for each buffer size.
  void iterationEnds() override;
  /// Notes a parallel loop that marks no iterations, whatever their number, begun outside any marked
  /// iteration (LoopIterationObserver): inside one, the run's loop is nested and keeps to its thread.
  void unmarkedLoopBegins(int loopIterations) override;
  /// Returns whether a parallel loop that marks no iterations began outside any marked iteration
  /// since the last resetPeakLiveCiphertexts: its iterations run on further threads of the run,
  /// which getLoopIterationMemory does not see.
  bool getRanUnmarkedLoop() const { return ranUnmarkedLoop; }
  /// Returns, for each size of the parallel loops run since the last resetPeakLiveCiphertexts (their
  /// iterations, ascending), the most bytes that one of their iterations added at its peak, priced
  /// as getPeakLiveCiphertextMemory: a loop of n iterations on T threads holds min(n, T) of them at
  /// once. With beyondOutput, only what it added beyond what it kept at its end: where the simulation
  /// holds one iteration at its peak with the outputs of the others, T threads hold min(n, T) - 1 of
  /// those besides. Empty when no loop ran or the measures hold fewer than two sizes.
  /// @throws std::out_of_range as getPeakLiveLevels.
  std::vector<std::pair<int, int64_t>> getLoopIterationMemory(int chainIndexOffset, bool beyondOutput = false) const;
  /// Returns, for each size of the parallel loops run since the last resetPeakLiveCiphertexts (their
  /// iterations, ascending), the buffers that one of their iterations added at once, summed over the
  /// buffer sizes as getLevelledPeakCiphertextMemory sums them, each size at the most one iteration
  /// added of it (with beyondOutput, beyond what it kept of it at its end: its output, which the run
  /// keeps in any case), and at every chain index where one added ciphertexts the engine's temporaries of
  /// that size: the blocks a further thread's iteration leaves in the engine's pool, which hands a
  /// block out again only for a request of its size. As getLoopIterationMemory, but by size: an
  /// iteration that works down the levels adds more here than at its peak.
  /// @throws std::out_of_range as getPeakLiveLevels.
  std::vector<std::pair<int, int64_t>> getLoopIterationLevelledMemory(int chainIndexOffset,
                                                                      bool beyondOutput = false) const;

protected:
  TrackingContext();

private:
  std::atomic<bool> trackingEnabled{false};
  mutable std::atomic<int64_t> liveCiphertexts{0};
  mutable std::atomic<int64_t> peakLiveCiphertexts{0};
  /// The polynomials of the live ciphertexts that hold a chain index (high bits, from
  /// LIVE_LEVELS_COUNT_SHIFT) and the sum of their polynomials times their chain indexes plus one
  /// (low bits), packed so that one atomic addition moves both together.
  mutable std::atomic<int64_t> liveLevels{0};
  /// peakLiveLevels[o]: the most of the sum of polys (chain index + 1 - o) over the live ciphertexts.
  mutable std::array<std::atomic<int64_t>, RunStats::MAX_CHAIN_INDEX + 1> peakLiveLevels{};
  static constexpr int LIVE_LEVELS_COUNT_SHIFT = 40;
  /// liveBlocksAt[c * MAX_BLOCK_POLYS + p - 1]: the live ciphertexts held at chain index c in p
  /// polynomials (a buffer of one size), and for p = 1 the live plaintexts held at c; peakBlocksAt
  /// the most of them at once.
  static constexpr int MAX_BLOCK_POLYS = 4;
  /// The polynomials of the engine's own temporaries kept for each level the ciphertexts visit:
  /// the buffer a product in place grows into before it is trimmed to three polynomials (the
  /// vector doubles its two). A scalar's plaintext is a constant, with no polynomial.
  static constexpr int64_t ENGINE_TEMPORARY_POLYS = 4;
  static constexpr std::size_t BLOCK_KINDS = (RunStats::MAX_CHAIN_INDEX + 1) * MAX_BLOCK_POLYS;
  mutable std::array<std::atomic<int64_t>, BLOCK_KINDS> liveBlocksAt{};
  mutable std::array<std::atomic<int64_t>, BLOCK_KINDS> peakBlocksAt{};
  /// The outermost iteration's depth of nesting, its loop's size, its start and its peak (as
  /// peakLiveLevels, with the polynomials at [MAX_CHAIN_INDEX + 1]), and for each loop size the
  /// most that one of its iterations added, in all and beyond what it kept ([true]).
  using LevelsByOffset = std::array<int64_t, RunStats::MAX_CHAIN_INDEX + 2>;
  int iterationDepth = 0;
  mutable bool ranUnmarkedLoop = false;
  int iterationLoopSize = 0;
  mutable LevelsByOffset iterationStart{};
  mutable LevelsByOffset iterationPeak{};
  mutable std::array<std::map<int, LevelsByOffset>, 2> peakIterationLevels;
  /// The buffers of each size alive when the outermost iteration began and the most alive during it,
  /// and for each loop size the most of each size that one of its iterations added, in all and beyond
  /// what it kept ([true]).
  using BlocksByKind = std::array<int64_t, BLOCK_KINDS>;
  mutable BlocksByKind iterationBlocksStart{};
  mutable BlocksByKind iterationBlocksPeak{};
  mutable std::array<std::map<int, BlocksByKind>, 2> peakIterationBlocks;

  /// Returns the index in liveBlocksAt of buffers at chainIndex of polys polynomials (a chain index
  /// beyond the table, or more polynomials, count as the largest kind).
  static std::size_t getBlockKind(int chainIndex, int polys);
  /// Counts one more live buffer of the kind, keeping its peak.
  void addLiveBlock(std::size_t kind) const;
  /// Returns the bytes of the buffers blocksOf(kind) of each kind, with the engine's temporaries at
  /// each chain index where buffers of more than one polynomial are counted, at chain indexes from
  /// chainIndexOffset on, priced as priceLevels; -1 where it cannot price them.
  template <class BlocksOf>
  int64_t priceBlocks(int chainIndexOffset, BlocksOf&& blocksOf) const;
  /// Returns the bytes of levels one-prime polynomials in polys polynomials, priced by the
  /// estimated measures' ciphertext sizes; -1 when they hold fewer than two of those sizes.
  int64_t priceLevels(int64_t levels, int64_t polys) const;
  std::shared_ptr<RunStats> runStats;
  int engineChainIndexOffset = 0;
  /// Bit t is set when a lowering since setEngineChainIndexOffset kept its buffer for the offsets up to t
  /// and shrank it for the offsets above (t within 0..MAX_CHAIN_INDEX).
  static constexpr std::size_t LOWERING_WORDS = (RunStats::MAX_CHAIN_INDEX + 64) / 64;
  mutable std::array<std::atomic<uint64_t>, LOWERING_WORDS> loweringThresholds{};
  /// The rotation mapper of the last statistics started, and the slots and steps it was built for:
  /// successive steps of one run share it rather than building it again.
  std::shared_ptr<const RotateDependencyMapper> rotationMapper;
  int rotationMapperSlots = -1;
  std::vector<int> rotationMapperSteps;
  std::map<std::string, long long> estimatedMeasures;

  /// Returns the statistics to count into, or null while counting is off.
  RunStats* activeStats() const { return trackingEnabled.load(std::memory_order_relaxed) ? runStats.get() : nullptr; }
};

} // namespace orvane
