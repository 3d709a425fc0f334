// The profile optimiser's evaluation of layouts: the parallel loop over candidates, the requirement
// and profile of one layout, the simulated run on an EmptyContext, and the simulated client inputs
// (AES-encrypted or generically packed).

#include "ai/optimizer/HeProfileOptimizer.h"

#include "ai/io/ModelIoEncoder.h"
#include "ai/metadata/BatchUtils.h"
#include "ai/model/HeModel.h"
#include "ai/model/PlainModel.h"
#include "ai/optimizer/OmpThreadCountScope.h"
#include "ai/profile/ContextChain.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/LoopIterationObserver.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/DataPacking.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace orvane {

namespace {

// The multiplication depth of a requirement built for a simulation, and the base chain index of
// a non-bootstrappable one: deep enough for any model, the empty context computing nothing.
constexpr int SIMULATION_DEPTH = 100;
constexpr int SIMULATION_BASE_CHAIN_INDEX = 99;
// The chain index at which a non-bootstrappable simulation stops: it follows a model down to 89
// levels, deeper than any ring holds, so that a refusal names the depth the model uses; a deeper
// model is refused as using at least that many.
constexpr int SIMULATION_ABORT_CHAIN_INDEX = 10;

// SimulationRefusal ends the evaluation of a layout that the model cannot take; its reason is stored.
struct SimulationRefusal
{};

// simulationCauseText is the message of the exception being handled, or "unknown exception".
std::string simulationCauseText()
{
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// WidestLoop notes the most iterations of the outermost parallel loops it observes: the threads
// that a step of T threads keeps at work are min(that, T). A loop nested in a marked iteration runs
// on that iteration's thread; one that does not say its iterations may keep every thread at work.
class WidestLoop : public LoopIterationObserver
{
public:
  void iterationBegins(int loopIterations) override
  {
    if (depth++ == 0)
      note(loopIterations);
  }
  void iterationEnds() override { depth = std::max(depth - 1, 0); }
  void unmarkedLoopBegins(int loopIterations) override
  {
    if (depth == 0)
      note(loopIterations);
  }
  // Returns the most iterations seen (1 for none), -1 after a loop that did not say.
  int getIterations() const { return iterations; }

private:
  int depth = 0;
  int iterations = 1;

  void note(int loopIterations)
  {
    if (iterations >= 0)
      iterations = loopIterations < 0 ? -1 : std::max(iterations, loopIterations);
  }
};

} // namespace

// ---------------------------------------------------------------- lists of layouts

std::optional<HeProfile> HeProfileOptimizer::evaluateLayouts(const std::vector<TTShape>& layouts,
                                                             const ModelMode& modelMode) const
{
  // Each layout's profile lands in its own slot; the best is chosen in list order after the loop,
  // so equal profiles resolve to the earlier layout whatever the threads' timing.
  const int n = static_cast<int>(layouts.size());
  std::vector<std::optional<HeProfile>> results(layouts.size());
  MemoryUtils::requireRunThreads();
  parallelFor(n,
              [&](int i) {
                const std::string key = layouts[i].tileLayoutToString();
                // Each layout once per climb; one simulated by an earlier climb of this mode keeps its profiles.
                VisitedLayout visited;
                bool taken = false;
#pragma omp critical(checkVisited)
                {
                  VisitedLayout& entry = visitedLayouts[key];
                  taken = entry.taken;
                  entry.taken = true;
                  if (!taken && entry.simulated)
                    visited = entry;
                }
                if (taken)
                  return;
                if (!visited.simulated) {
                  simulateLayout(layouts[i], modelMode, visited);
                  layoutsSimulated.fetch_add(1);
      // The table of visited layouts has one guard: writing under another section would race
      // with the insertions of checkVisited.
#pragma omp critical(checkVisited)
                  {
                    VisitedLayout& entry = visitedLayouts[key];
                    entry.simulated = true;
                    entry.withBootstrapping = visited.withBootstrapping;
                    entry.without = visited.without;
                  }
                }
                std::optional<HeProfile> profile =
                    isBetter(visited.withBootstrapping, visited.without) ? visited.withBootstrapping : visited.without;
#pragma omp critical(updateBestProfile)
                {
                  results[i] = std::move(profile);
                }
              },
              {.schedule = OmpSchedule::DYNAMIC});

  std::optional<HeProfile> best;
  for (std::optional<HeProfile>& profile : results)
    if (profile.has_value() && (!best.has_value() || isBetter(profile, best)))
      best = std::move(profile);
  return best;
}

std::optional<HeProfile> HeProfileOptimizer::evaluateLayout(const TTShape& layout, const ModelMode& modelMode) const
{
  VisitedLayout visited;
  simulateLayout(layout, modelMode, visited);
  return isBetter(visited.withBootstrapping, visited.without) ? visited.withBootstrapping : visited.without;
}

void HeProfileOptimizer::simulateLayout(const TTShape& layout, const ModelMode& modelMode, VisitedLayout& visited) const
{
  // The model's own parallel loops run on this thread: the layouts are what runs in parallel.
  const OmpThreadCountScope threads(1);
  visited.withBootstrapping = evaluateLayoutHelper(layout, modelMode, true);
  visited.without = evaluateLayoutHelper(layout, modelMode, false);
  visited.simulated = true;
}

// ---------------------------------------------------------------- one layout

std::optional<HeProfile> HeProfileOptimizer::evaluateLayoutHelper(const TTShape& layout, const ModelMode& modelMode,
                                                                  bool bootstrappable) const
{
  const auto refuse = [&](const std::string& reason) -> std::optional<HeProfile> {
    storeReason(reason, std::nullopt, std::nullopt, std::nullopt);
    return std::nullopt;
  };
  if (heRunReq.useAesInputs && !bootstrappable)
    return refuse("Using AES inputs requires bootstrappable context");

  const std::optional<HeConfigRequirement>& explicitReq = heRunReq.explicitHeConfReq;
  HeConfigRequirement heConfReq;
  if (explicitReq.has_value()) {
    heConfReq = *explicitReq;
  } else {
    const int numSlots = layout.getNumSlotsInTile();
    const int securityLevel = heRunReq.getSecurityLevel();
    heConfReq = securityLevel == 0
                    ? HeConfigRequirement::insecure(numSlots, SIMULATION_DEPTH, heRunReq.getFractionalPartPrecision(),
                                                    heRunReq.getIntegerPartPrecision())
                    : HeConfigRequirement(numSlots, SIMULATION_DEPTH, heRunReq.getFractionalPartPrecision(),
                                          heRunReq.getIntegerPartPrecision(), securityLevel);
  }
  const std::string code = he->getContextFileHeaderCode();

  if (explicitReq.has_value()) {
    if (bootstrappable && !(heConfReq.bootstrappable && heConfReq.automaticBootstrapping))
      return refuse("Bootstrappable simulation with an explicit HE config requirement not possible, HE config "
                    "requirement is not bootstrappable or not in automatic bootstrapping mode");
    if (!bootstrappable) {
      if (heConfReq.automaticBootstrapping)
        return refuse("Non-bootstrappable simulation with an explicit HE config requirement not possible, HE config "
                      "requirement is in automatic bootstrapping mode");
      heConfReq.multiplicationDepth = SIMULATION_DEPTH;
    }
  } else if (bootstrappable) {
    if (!he->getTraits().getSupportsCKKSBootstrapping())
      return refuse("Bootstrappable simulation not possible, HE context " + code + " does not support bootstrap");
    heConfReq.bootstrappable = true;
    heConfReq.automaticBootstrapping = true;
    heConfReq.multiplicationDepth = -1;
    heConfReq.multiplicationDepth = he->getBestFeasibleMulDepth(heConfReq);
    if (heConfReq.multiplicationDepth > 0 && he->isConfigRequirementFeasible(heConfReq))
      heConfReq.bootstrapConfig = he->getBootstrapChainIndexes(heConfReq);
    else
      return refuse("A bootstrappable HE config requirement " + requirementText(heConfReq) + " is not feasible for " +
                    code);
  } else if (!isConfigRequirementFeasibleWithDepth(heConfReq, 0) &&
             !(heRunReq.useMaxFeasibleFractionalPartPrecision && raiseToUsableFractionalPrecision(heConfReq))) {
    HeConfigRequirement atDepthZero = heConfReq;
    atDepthZero.multiplicationDepth = 0;
    const std::string why = getContextRefusalText(*he, atDepthZero);
    return refuse("A non-bootstrappable HE config requirement " + requirementText(heConfReq) + " is not feasible for " +
                  code + " regardless of multiplication depth" + (why.empty() ? "" : ": " + why) +
                  "; to fit, change the precisions (HeRunRequirements.set_fractional_part_precision, "
                  "set_integer_part_precision) or the slot count (" +
                  (heRunReq.fixedTileLayout.has_value() ? "set_fixed_tile_layout" : "set_fixed_num_slots") + ")");
  }

  HeProfile profile;
  profile.heConfReq = heConfReq;
  profile.contextName = code;
  profile.fitMode = plain.isFitMode();
  profile.tileLayout = layout;
  profile.modeName = modelMode.name;
  profile.isModelEncrypted = heRunReq.modelEncrypted;
  profile.circuitOptimization = false;
  profile.lazyMode = heRunReq.lazyMode;
  profile.lazyLoadDir = heRunReq.lazyLoadDir;
  profile.useAesInputs = heRunReq.useAesInputs;
  profile.useGenericPackingInputs = heRunReq.useGenericPackingInputs;
  profile.optimizedDevice = heRunReq.optimizedDevice;
  profile.hybridDeviceUtilization = heRunReq.hybridDeviceUtilization;
  profile.baseChainIndex =
      bootstrappable ? heConfReq.bootstrapConfig.value().targetChainIndex : SIMULATION_BASE_CHAIN_INDEX;

  // The engine decides whether a lowered ciphertext's buffer shrinks by the primes its run has left
  // there, which the simulation knows only at its end, from the lowest chain index it reached (the
  // offset between its chain indexes and the run's; none with bootstrapping, which simulates the
  // run's own chain). It starts from the offset the last layout simulated found; a run that would
  // have kept or shrunk a buffer otherwise at the offset it finds is simulated again at that one.
  // The first starts from a run that consumes no depth.
  const HeProfile unsimulated = profile;
  const int lastOffset = lastEngineChainIndexOffset.load(std::memory_order_relaxed);
  int engineOffset = bootstrappable ? 0 : lastOffset >= 0 ? lastOffset : SIMULATION_BASE_CHAIN_INDEX;
  for (int attempt = 0;; ++attempt) {
    const auto emptyHe = std::make_shared<EmptyContext>();
    emptyHe->setEngineChainIndexOffset(engineOffset);
    bool usable = false;
    try {
      usable = runSimulation(emptyHe, profile, modelMode);
    } catch (const SimulationRefusal&) {
      return std::nullopt;
    } catch (...) {
      // A run the context aborted went too deep; every other failure is an error.
      if (!emptyHe->wasAbortFlagRaised())
        throw;
      always_assert(!bootstrappable);
      storeTooDeepModelReason(profile, profile.baseChainIndex - SIMULATION_ABORT_CHAIN_INDEX);
      return std::nullopt;
    }
    if (!usable) {
      ++numEvaluatedProfiles;
      return std::nullopt;
    }
    const int foundOffset = emptyHe->getChainIndexOffset();
    if (!bootstrappable)
      lastEngineChainIndexOffset.store(foundOffset, std::memory_order_relaxed);
    if (emptyHe->lowersAlikeAt(foundOffset))
      break;
    // The same run at the offset found decides every lowering as the engine does.
    always_assert(attempt == 0);
    engineOffset = foundOffset;
    profile = unsimulated;
  }
  ++numEvaluatedProfiles;
  return finalizeProfile(profile);
}

bool HeProfileOptimizer::isConfigRequirementFeasibleWithDepth(const HeConfigRequirement& heConfReq, int depth) const
{
  if (heRunReq.explicitHeConfReq.has_value())
    return heRunReq.explicitHeConfReq->multiplicationDepth >= depth;
  HeConfigRequirement atDepth = heConfReq;
  atDepth.multiplicationDepth = depth;
  return isConfigRequirementUsable(*he, atDepth);
}

bool HeProfileOptimizer::raiseToUsableFractionalPrecision(HeConfigRequirement& heConfReq) const
{
  // The profile takes the most fractional bits its chain holds: the asked precision is only the
  // least it may have, and a larger ring's noise asks for more.
  HeConfigRequirement raised = heConfReq;
  raised.multiplicationDepth = 0;
  for (int bits = heConfReq.fractionalPartPrecision + 1; bits <= MAX_RAISED_FRACTIONAL_BITS; ++bits) {
    raised.fractionalPartPrecision = bits;
    if (isConfigRequirementUsable(*he, raised)) {
      heConfReq.fractionalPartPrecision = bits;
      return true;
    }
  }
  return false;
}

bool HeProfileOptimizer::isModelDepthFeasible(const HeProfile& profile, const HeModel& heModel) const
{
  always_assert(!profile.heConfReq.bootstrappable);
  if (isConfigRequirementFeasibleWithDepth(profile.heConfReq, profile.measures.chainIndexConsumedTotal))
    return true;
  storeTooDeepModelReason(profile, -1, &heModel);
  return false;
}

namespace {

// usableMulDepth returns the largest depth, up to the modulus budget's (getBestFeasibleMulDepth),
// at which the context builds heConfReq's ring with its other values: its chain's primes and
// noise included. -1 when none.
int usableMulDepth(const HeContext& he, const HeConfigRequirement& heConfReq)
{
  HeConfigRequirement atDepth = heConfReq;
  for (int depth = he.getBestFeasibleMulDepth(heConfReq); depth >= 0; --depth) {
    atDepth.multiplicationDepth = depth;
    if (isConfigRequirementUsable(he, atDepth))
      return depth;
  }
  return -1;
}

// LargerRing: the smallest ring with more slots than a profile's that holds the depth its run
// consumed without bootstrapping (numSlots -1: none), the depth it holds, and the integer precision
// it needs (-1: the profile's own).
struct LargerRing
{
  int numSlots = -1;
  int depth = -1;
  int integerBits = -1;
};

// largerRingHolding returns the smallest ring with more slots than heConfReq's (up to maxSlots) that
// holds the depth consumed, at heConfReq's other values. A model whose values need more integer bits
// (leastIntegerBits) than heConfReq has is refused at its precision on any ring: the ring must hold
// the depth with those bits.
LargerRing largerRingHolding(const HeContext& he, int64_t maxSlots, const HeConfigRequirement& heConfReq, int consumed,
                             int leastIntegerBits)
{
  LargerRing res;
  if (consumed <= 0)
    return res;
  HeConfigRequirement larger = heConfReq;
  if (leastIntegerBits > larger.integerPartPrecision)
    larger.integerPartPrecision = res.integerBits = leastIntegerBits;
  for (int64_t slots = int64_t(heConfReq.numSlots) * 2; slots <= maxSlots; slots *= 2) {
    larger.numSlots = static_cast<int>(slots);
    const int depth = usableMulDepth(he, larger);
    if (depth >= consumed) {
      res.numSlots = larger.numSlots;
      res.depth = depth;
      return res;
    }
  }
  return LargerRing();
}

// optimizerLargerRingAdvice returns, when a larger ring holds the depth consumed (largerRingHolding),
// the advice that names it; otherwise "". The user's fixed slot count (fixedBy: the setter, else
// empty) keeps compile from choosing it: the advice names the call that does, with the setter of
// the integer precision the ring needs.
std::string optimizerLargerRingAdvice(const LargerRing& larger, int consumed, const std::string& fixedBy)
{
  if (larger.numSlots == -1)
    return "";
  const std::string raise = larger.integerBits == -1 ? ""
                                                     : "HeRunRequirements.set_integer_part_precision(" +
                                                           std::to_string(larger.integerBits) + ")";
  const std::string slots = std::to_string(larger.numSlots);
  const std::string ring =
      "A larger ring of " + slots + " slots holds depth " + std::to_string(larger.depth) + ", enough for the " +
      std::to_string(consumed) + " levels this model uses, with no bootstrapping" +
      (raise.empty()
           ? ""
           : ", at the integer precision " + std::to_string(larger.integerBits) + " that holds the model's values") +
      ": ";
  const std::string also = raise.empty() ? "" : raise + " and ";
  if (fixedBy == "set_fixed_num_slots")
    return ring + "call " + (raise.empty() ? "" : raise + ", and ") + "set_fixed_num_slots(" + slots +
           (raise.empty() ? "), or leave it" : ") or leave the slot count") + " unset to let the optimiser choose";
  if (!fixedBy.empty())
    return ring + "call " + also + fixedBy + " with a layout of " + slots + " slots";
  return ring + (raise.empty() ? "" : "call " + raise + "; ") +
         "compile chooses it when its larger tiles meet the run requirements' other limits (raise the "
         "memory or time limits, or give a smaller batch size)";
}

// deepestRingOf returns the largest ring of up to maxSlots slots, at heConfReq's other values, with
// the depth it holds and, where the user's fixed slot count (fixedBy: the setter, else empty) is
// another, the call that lets compile choose it, as optimizerLargerRingAdvice names it.
DeepestRing deepestRingOf(const HeContext& he, int maxSlots, const HeConfigRequirement& heConfReq,
                          const std::string& fixedBy)
{
  DeepestRing res;
  HeConfigRequirement largest = heConfReq;
  largest.numSlots = maxSlots;
  res.numSlots = maxSlots;
  res.depth = usableMulDepth(he, largest);
  if (fixedBy == "set_fixed_num_slots" && heConfReq.numSlots != maxSlots)
    res.choose = "set_fixed_num_slots(" + std::to_string(maxSlots) + ")";
  else if (!fixedBy.empty() && heConfReq.numSlots != maxSlots)
    res.choose = fixedBy + " with a layout of " + std::to_string(maxSlots) + " slots";
  return res;
}

} // namespace

std::string HeProfileOptimizer::depthHoldingChangeText(const HeConfigRequirement& heConfReq, int consumed) const
{
  HeConfigRequirement largest = heConfReq;
  largest.numSlots = static_cast<int>(getMaxSupportedNumSlots());
  const int largestDepth = usableMulDepth(*he, largest);
  // The model's values may need more integer bits, which every profile at fewer is refused for: the
  // depth must be held with them.
  const int leastIntegerBits = plain.getLeastIntegerPartPrecision();
  HeConfigRequirement raised = largest;
  raised.integerPartPrecision = std::max(raised.integerPartPrecision, leastIntegerBits);
  const int raisedDepth =
      raised.integerPartPrecision == largest.integerPartPrecision ? largestDepth : usableMulDepth(*he, raised);
  if (raisedDepth >= consumed)
    return "";
  // A change holds the depth at the largest ring, which a fixed slot count must then name.
  std::string slots;
  if (heRunReq.fixedTileLayout.has_value() && heRunReq.fixedTileLayout->getNumSlotsInTile() != largest.numSlots)
    slots = " and set_fixed_tile_layout with a layout of " + std::to_string(largest.numSlots) + " slots";
  else if (heRunReq.hasFixedNumSlots() && heRunReq.fixedNumSlots != largest.numSlots)
    slots = " and set_fixed_num_slots(" + std::to_string(largest.numSlots) + ")";
  const std::string change = getDepthHoldingChange(*he, heConfReq, consumed, slots, leastIntegerBits);
  if (change.empty())
    return "";
  const std::string where = largestDepth >= consumed
                                ? " at the integer precision " + std::to_string(raised.integerPartPrecision) +
                                      " that holds the model's values (" + std::to_string(largest.numSlots) +
                                      " slots, the most, hold depth " + std::to_string(raisedDepth) + " there)"
                                : " at these precisions and security level (" + std::to_string(largest.numSlots) +
                                      " slots, the most, hold depth " + std::to_string(largestDepth) + ")";
  return ". No ring of the " + he->getContextFileHeaderCode() + " context holds the " + std::to_string(consumed) +
         " levels this model uses" + where + ": " + change;
}

void HeProfileOptimizer::storeTooDeepModelReason(const HeProfile& profile, int abortedAt, const HeModel* heModel) const
{
  const HeConfigRequirement& heConfReq = profile.heConfReq;
  std::string reason = "Model's multiplication depth is too high for non-bootstrappable computation " +
                       requirementText(heConfReq) + ". ";
  const int consumed = profile.measures.chainIndexConsumedTotal;
  const int maxDepth = heRunReq.explicitHeConfReq.has_value() ? heRunReq.explicitHeConfReq->multiplicationDepth
                                                              : usableMulDepth(*he, heConfReq);
  if (heRunReq.explicitHeConfReq.has_value()) {
    reason += "Multiplication depth of the explicit HE config requirement is " + std::to_string(maxDepth);
  } else {
    reason += "Maximal depth feasible for " + he->getContextFileHeaderCode() + " is " + std::to_string(maxDepth);
    // The modulus holds the model's depth, but the ring cannot be built there: its chain lacks
    // primes of the size asked, or noise room.
    const int budget = he->getBestFeasibleMulDepth(heConfReq);
    if (maxDepth < budget && consumed > maxDepth && consumed <= budget) {
      HeConfigRequirement atConsumed = heConfReq;
      atConsumed.multiplicationDepth = consumed;
      // The depth is the model's: the user of a run requirement sets none.
      const std::string why = getContextChainRefusal(*he, atConsumed, true, true);
      if (!why.empty())
        reason += ", though its modulus holds depth " + std::to_string(budget) + ": at the " +
                  std::to_string(consumed) + " levels this model uses, " + why +
                  "; to fit, change the precisions (HeRunRequirements.set_fractional_part_precision, "
                  "set_integer_part_precision) or the slot count (" +
                  (heRunReq.fixedTileLayout.has_value() ? "set_fixed_tile_layout" : "set_fixed_num_slots") + ")";
    }
  }
  const std::string fixedBy = heRunReq.fixedTileLayout.has_value() ? "set_fixed_tile_layout"
                              : heRunReq.hasFixedNumSlots()        ? "set_fixed_num_slots"
                                                                   : "";
  const LargerRing larger = heRunReq.explicitHeConfReq.has_value()
                                ? LargerRing()
                                : largerRingHolding(*he, getMaxSupportedNumSlots(), heConfReq, consumed,
                                                    plain.getLeastIntegerPartPrecision());
  const std::string ring = optimizerLargerRingAdvice(larger, consumed, fixedBy);
  // The user's explicit requirement fixes the ring: there is no deepest one to name.
  const DeepestRing deepest = heRunReq.explicitHeConfReq.has_value()
                                  ? DeepestRing()
                                  : deepestRingOf(*he, getMaxSupportedNumSlots(), heConfReq, fixedBy);
  const std::string modelAdvice = plain.getModelDepthAdvice(maxDepth, deepest, consumed);
  const std::string layerAdvice = heModel != nullptr ? heModel->getLayerDepthAdvice(maxDepth) : "";
  std::string advice = ring.empty() ? modelAdvice : ring;
  const std::string change = ring.empty() && !heRunReq.explicitHeConfReq.has_value() && consumed > 0
                                 ? depthHoldingChangeText(heConfReq, consumed)
                                 : "";
  const std::string noRing = ". No ring";
  if (!advice.empty() && change.rfind(noRing, 0) == 0) {
    // Two ways to fit: the model's change, or the run requirements' one, as one list.
    if (advice.back() == '.')
      advice.pop_back();
    reason += ". " + advice + "; or, as no ring" + change.substr(noRing.size());
  } else {
    if (!advice.empty())
      reason += ". " + advice;
    reason += change;
  }
  storeReason(reason, profile.tileLayout, std::nullopt, consumed == -1 ? std::nullopt : std::optional<int>(consumed));
  // A run stopped where the simulation ends used at least the levels down to there.
  const bool atLeast = consumed == -1 && abortedAt != -1;
  const int needed = atLeast ? abortedAt : consumed;
  // A larger ring that holds the depth makes the depth no cause of a failed search: the reasons
  // that ring met (a range, a limit) are, and the summary would send the user the wrong way. A slot
  // count the user fixed keeps the search from that ring: the summary names the count that holds it.
  const bool slotsFixed = fixedBy == "set_fixed_num_slots";
  if (heRunReq.explicitHeConfReq.has_value() || needed <= maxDepth || (!ring.empty() && !slotsFixed))
    return;
#pragma omp critical(updateErrors)
  {
    DepthShortfall& shortfall = depthShortfall.has_value() ? *depthShortfall : depthShortfall.emplace();
    if (shortfall.needed == -1 || needed < shortfall.needed || (needed == shortfall.needed && !atLeast)) {
      shortfall.needed = needed;
      shortfall.atLeast = atLeast;
    }
    // The deepest ring, then the profile of the fewest levels on it, then the first texts: the same
    // whatever order the threads take.
    const std::string ring = requirementText(heConfReq);
    const int shallower = -maxDepth;
    const int kept = -shortfall.held;
    if (shortfall.held == -1 ||
        std::tie(shallower, needed, ring, modelAdvice, layerAdvice) <
            std::tie(kept, shortfall.adviceNeeded, shortfall.ring, shortfall.modelAdvice, shortfall.layerAdvice)) {
      shortfall.held = maxDepth;
      shortfall.ring = ring;
      shortfall.modelAdvice = modelAdvice;
      shortfall.layerAdvice = layerAdvice;
      shortfall.adviceNeeded = needed;
    }
    // The fewest slots that hold a layout's levels: the model's fewest levels (needed) are held
    // there too.
    if (larger.numSlots != -1 &&
        (shortfall.moreSlots == -1 ||
         std::tie(larger.numSlots, larger.integerBits, larger.depth) <
             std::tie(shortfall.moreSlots, shortfall.moreSlotsIntegerBits, shortfall.moreSlotsDepth))) {
      shortfall.moreSlots = larger.numSlots;
      shortfall.moreSlotsDepth = larger.depth;
      shortfall.moreSlotsIntegerBits = larger.integerBits;
    }
  }
}

void HeProfileOptimizer::validateMaxChainIndex(int maxChainIndex, int baseChainIndex)
{
  if (maxChainIndex != baseChainIndex)
    throw std::runtime_error("The maximal chain index used by the HE model is " + std::to_string(maxChainIndex) +
                             " while the base chain index is " + std::to_string(baseChainIndex) +
                             ". This is a bug in the HE model.");
}

// ---------------------------------------------------------------- the simulated run

bool HeProfileOptimizer::runSimulation(const std::shared_ptr<EmptyContext>& emptyHe, HeProfile& profile,
                                       const ModelMode& modelMode) const
{
  const int numSlots = profile.tileLayout.getNumSlotsInTile();
  int minChainIndex = -1;
  int maxChainIndex = -1;

  emptyHe->setEstimatedMeasures(estimatedMeasures);
  emptyHe->imitateTraits(he->getTraits());
  emptyHe->init(profile.heConfReq);
  if (!emptyHe->getAutomaticBootstrapping())
    emptyHe->setChainIndexToAbort(SIMULATION_ABORT_CHAIN_INDEX);
  emptyHe->setDefaultDevice(heRunReq.optimizedDevice, 0, heRunReq.hybridDeviceUtilization);
  const std::shared_ptr<HeModel> heModel = plain.getEmptyHeModel(*emptyHe);

  // Encrypting (or encoding) the model. A model that cannot take the layout or the mode refuses
  // it here: the search goes on with the next candidate and keeps the reason. An abort is a depth
  // verdict that the caller gives.
  // The threads that encrypt the model's and the inputs' tiles take encryption buffers of their own:
  // their parallel loops say how many there are.
  WidestLoop encryptionLoops;
  startSimulationStep(emptyHe);
  try {
    const LoopIterationObserver::Scope observeLoops(encryptionLoops);
    if (heRunReq.modelEncrypted)
      heModel->encodeEncrypt(plain, profile);
    else
      heModel->encode(plain, profile);
  } catch (...) {
    if (emptyHe->wasAbortFlagRaised())
      throw;
    storeReason("Initializing the HE model in mode " + modelMode.name + " failed: " + simulationCauseText(),
                profile.tileLayout, std::nullopt, std::nullopt);
    throw SimulationRefusal();
  }
  stopSimulationStep(emptyHe, minChainIndex, maxChainIndex);
  const std::shared_ptr<const RunStats> initModelStats = emptyHe->getRunStats();
  if (!heModel->isInitialized())
    return false;
  // The model as the encoder made it, which the client encrypts and holds: a fit leaves its weights
  // lower in the chain, where they take less. A lazy model holds its weights only as it runs; a
  // model that the fit makes (Aml's risks) holds no tiles before it, and is priced as the fit
  // leaves it.
  std::optional<ModelTileCounts> encodedTiles;
  if (profile.lazyMode == NONE && heModel->holdsTiles())
    encodedTiles = heModel->getTileCounts();

  const FitHyperParams& fit = plain.getHyperParams().fitHyperParams;
  const std::size_t numBatches = static_cast<std::size_t>(fit.numberOfIterations);
  if (fit.numberOfIterations > 1) {
    always_assert(plain.isFitMode());
    always_assert(modelMode.hasInputsBatchDim());
    always_assert(plain.getHyperParams().fitHyperParams.fitBatchSize.has_value());
  }
  std::optional<int> numElements;
  int batchSize = -1;
  if (modelMode.hasInputsBatchDim()) {
    const int batchDim = *modelMode.getInputsBatchDim();
    profile.tileLayout.validateDimExists(batchDim);
    batchSize = BatchUtils::computeBatchSizeForRandomGeneration(plain.isFitMode(), fit.fitBatchSize,
                                                                profile.tileLayout.getDim(batchDim).getTileSize(),
                                                                plain.getRequirementForFixedBatchSize());
    numElements = batchSize * static_cast<int>(numBatches);
  }

  // The client's inputs.
  const auto ioEncoder = std::make_shared<ModelIoEncoder>(*heModel);
  EncryptedData inputs(*emptyHe);
  std::vector<std::shared_ptr<const CTileTensor>> packedInputs;
  std::shared_ptr<const RunStats> encryptInputStats;
  std::vector<std::shared_ptr<const RunStats>> aesDecryptStats;
  std::shared_ptr<const RunStats> aesPackStats;
  std::shared_ptr<const RunStats> adjustInputStats;
  if (heRunReq.useAesInputs) {
    prepareAesInputs(emptyHe, *ioEncoder, numElements, inputs, aesDecryptStats, aesPackStats, minChainIndex);
  } else if (heRunReq.useGenericPackingInputs) {
    prepareGenericPackingInputs(emptyHe, *ioEncoder, numElements, inputs, packedInputs, encryptInputStats,
                                adjustInputStats, modelMode, profile, minChainIndex);
  } else {
    startSimulationStep(emptyHe);
    {
      const LoopIterationObserver::Scope observeLoops(encryptionLoops);
      ioEncoder->encodeEncryptRandomInputs(inputs, numBatches);
    }
    stopSimulationStep(emptyHe, minChainIndex, maxChainIndex);
    encryptInputStats = emptyHe->getRunStats();
  }
  always_assert(inputs.getNumBatches() == numBatches);

  // The model's computation.
  EncryptedData outputs(*emptyHe);
  startSimulationStep(emptyHe);
  emptyHe->resetPeakLiveCiphertexts();
  {
    // Each parallel loop's iterations run here one after another: what one holds at its peak,
    // every further thread of the run holds again.
    const LoopIterationObserver::Scope observeIterations(*emptyHe);
    if (plain.isFitMode())
      heModel->fit(inputs);
    else
      heModel->predict(outputs, inputs);
  }
  const int64_t peakLiveCiphertexts = emptyHe->getPeakLiveCiphertexts();
  // The server's conversion of AES or generically packed inputs works on ciphertexts in parallel
  // loops outside the observed computation.
  const bool parallelLoopsMarked =
      !emptyHe->getRanUnmarkedLoop() && !heRunReq.useAesInputs && !heRunReq.useGenericPackingInputs;
  stopSimulationStep(emptyHe, minChainIndex, maxChainIndex);
  const std::shared_ptr<const RunStats> predictOrFitStats = emptyHe->getRunStats();
  validateMaxChainIndex(maxChainIndex, profile.baseChainIndex);

  // The depth the model consumed, and the offset between the simulated chain and the real one.
  int chainIndexOffset = 0;
  if (!emptyHe->getAutomaticBootstrapping()) {
    ModelMeasures& m = profile.measures;
    chainIndexOffset = minChainIndex;
    m.chainIndexConsumedByModel = profile.baseChainIndex - minChainIndex;
    m.chainIndexConsumedTotal =
        m.chainIndexConsumedByModel + (m.chainIndexConsumedTotal == -1 ? 0 : m.chainIndexConsumedTotal);
    if (!isModelDepthFeasible(profile, *heModel))
      return false;
    emptyHe->setChainIndexOffset(chainIndexOffset);
  }
  // What the ciphertexts alive at once at the peak of the computation hold, each at its own level
  // (-1 where the measures cannot price it); what one iteration of the computation's parallel
  // loops adds at its peak, by loop size, priced alike.
  const int64_t peakLiveMemory = emptyHe->getPeakLiveCiphertextMemory(chainIndexOffset);
  // An iteration's part of the loop's output the run holds once the loop is done whatever the
  // threads; where a parallel loop ran unseen (a prediction's comparisons or convolutions, a
  // bootstrap), whose further iterations go unpriced, it counts with the iteration all the same:
  // left out there, the example CNN's latency profile on three threads peaked at 1.00 times its
  // estimate (974 MiB for 977).
  const bool beyondOutput =
      parallelLoopsMarked || (plain.isFitMode() && predictOrFitStats->getOperationCount(RunStats::BOOTSTRAP) == 0 &&
                              predictOrFitStats->getOperationCount(RunStats::BOOTSTRAP_REAL) == 0);
  std::vector<std::pair<int, int64_t>> loopIterationMemory =
      emptyHe->getLoopIterationMemory(chainIndexOffset, beyondOutput);
  std::vector<std::pair<int, int64_t>> loopIterationLevelledMemory =
      emptyHe->getLoopIterationLevelledMemory(chainIndexOffset, beyondOutput);
  const int64_t levelledPeakMemory = emptyHe->getLevelledPeakCiphertextMemory(chainIndexOffset);

  // Decrypting the trained model or the outputs.
  std::shared_ptr<const RunStats> decryptModelStats;
  std::shared_ptr<const RunStats> decryptOutputStats;
  if (plain.isFitMode()) {
    startSimulationStep(emptyHe);
    heModel->decryptDecode();
    stopSimulationStep(emptyHe, minChainIndex, maxChainIndex);
    decryptModelStats = emptyHe->getRunStats();
  } else {
    always_assert(outputs.getNumBatches() == numBatches);
    startSimulationStep(emptyHe);
    ioEncoder->decryptDecodeOutputs(outputs);
    stopSimulationStep(emptyHe, minChainIndex, maxChainIndex);
    decryptOutputStats = emptyHe->getRunStats();
  }
  validateMaxChainIndex(maxChainIndex, profile.baseChainIndex);

  if (modelMode.hasInputsBatchDim())
    profile.optimalBatchSize = batchSize;
  profile.measures.predictMemory = peakLiveCiphertexts; // a count until populateMeasures prices it
  // Kept by populateMeasures where the run is priced.
  profile.measures.loopIterationMemory = std::move(loopIterationMemory);
  profile.measures.loopIterationLevelledMemory = std::move(loopIterationLevelledMemory);
  profile.measures.parallelLoopsMarked = parallelLoopsMarked;
  profile.measures.encryptionLoopIterations = encryptionLoops.getIterations();
  populateMeasures(profile, numSlots, chainIndexOffset, heModel, encodedTiles, inputs, packedInputs, outputs,
                   initModelStats, encryptInputStats, predictOrFitStats, decryptModelStats, decryptOutputStats,
                   aesDecryptStats, aesPackStats, adjustInputStats);
  // Where the run is priced, its peak holds each ciphertext at its own level, not all at the inputs'.
  if (profile.measures.predictMemory >= 0 && peakLiveMemory >= 0)
    profile.measures.predictMemory = peakLiveMemory;
  profile.measures.levelledPeakMemory = profile.measures.predictMemory >= 0 ? levelledPeakMemory : -1;
  return validateMeasures(profile);
}

// ---------------------------------------------------------------- simulated client inputs

void HeProfileOptimizer::prepareAesInputs(const std::shared_ptr<EmptyContext>& emptyHe, const ModelIoEncoder& ioEncoder,
                                          std::optional<int> numElements, EncryptedData& inputs,
                                          std::vector<std::shared_ptr<const RunStats>>& aesDecryptStats,
                                          std::shared_ptr<const RunStats>& aesPackStats, int& minChainIndex) const
{
  // The default table of the model's inputs, and the block batches it needs.
  const DataPacking packing = ioEncoder.getDataPacking(numElements);
  const NumberConfig& numberConfig = heRunReq.getAesNumberConfig();
  const AesTtPacker::Locations locations =
      AesTtPacker::getDefaultLocationsForEncryption(packing.getNumSlotsInOrigTensors(), numberConfig);
  const auto numBatches = static_cast<std::size_t>(
      AesTtPacker::getNumRequiredBatches(locations, static_cast<uint64_t>(emptyHe->slotCount())));

  // A placeholder key: the simulation computes nothing, so its value plays no part. A compressed
  // key is expanded at its add-round-key chain index when it is loaded.
  AesKey key(*emptyHe, VERBOSITY_NONE);
  key.heEncrypt(std::vector<uint8_t>(heRunReq.getAesKeySize() / 8, 0), false);
  if (heRunReq.getCompressAesKey())
    key.setChainIndex(key.getChainIndexAtAddRoundKey());
  const AesConverter converter(*emptyHe, key, VERBOSITY_NONE, std::cout);

  // One block is decrypted; its cost is charged once per required batch.
  startSimulationStep(emptyHe);
  const AesConverter::DecryptedNumbers res = converter.decryptAesCtr(
      AesUtils::getEmptyIv(), {std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0)}, numberConfig);
  stopSimulationStep(emptyHe, minChainIndex);
  always_assert(res.size() == 1);
  aesDecryptStats.assign(numBatches, emptyHe->getRunStats());

