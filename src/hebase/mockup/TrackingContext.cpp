/*
 * Gathers the statistics of a simulated run and models the memory its ciphertexts and plaintexts
 * would take. Operation counts go to a replaceable RunStats while tracking is on. Objects report
 * each change of level, which updates live totals, their peaks for every chain-index offset, and
 * peaks per buffer size. Iteration marks bracket a loop body and record what one iteration adds.
 * The memory getters turn these peaks into bytes with the estimated measures, so they need the
 * measures to be set first, and give -1 or an empty list when too few sizes are known.
 */
#include "hebase/mockup/TrackingContext.h"

#include "hebase/utils/HeUtils.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

TrackingContext::TrackingContext() = default;

TrackingContext::~TrackingContext() = default;

void TrackingContext::startOperationCountTrack()
{
  validateInit();
  const PublicFunctions& pf = getPublicFunctions();
  std::vector<int> steps;
  switch (pf.rotate) {
  case NO_ROTATIONS: break;
  case DEFAULT_ROTATIONS: steps = HeUtils::getPowerOf2Rotations(slotCount()); break;
  case CUSTOM_ROTATIONS: steps = pf.rotationSteps; break;
  default: throw std::runtime_error("Unknown rotation policy " + std::to_string(static_cast<uint32_t>(pf.rotate)));
  }
  // The rotation mapper depends only on the slot count and the steps, so successive tracks share
  // it until either changes.
  if (!rotationMapper || rotationMapperSlots != slotCount() || rotationMapperSteps != steps) {
    auto mapper = std::make_shared<RotateDependencyMapper>();
    mapper->init(slotCount(), steps);
    rotationMapper = std::move(mapper);
    rotationMapperSlots = slotCount();
    rotationMapperSteps = steps;
  }
  // A fresh object starts from zero counts, and it is in place before tracking is switched on.
  runStats = std::make_shared<RunStats>(rotationMapper);
  trackingEnabled.store(true);
}

void TrackingContext::stopOperationCountTrack() { trackingEnabled.store(false); }

void TrackingContext::resumeOperationCountTrack()
{
  // Without earlier statistics there is nothing to continue, so this starts a new track; otherwise
  // the old counts are kept and added to.
  if (!runStats) {
    startOperationCountTrack();
    return;
  }
  trackingEnabled.store(true);
}

void TrackingContext::increaseOpCounter(RunStats::OperationType op, int chainIndex, DeviceType device, int count) const
{
  if (RunStats* stats = activeStats())
    stats->increaseOpCounter(op, chainIndex, device, count);
}

void TrackingContext::increaseRotationCounter(int offset, int chainIndex, DeviceType device) const
{
  if (RunStats* stats = activeStats())
    stats->increaseRotationCounter(offset, chainIndex, device);
}

void TrackingContext::addChainIndex(int chainIndex) const
{
  if (RunStats* stats = activeStats())
    stats->addChainIndex(chainIndex);
}

void TrackingContext::printStatsAndClear(std::ostream& out) const
{
  // The test is for existing statistics, not for the enabled flag, so a stopped track can still be
  // printed.
  if (!runStats) {
    out << "Performance tracking is disabled." << std::endl;
    out << "Call startOperationCountTrack() (Python: start_operation_count_track()) to enable tracking." << std::endl;
    return;
  }
  runStats->debugPrint("", VERBOSITY_LOW, out);
  runStats->resetAll();
}

void TrackingContext::setEstimatedMeasures(const std::map<std::string, long long>& measures)
{
  estimatedMeasures = measures;
}

std::map<std::string, long long> TrackingContext::getEstimatedMeasures() const { return estimatedMeasures; }

void TrackingContext::imitateTraits(const HeTraits& other)
{
  traits = other;
  // This must follow the copy, which would otherwise bring in the other context's setting.
  traits.setRecordsCircuit(false);
}

int TrackingContext::getNumDevicesOfType(DeviceType type) const { return 1; }

void TrackingContext::resetPeakLiveCiphertexts() const
{
  // Peaks restart from what is alive now, not from zero, since objects made earlier still take
  // memory.
  peakLiveCiphertexts.store(liveCiphertexts.load());
  // One atomic word holds the polynomial count in its high bits and the sum of primes in its low
  // bits, so a single load gives a matching pair. For an offset o the levels are the sum minus o
  // times the count.
  const int64_t state = liveLevels.load();
  const int64_t count = state >> LIVE_LEVELS_COUNT_SHIFT;
  const int64_t levels = state & ((int64_t{1} << LIVE_LEVELS_COUNT_SHIFT) - 1);
  for (std::size_t o = 0; o < peakLiveLevels.size(); ++o)
    peakLiveLevels[o].store(levels - static_cast<int64_t>(o) * count);
  for (std::size_t k = 0; k < liveBlocksAt.size(); ++k)
    peakBlocksAt[k].store(liveBlocksAt[k].load());
  for (const bool beyondOutput : {false, true}) {
    peakIterationLevels[beyondOutput].clear();
    peakIterationBlocks[beyondOutput].clear();
  }
  ranUnmarkedLoop = false;
}

void TrackingContext::setEngineChainIndexOffset(int offset)
{
  if (offset < 0 || offset > RunStats::MAX_CHAIN_INDEX)
    throw std::out_of_range("TrackingContext: chain index offset out of range: " + std::to_string(offset));
  engineChainIndexOffset = offset;
  // Thresholds recorded under the earlier offset are dropped, so lowersAlikeAt judges only
  // lowerings made since.
  for (std::atomic<uint64_t>& word : loweringThresholds)
    word.store(0);
}

bool TrackingContext::keepsLoweredBuffer(int heldChainIndex, int chainIndex) const
{
  // The engine gives back the storage of a buffer whose unused words exceed an eighth of those it
  // uses: it keeps the buffer while 8 (held - c) <= c + 1 - offset, that is for every offset up to
  // the threshold c + 1 - 8 (held - c).
  const int threshold = chainIndex + 1 - 8 * (heldChainIndex - chainIndex);
  // Held index 20 lowered to 18 gives 19 - 16 = 3: kept at offsets 0 to 3, given back from 4 on.
  // Bit 3 of word 0 records this for lowersAlikeAt. A threshold outside the range decides alike at
  // every permitted offset and needs no bit.
  if (threshold >= 0 && threshold <= RunStats::MAX_CHAIN_INDEX)
    loweringThresholds[static_cast<std::size_t>(threshold) / 64].fetch_or(uint64_t{1} << (threshold % 64),
                                                                          std::memory_order_relaxed);
  return engineChainIndexOffset <= threshold;
}

// With engine offset 2 and offset 5 the thresholds 2, 3 and 4 are looked up: a lowering with
// threshold 3 is kept at 2 but not at 5, so the answer is false.
bool TrackingContext::lowersAlikeAt(int offset) const
{
  // A lowering is decided otherwise at offset when its threshold lies between the two offsets:
  // at least the smaller, below the larger.
  for (int t = std::min(offset, engineChainIndexOffset); t < std::max(offset, engineChainIndexOffset); ++t)
    if (t >= 0 && t <= RunStats::MAX_CHAIN_INDEX &&
        (loweringThresholds[static_cast<std::size_t>(t) / 64].load(std::memory_order_relaxed) >> (t % 64) & 1) != 0)
      return false;
  return true;
}