  AesTtPacker::BlockBatches batches(numBatches);
  for (auto& batch : batches)
    for (const std::shared_ptr<CTile>& tile : res.front())
      batch.push_back(std::make_shared<CTile>(*tile));

  startSimulationStep(emptyHe);
  AesTtPacker::pack(inputs, packing, batches, locations);
  stopSimulationStep(emptyHe, minChainIndex);
  aesPackStats = emptyHe->getRunStats();
}

void HeProfileOptimizer::prepareGenericPackingInputs(
    const std::shared_ptr<EmptyContext>& emptyHe, const ModelIoEncoder& ioEncoder, std::optional<int> numElements,
    EncryptedData& inputs, std::vector<std::shared_ptr<const CTileTensor>>& packedInputs,
    std::shared_ptr<const RunStats>& encryptStats, std::shared_ptr<const RunStats>& adjustStats,
    const ModelMode& modelMode, HeProfile& profile, int& minChainIndex) const
{
  std::vector<DoubleTensor> randomInputs;
  for (const PlainTensorMetadata& metadata : plain.getInputsPlainTensorMetadata()) {
    std::vector<int> shape = metadata.getShape();
    if (modelMode.hasInputsBatchDim()) {
      always_assert(metadata.getBatchDim().has_value());
      shape.at(*metadata.getBatchDim()) = numElements.value();
    }
    DoubleTensor t(shape);
    t.initRandom();
    randomInputs.push_back(std::move(t));
  }
  const TTEncoder encoder(*emptyHe, NONE);

  startSimulationStep(emptyHe);
  std::vector<std::shared_ptr<const CTileTensor>> packed;
  for (const DoubleTensor& t : randomInputs) {
    auto c = std::make_shared<CTileTensor>(*emptyHe);
    encoder.encodeEncryptGenericPacking(*c, t, heRunReq.getGenericPackingConfig());
    packed.push_back(std::move(c));
  }
  stopSimulationStep(emptyHe, minChainIndex);
  encryptStats = emptyHe->getRunStats();

  startSimulationStep(emptyHe);
  const bool consumed = ioEncoder.adjustGenericPackingInputs(inputs, packed);
  stopSimulationStep(emptyHe, minChainIndex);
  adjustStats = emptyHe->getRunStats();

  packedInputs = std::move(packed);
  if (!emptyHe->getAutomaticBootstrapping())
    profile.measures.chainIndexConsumedTotal = consumed ? 1 : 0;
}

} // namespace orvane