void TrackingContext::moveLiveCiphertextLevel(int fromChainIndex, int fromPolys, int toChainIndex, int toPolys) const
{
  // A ciphertext of p polynomials at chain index c holds p (c + 1) polynomials of one prime; one
  // without a chain index holds none.
  const auto packed = [](int chainIndex, int polys) {
    // Two polynomials at chain index 5 add 2 to the count and 12 to the levels; at offset 3 that
    // reads 12 - 3 * 2 = 6, which is two polynomials of three primes.
    return chainIndex < 0 ? int64_t{0}
                          : (int64_t{polys} << LIVE_LEVELS_COUNT_SHIFT) + int64_t{polys} * (chainIndex + 1);
  };
  const int64_t delta = packed(toChainIndex, toPolys) - packed(fromChainIndex, fromPolys);
  if (delta == 0)
    return;
  // The buffers of each size.
  if (fromChainIndex >= 0)
    liveBlocksAt[getBlockKind(fromChainIndex, fromPolys)].fetch_sub(1);
  // The old buffer was taken off first, so a move within one kind does not raise that kind's peak.
  if (toChainIndex >= 0)
    addLiveBlock(getBlockKind(toChainIndex, toPolys));
  const int64_t state = liveLevels.fetch_add(delta) + delta;
  // Only a ciphertext made, raised or grown by a polynomial can set a new peak, for any offset.
  if (toChainIndex <= fromChainIndex && toPolys <= fromPolys)
    return;
  const int64_t count = state >> LIVE_LEVELS_COUNT_SHIFT;
  const int64_t levels = state & ((int64_t{1} << LIVE_LEVELS_COUNT_SHIFT) - 1);
  for (std::size_t o = 0; o < peakLiveLevels.size(); ++o) {
    const int64_t now = levels - static_cast<int64_t>(o) * count;
    int64_t peak = peakLiveLevels[o].load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
    // has stored one at least as high.
    while (now > peak && !peakLiveLevels[o].compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
    if (iterationDepth > 0)
      iterationPeak[o] = std::max(iterationPeak[o], now);
  }
  if (iterationDepth > 0)
    iterationPeak.back() = std::max(iterationPeak.back(), count);
}

// A plaintext counts as one polynomial and enters only the per-size buffers, not liveLevels, so it
// shows in the levelled estimates alone.
void TrackingContext::moveLivePlaintextLevel(int fromChainIndex, int toChainIndex) const
{
  if (fromChainIndex == toChainIndex)
    return;
  if (fromChainIndex >= 0)
    liveBlocksAt[getBlockKind(fromChainIndex, 1)].fetch_sub(1);
  if (toChainIndex >= 0)
    addLiveBlock(getBlockKind(toChainIndex, 1));
}

// Chain index 5 with 2 polynomials gives 5 * MAX_BLOCK_POLYS + 1, which priceBlocks undoes by
// division and remainder. Callers must leave out negative indexes, which would wrap in the
// unsigned conversion.
std::size_t TrackingContext::getBlockKind(int chainIndex, int polys)
{
  return static_cast<std::size_t>(std::min(chainIndex, RunStats::MAX_CHAIN_INDEX)) * MAX_BLOCK_POLYS +
         static_cast<std::size_t>(std::clamp(polys, 1, MAX_BLOCK_POLYS) - 1);
}

void TrackingContext::addLiveBlock(std::size_t kind) const
{
  const int64_t now = liveBlocksAt[kind].fetch_add(1) + 1;
  int64_t was = peakBlocksAt[kind].load(std::memory_order_relaxed);
  while (now > was && !peakBlocksAt[kind].compare_exchange_weak(was, now, std::memory_order_relaxed)) {}
  if (iterationDepth > 0)
    iterationBlocksPeak[kind] = std::max(iterationBlocksPeak[kind], now);
}

template <class BlocksOf>
int64_t TrackingContext::priceBlocks(int chainIndexOffset, BlocksOf&& blocksOf) const
{
  int64_t res = 0;
  bool levelCounted = false;
  // Starting at the offset's first kind skips levels that would have no primes left. At offset 2,
  // a kind of chain index 5 is priced with 6 - 2 = 4 primes.
  for (std::size_t k = static_cast<std::size_t>(chainIndexOffset) * MAX_BLOCK_POLYS; k < BLOCK_KINDS; ++k) {
    const int64_t blocks = blocksOf(k);
    // At each level its ciphertexts visit the engine's own temporaries of that level's size are
    // kept too: the buffer a product in place grows into. The kind of one polynomial, a level's
    // plaintexts, comes first and adds none.
    if (k % MAX_BLOCK_POLYS == 0)
      levelCounted = false;
    if (blocks <= 0)
      continue;
    const auto primes = static_cast<int64_t>(k / MAX_BLOCK_POLYS + 1) - chainIndexOffset;
    const auto blockPolys = static_cast<int64_t>(k % MAX_BLOCK_POLYS + 1);
    auto polys = blockPolys * blocks;
    if (blockPolys > 1 && !levelCounted) {
      polys += ENGINE_TEMPORARY_POLYS;
      levelCounted = true;
    }
    const int64_t bytes = priceLevels(polys * primes, polys);
    if (bytes < 0)
      return -1;
    res += bytes;
  }
  return res;
}

void TrackingContext::iterationBegins(int loopIterations)
{
  // Only the outermost iteration is measured; nested ones just change the depth, and their use
  // falls into the outer peak.
  if (iterationDepth++ != 0)
    return;
  iterationLoopSize = loopIterations;
  const int64_t state = liveLevels.load();
  const int64_t count = state >> LIVE_LEVELS_COUNT_SHIFT;
  const int64_t levels = state & ((int64_t{1} << LIVE_LEVELS_COUNT_SHIFT) - 1);
  for (std::size_t o = 0; o < peakLiveLevels.size(); ++o)
    iterationStart[o] = levels - static_cast<int64_t>(o) * count;
  iterationStart.back() = count;
  iterationPeak = iterationStart;
  for (std::size_t k = 0; k < BLOCK_KINDS; ++k)
    iterationBlocksStart[k] = liveBlocksAt[k].load();
  iterationBlocksPeak = iterationBlocksStart;
}

void TrackingContext::unmarkedLoopBegins(int /*loopIterations*/)
{
  if (iterationDepth == 0)
    ranUnmarkedLoop = true;
}

void TrackingContext::iterationEnds()
{
  // An end without a begin is ignored, so the depth cannot fall below 0.
  if (iterationDepth == 0 || --iterationDepth != 0)
    return;
  // What the iteration keeps at its end (its part of the loop's output) the run holds once the loop
  // is done whatever the threads: only what it adds beyond that at its peak, its temporaries, does
  // each further thread hold again at once, and leave in the engine's pool. Both are kept.
  const int64_t state = liveLevels.load();
  const int64_t count = state >> LIVE_LEVELS_COUNT_SHIFT;
  const int64_t levels = state & ((int64_t{1} << LIVE_LEVELS_COUNT_SHIFT) - 1);
  for (const bool beyondOutput : {false, true}) {
    LevelsByOffset& peak = peakIterationLevels[beyondOutput].try_emplace(iterationLoopSize).first->second;
    for (std::size_t o = 0; o < peak.size(); ++o) {
      const int64_t end = o + 1 < peak.size() ? levels - static_cast<int64_t>(o) * count : count;
      // With start 10, peak 20 and end 14, the iteration adds 10 in all and 20 - 14 = 6 beyond its
      // output. The costliest iteration of each loop size is kept. The last element holds the
      // polynomial count, not an offset.
      peak[o] =
          std::max(peak[o], iterationPeak[o] - (beyondOutput ? std::max(iterationStart[o], end) : iterationStart[o]));
    }
    BlocksByKind& blocks =
        peakIterationBlocks[beyondOutput].try_emplace(iterationLoopSize, BlocksByKind{}).first->second;
    for (std::size_t k = 0; k < BLOCK_KINDS; ++k) {
      const int64_t start = iterationBlocksStart[k];
      blocks[k] = std::max(blocks[k],
                           iterationBlocksPeak[k] - (beyondOutput ? std::max(start, liveBlocksAt[k].load()) : start));
    }
  }
}

std::vector<std::pair<int, int64_t>> TrackingContext::getLoopIterationMemory(int chainIndexOffset,
                                                                             bool beyondOutput) const
{
  getPeakLiveLevels(chainIndexOffset); // checks the offset
  std::vector<std::pair<int, int64_t>> res;
  for (const auto& [loopIterations, peak] : peakIterationLevels[beyondOutput]) {
    // The last element supplies the polynomial count that the fixed part is charged for.
    const int64_t bytes = priceLevels(peak[static_cast<std::size_t>(chainIndexOffset)], peak.back());
    if (bytes < 0)
      return {};
    res.emplace_back(loopIterations, bytes);
  }
  return res;
}

std::vector<std::pair<int, int64_t>> TrackingContext::getLoopIterationLevelledMemory(int chainIndexOffset,
                                                                                     bool beyondOutput) const
{
  getPeakLiveLevels(chainIndexOffset); // checks the offset
  std::vector<std::pair<int, int64_t>> res;
  for (const auto& [loopIterations, blocks] : peakIterationBlocks[beyondOutput]) {
    const int64_t bytes = priceBlocks(chainIndexOffset, [&blocks](std::size_t k) { return blocks[k]; });
    if (bytes < 0)
      return {};
    res.emplace_back(loopIterations, bytes);
  }
  return res;
}

int64_t TrackingContext::getPeakLiveLevels(int chainIndexOffset) const
{
  if (chainIndexOffset < 0 || chainIndexOffset > RunStats::MAX_CHAIN_INDEX)
    throw std::out_of_range("TrackingContext: chain index offset out of range: " + std::to_string(chainIndexOffset));
  return peakLiveLevels[static_cast<std::size_t>(chainIndexOffset)].load();
}

// The two peaks may come from different moments, so the fixed part is charged for the most
// ciphertexts ever alive at once, at two polynomials each.
int64_t TrackingContext::getPeakLiveCiphertextMemory(int chainIndexOffset) const
{
  const int64_t levels = getPeakLiveLevels(chainIndexOffset);
  return priceLevels(levels, 2 * getPeakLiveCiphertexts());
}

// Each buffer size is priced at its own peak, even if the peaks came at different times, as for a
// pool that keeps the buffers of every size.
int64_t TrackingContext::getLevelledPeakCiphertextMemory(int chainIndexOffset) const
{
  getPeakLiveLevels(chainIndexOffset); // checks the offset
  return priceBlocks(chainIndexOffset, [this](std::size_t k) { return peakBlocksAt[k].load(); });
}

int64_t TrackingContext::priceLevels(int64_t levels, int64_t polys) const
{
  // The measured sizes grow by one prime's polynomials a level over a fixed part: the largest
  // step and the largest fixed part bound every measured size.
  std::vector<std::pair<int64_t, int64_t>> sizes; // (primes, bytes)
  for (int c = 0; c <= RunStats::MAX_CHAIN_INDEX; ++c) {
    const auto it = estimatedMeasures.find(RunStats::getSizeKey(RunStats::CTILE, c, slotCount()));
    if (it != estimatedMeasures.end())
      sizes.emplace_back(c + 1, it->second);
  }
  // A step between levels needs two measured sizes; callers pass the -1 on or turn it into an
  // empty list.
  if (sizes.size() < 2)
    return -1;
  int64_t perLevel = 0;
  // Dividing by the distance in primes allows for gaps in the measured chain indexes. Sizes of 100
  // and 180 bytes at one and two primes give a step of 80 and a fixed part of 20; 4 levels in 2
  // polynomials then cost (320 + 40 + 1) / 2 = 180.
  for (std::size_t i = 1; i < sizes.size(); ++i)
    perLevel = std::max(perLevel, (sizes[i].second - sizes[i - 1].second) / (sizes[i].first - sizes[i - 1].first));
  int64_t fixed = 0;
  for (const auto& [primes, bytes] : sizes)
    fixed = std::max(fixed, bytes - primes * perLevel);
  // perLevel and fixed price a ciphertext's two polynomials.
  return (perLevel * levels + fixed * polys + 1) / 2;
}

void TrackingContext::countLiveCiphertexts(int delta) const
{
  const int64_t now = liveCiphertexts.fetch_add(delta) + delta;
  int64_t peak = peakLiveCiphertexts.load();
  // A negative delta leaves the peak as it is.
  while (now > peak && !peakLiveCiphertexts.compare_exchange_weak(peak, now)) {}
}

} // namespace orvane
