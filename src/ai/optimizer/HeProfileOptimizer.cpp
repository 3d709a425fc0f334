// The profile optimiser: construction, the checks of an explicit requirement, the simulation steps,
// the reasons, and the driver over the model's modes.

#include "ai/optimizer/HeProfileOptimizer.h"

#include "ai/model/HeModel.h"
#include "ai/model/PlainModel.h"
#include "ai/optimizer/OmpThreadCountScope.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryUtils.h"

#include <omp.h>

#include <algorithm>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane {

HeProfileOptimizer::HeProfileOptimizer(const PlainModel& plainVal, const HeRunRequirements& heRunReqVal)
    : plain(plainVal), heRunReq(heRunReqVal)
{
  plain.validateInit();
  const PlainModelHyperParams& hp = plain.getHyperParams();
  if (plain.getInputsBatchDim().has_value()) {
    if (plain.isFitMode())
      modelFixedBatchSize = hp.fitHyperParams.fitBatchSize;
    else if (hp.modelSpecifiedFixedBatchSize)
      modelFixedBatchSize = plain.getRequirementForFixedBatchSize();
  }
  noFixedTileBatchSize = heRunReq.noFixedBatchSize ? true : hp.modelSpecifiedFixedBatchSize;
  validateSearchableContextOption();
  const auto& options = heRunReq.getHeContextOptions();
  const bool slotsOutsideContext = options.size() == 1 && heRunReq.fixedNumSlots != -1 &&
                                   !heRunReq.explicitHeConfReq.has_value() &&
                                   (heRunReq.fixedNumSlots < options.front()->getMinSupportedNumSlots() ||
                                    heRunReq.fixedNumSlots > options.front()->getMaxSupportedNumSlots());
  heRunReq.validateOfferedSettings(slotsOutsideContext ? getModelDepthWithFreeSlots() : std::nullopt);
  heRunReq.validate(plain.isFitMode(), modelFixedBatchSize);
  always_assert(heRunReq.getHeContextOptions().size() == 1);
  he = heRunReq.getHeContextOptions().front();
  if (heRunReq.explicitHeConfReq.has_value()) {
    always_assert(he->getActualConfigRequirement(*heRunReq.explicitHeConfReq) == *heRunReq.explicitHeConfReq);
    validateExplicitHeConfReqPublicFunctions();
  }
  estimatedMeasures = he->getEstimatedMeasures();
  // The search changes the thread count while it runs; the run uses the caller's. A prediction of
  // the samples the batch size was asked for holds every batch they fill.
  const bool pricesSamples = !plain.isFitMode() && plain.getInputsBatchDim().has_value() &&
                             heRunReq.userProvidedBatchSize() && !heRunReq.noFixedBatchSize;
  runMemory =
      std::make_unique<RunMemory>(estimatedMeasures, he->getMemoryPoolCapBytes(), he->getMemoryPoolMinBlockBytes(),
                                  std::max(1, omp_get_max_threads()), pricesSamples ? heRunReq.batchSize : -1);
  // The data-segment limit counts the further threads' arenas' pages as they are committed.
  runMemory->setDataSegmentBound(heRunReq.getUsableAddressSpaceKind() == MemoryLimit::DATA_SEGMENT);
}

HeProfileOptimizer::~HeProfileOptimizer() = default;

std::optional<int> HeProfileOptimizer::getModelDepthWithFreeSlots() const
{
  HeRunRequirements freeSlots = heRunReq;
  freeSlots.fixedNumSlots = -1;
  try {
    // The depth is the model's whatever the limits: the best profile found counts, within them or
    // not, and the search prices no memory advice.
    HeProfileOptimizer search(plain, freeSlots);
    search.adviseMemory = false;
    std::ostringstream reasons;
    search.getOptimizedProfile(false, reasons);
    const std::optional<HeProfile>& found = search.bestProfile;
    if (found.has_value())
      return found->heConfReq.bootstrappable ? std::nullopt : std::optional<int>(found->heConfReq.multiplicationDepth);
    // No ring holds it: the least depth a refused candidate consumed is the one a profile needs.
    std::optional<int> least;
    for (const auto& [reason, entry] : search.getReasons())
      if (entry.second >= 0 && (!least.has_value() || entry.second < *least))
        least = entry.second;
    return least;
  } catch (const std::invalid_argument&) {
    // Another setting the search refuses: compile's own validation names it.
    return std::nullopt;
  }
}

void HeProfileOptimizer::validateSearchableContextOption() const
{
  const auto& options = heRunReq.getHeContextOptions();
  if (options.size() != 1)
    return;
  // The search walks the slot counts the context type supports; a type that has none to give
  // (the mockup, which computes in the clear) has no profile to search for.
  try {
    options.front()->getMinSupportedNumSlots();
    options.front()->getMaxSupportedNumSlots();
  } catch (const std::runtime_error&) {
    // The backend's own refusal names a C++ function; the user needs the backend and the fix.
    const std::string name = options.front()->getContextFileHeaderCode();
    throw std::invalid_argument("The HE context option " + name + " cannot be compiled for (the " + name +
                                " backend has no slot counts to search): compile with the context option \"SEAL_CKKS\" "
                                "(with set_not_secure() for a "
                                "quick trial); the profile it finds runs on the mockup after set_not_secure_mockup()");
  }
}

void HeProfileOptimizer::validateExplicitHeConfReqPublicFunctions() const
{
  always_assert(heRunReq.explicitHeConfReq.has_value());
  const PublicFunctions& pf = heRunReq.explicitHeConfReq->publicFunctions;
  const std::string prefix = "Explicit HE config requirement in HE run requirements must contain ";
  if (!pf.encrypt)
    throw std::runtime_error(prefix + "encrypt key");
  if (!pf.relinearize)
    throw std::runtime_error(prefix + "relinearize key");
  if (pf.conjugate != ConjugationSupport::DEFAULT)
    throw std::runtime_error(prefix + "conjugate key");
}

// ---------------------------------------------------------------- reasons

namespace {

// packingText describes a layout as the user sees it: the values each ciphertext holds along the
// input's dimensions and, where the batch dimension is split across ciphertexts, the samples each
// holds ("Packing: a batch of 64 samples per ciphertext (its 1024 slots as 64 x 16)").
std::string packingText(const TTShape& layout, std::optional<int> batchDim)
{
  std::string sizes;
  for (int i = 0; i < layout.getNumDims(); ++i)
    sizes += (i == 0 ? "" : " x ") + std::to_string(layout.getDim(i).getTileSize());
  if (batchDim.has_value() && *batchDim >= 0 && *batchDim < layout.getNumDims() &&
      layout.getDim(*batchDim).isIncomplete()) {
    const int samples = layout.getDim(*batchDim).getTileSize();
    return "Packing: a batch of " + std::to_string(samples) + (samples == 1 ? " sample" : " samples") +
           " per ciphertext (its " + std::to_string(layout.getNumSlotsInTile()) + " slots as " + sizes + ")\n";
  }
  return "Packing: " + sizes + " values per ciphertext\n";
}

} // namespace

void HeProfileOptimizer::storeReason(const std::string& reason, const std::optional<TTShape>& layout,
                                     const std::optional<HeConfigRequirement>& heConfReq,
                                     std::optional<int> depth) const
{
  std::string details;
  if (layout.has_value())
    details += packingText(*layout, plain.getInputsBatchDim());
  if (heConfReq.has_value())
    details += heConfReq->toString(VERBOSITY_REGULAR);
  if (depth.has_value())
    details += "Multiplication depth required: " + std::to_string(*depth) + "\n";
  const int storedDepth = depth.value_or(-1);
#pragma omp critical(updateErrors)
  {
    auto it = reasons.find(reason);
    if (it == reasons.end())
      reasons.emplace(reason, ReasonEntry(details, storedDepth));
    else if (depth.has_value() && *depth < it->second.second)
      it->second = ReasonEntry(details, storedDepth);
  }
}

std::string HeProfileOptimizer::describeDepthShortfall() const
{
  if (!depthShortfall.has_value() || depthShortfall->needed <= depthShortfall->held)
    return "";
  const DepthShortfall& d = *depthShortfall;
  const std::string code = he->getContextFileHeaderCode();
  const bool bootstraps = he->getTraits().getSupportsCKKSBootstrapping();
  // A run stopped where the simulation ends has no measured depth: the bound is all there is to say.
  const std::string levels = d.atLeast ? "needs " + std::to_string(d.needed) +
                                             " or more multiplication levels (compile stops following its run at " +
                                             std::to_string(d.needed) + ")"
                                       : "uses " + std::to_string(d.needed) + " multiplication levels";
  const std::string shortfall = "The model " + levels + ", while the deepest ring searched " + d.ring + " holds " +
                                std::to_string(d.held) + (bootstraps ? "" : ", and " + code + " does not bootstrap") +
                                ". ";
  // A model whose own setting sets its depth (a fit's epochs) names it, as its reasons do.
  if (!d.modelAdvice.empty())
    return shortfall + d.modelAdvice;
  // More slots help only where a larger ring holds the levels: the fewest that do, with the integer
  // precision the model's values need there.
  std::string moreSlots;
  if (d.moreSlots != -1) {
    const std::string slots = std::to_string(d.moreSlots);
    moreSlots =
        ", or allow more slots: call " +
        (d.moreSlotsIntegerBits == -1
             ? ""
             : "HeRunRequirements.set_integer_part_precision(" + std::to_string(d.moreSlotsIntegerBits) + ") and ") +
        "set_fixed_num_slots(" + slots + ") (a ring of " + slots + " slots holds " + std::to_string(d.moreSlotsDepth) +
        " levels" + (d.moreSlotsIntegerBits == -1 ? "" : " at that integer precision") + ")";
  }
  return shortfall + "Make the model shallower (at most " + std::to_string(d.held) +
         " levels: fewer layers, or activations of lower degree)" + moreSlots + "." +
         (d.layerAdvice.empty() ? "" : " " + d.layerAdvice);
}

void HeProfileOptimizer::printReasons(std::ostream& out) const
{
  out << "Printing representative reasons for not finding a feasible HE profile:" << std::endl << std::endl;
  for (const auto& [reason, entry] : reasons)
    out << "**********" << std::endl << reason << std::endl << entry.first << std::endl;
}

std::string HeProfileOptimizer::requirementText(const HeConfigRequirement& heConfReq)
{
  return "(with " + std::to_string(heConfReq.numSlots) + " slots, security level " +
         std::to_string(heConfReq.securityLevel) + ", fractional precision " +
         std::to_string(heConfReq.fractionalPartPrecision) + " and integer precision " +
         std::to_string(heConfReq.integerPartPrecision) + ")";
}

// ---------------------------------------------------------------- simulation steps

void HeProfileOptimizer::startSimulationStep(const std::shared_ptr<EmptyContext>& emptyHe)
{
  emptyHe->startOperationCountTrack();
}

void HeProfileOptimizer::stopSimulationStep(const std::shared_ptr<EmptyContext>& emptyHe, int& minChainIndex,
                                            int& maxChainIndex)
{
  stopSimulationStep(emptyHe, minChainIndex);
  const int stepMax = emptyHe->getRunStats()->getMaxChainIndex();
  if (stepMax != -1 && (maxChainIndex == -1 || stepMax > maxChainIndex))
    maxChainIndex = stepMax;
}

void HeProfileOptimizer::stopSimulationStep(const std::shared_ptr<EmptyContext>& emptyHe, int& minChainIndex)
{
  emptyHe->stopOperationCountTrack();
  // A step that set no chain index (-1) says nothing of the range: it must not reset the fold.
  const int stepMin = emptyHe->getRunStats()->getMinChainIndex();
  if (stepMin != -1 && (minChainIndex == -1 || stepMin < minChainIndex))
    minChainIndex = stepMin;
}

// ---------------------------------------------------------------- the driver

void HeProfileOptimizer::printOutOfMemory(const HeRunRequirements& heRunReq, std::ostream& out)
{
  // Under a memory cgroup or the machine's memory the kernel reclaims or kills: a failed
  // allocation comes from the address-space or data limit when one is set.
  const bool mapped = !heRunReq.getUsableAddressSpaceSource().empty();
  const std::string& source = mapped ? heRunReq.getUsableAddressSpaceSource() : heRunReq.getUsableMemorySource();
  const int64_t room = mapped ? heRunReq.getUsableAddressSpaceLimit() : heRunReq.getUsableMemoryLimit();
  // The simulations of the run took all the room they had: they need more than it, the least the
  // process must be given.
  const bool known = !source.empty() && room != HeRunRequirements::UNSET_LIMIT;
  // With no room left at all, "more than 0 MiB" would say nothing: the limit and what is mapped do.
  const bool someRoom = known && room > 0;
  out << "Couldn't search the HE profiles: this process ran out of memory while compile simulated the run"
      << (someRoom ? ": the simulations need more than the " + MemoryUtils::formatMebibytes(room) +
                         " this process may use (" + source + ")"
          : known ? ": this process has no room left for them (" + source + ")"
                  : "")
      << ". Free what earlier steps hold (contexts, models, encrypted data) before compiling, or run with more "
         "memory"
      << (someRoom ? " (more than " + MemoryUtils::formatMebibytes(room) + " free)" : "") << "." << std::endl;
}

bool HeProfileOptimizer::searchAndPrice(bool verbose, std::ostream& out) const
{
  bestProfile.reset();
  try {
    // The search prices every candidate as if it had simulated layouts on all the run's threads;
    // the profile it chooses is priced again with the threads its simulations may have touched.
    runMemory->setLayoutsSimulated(-1);
    const std::vector<ModelMode> modes = plain.getEmptyHeModel(*he)->getModelModes(plain);
    for (std::size_t i = 0; i < modes.size(); ++i) {
      std::optional<HeProfile> res = searchProfilesForMode(modes[i], verbose, out);
      if (i == 0 || isBetter(res, bestProfile))
        bestProfile = std::move(res);
    }
    runMemory->setLayoutsSimulated(layoutsSimulated.load());
    // What the search left mapped (the estimates it read, its simulations): the heap they grew, whose
    // freed blocks stay below those that live on. A second search leaves little more; the most of
    // both counts.
    const int64_t mappedAfter = mappedAtRoomReading >= 0 ? MemoryUtils::getMappedBytes() : -1;
    if (mappedAfter > mappedAtRoomReading) {
      const int64_t left =
          (mappedAfter - mappedAtRoomReading + SEARCH_LEFT_STEP - 1) / SEARCH_LEFT_STEP * SEARCH_LEFT_STEP;
      const int64_t reusableAfter = reusableAtRoomReading >= 0 ? MemoryUtils::getReusableMappedBytes() : -1;
      const int64_t freed = reusableAfter >= 0 ? reusableAfter - reusableAtRoomReading : 0;
      if (left > runMemory->getSearchLeftMapped())
        runMemory->setSearchLeftMapped(left, freed / SEARCH_LEFT_STEP * SEARCH_LEFT_STEP);
    }
    if (bestProfile.has_value())
      priceRunMemory(*bestProfile);
  } catch (const std::bad_alloc&) {
    // The search's simulations hold little; a process without even that has no room for a run.
    bestProfile.reset();
    printSearchOutOfMemory(out);
    return false;
  }
  return true;
}

std::optional<HeProfile> HeProfileOptimizer::getOptimizedProfile(bool verbose, std::ostream& out) const
{
  bestProfile.reset();
  depthShortfall.reset();
  modelRefused.reset();
  std::string unoffered = plain.getUnofferedPrecisionsText(heRunReq, *he);
  if (!unoffered.empty() && adviseMemory && heRunReq.fixedNumSlots != -1 && !heRunReq.explicitHeConfReq.has_value() &&
      unoffered == heRunReq.getUnofferedPrecisionsText()) {
    // The fixed slots leave the precisions no ring: name the counts that hold the model's depth
    // (not in the quiet searches for advice, which print no reason). A text the model words
    // itself stays.
    const std::optional<int> depth = getModelDepthWithFreeSlots();
    if (depth.has_value())
      unoffered = heRunReq.getUnofferedPrecisionsText(depth);
  }
  if (!unoffered.empty()) {
    out << "Couldn't find any feasible HE profile: " << unoffered << std::endl;
    return std::nullopt;
  }
  const int64_t leftBefore = runMemory->getSearchLeftMapped();
  if (!searchAndPrice(verbose, out))
    return std::nullopt;
  // The candidates were priced without what the search left mapped, which the profile found may
  // not fit with: a search with it priced for every candidate finds the best that does (a smaller
  // ring or batch), or refuses with the reasons.
  if (runMemory->getSearchLeftMapped() > leftBefore && bestProfile.has_value() &&
      !doesProfileSatisfiesLimitations(*bestProfile) && !searchAndPrice(verbose, out))
    return std::nullopt;

  if (bestProfile.has_value() && doesProfileSatisfiesLimitations(*bestProfile)) {
    HeProfile profile = *bestProfile;
    profile.circuitOptimization = heRunReq.circuitOptimization;
    profile.circuitSchedulingStrategy = heRunReq.circuitSchedulingStrategy;
    profile.circuitNumThreads = heRunReq.circuitNumThreads;
    profile.circuitMemoryLimit = heRunReq.circuitMemoryLimit;
    profile.circuitGpuWorkers = heRunReq.circuitGpuWorkers;
    profile.circuitGpuMemoryLimit = heRunReq.circuitGpuMemoryLimit;
    if (verbose) {
      out << "Recommending the following HE profile:" << std::endl << profile;
      const ModelMeasures& m = profile.measures;
      const int64_t expected =
          plain.isFitMode() ? m.fitCpuTime : m.decryptOutputCpuTime + m.encryptInputCpuTime + m.predictCpuTime;
      if (expected > longRunWarningThreshold)
        out << "Warning: the recommended profile computation time is expected to be long (" << expected / 1000000
            << " seconds)" << std::endl;
    }
    return profile;
  }

  if (bestProfile.has_value()) {
    out << "Couldn't find any HE profile that meets the HE run requirements with respect to memory and/or timing."
        << std::endl
        << "Found the following feasible profile that does not meet the HE run requirements:" << std::endl
        << *bestProfile << std::endl;
    printExceededLimits(*bestProfile, out);
    return std::nullopt;
  }

  out << "Couldn't find any feasible HE profile. Consider using a different library, relaxing your security and "
         "precision requirements and/or simplifying your model."
      << std::endl;
  // The cause: the depth no ring holds, else what of its data the model refused on the largest ring.
  const std::string shortfall = describeDepthShortfall();
  const std::string summary = !shortfall.empty()         ? shortfall
                              : modelRefused.has_value() ? plain.getProfileRefusalSummary(*modelRefused, *he)
                                                         : "";
  if (!summary.empty())
    out << summary << std::endl;
  printReasons(out);
  return std::nullopt;
}

std::optional<HeProfile> HeProfileOptimizer::refuseMode(const ModelMode& modelMode, const std::string& rest) const
{
  storeReason("Model defines mode " + modelMode.name + rest, std::nullopt, std::nullopt, std::nullopt);
  return std::nullopt;
}

std::optional<HeProfile> HeProfileOptimizer::searchProfilesForMode(const ModelMode& modelMode, bool verbose,
                                                                   std::ostream& out) const
{
  if (verbose)
    out << "*** Searching profiles for mode " << modelMode.name << " ***" << std::endl;
  const int tileDims = modelMode.tileDims;
  if (static_cast<int>(modelMode.degenerateDims.size()) == tileDims)
    throw std::runtime_error("Internal error: " + plain.getClassName() + " defines mode " + modelMode.name +
                             " with degenerate tile dimensions only.");

  // Requirements that conflict with the mode: a reason, and the next mode.
  if (modelMode.minNumSlotsInTile != -1) {
    const int m = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(modelMode.minNumSlotsInTile)));
    if (he->getMaxSupportedNumSlots() < m)
      return refuseMode(modelMode, " that requires minimal number of slots in a tile (" + std::to_string(m) +
                                       ") that is not supported by " + he->getContextFileHeaderCode());
    if (heRunReq.hasFixedNumSlots() && heRunReq.getFixedNumSlots() < m)
      return refuseMode(modelMode, " that requires minimal number of slots in a tile (" + std::to_string(m) +
                                       ") that is higher than the requested fixed number of slots (" +
                                       std::to_string(heRunReq.getFixedNumSlots()) + ")");
  }
  if (!modelMode.hasInputsBatchDim() && heRunReq.userProvidedBatchSize()) {
    const std::string reason = plain.getNoBatchReason();
    return refuseMode(modelMode, " with no batch dimension, cannot include a requirement for batch size: the " +
                                     plain.getKindName() + (reason.empty() ? "" : " " + reason + " and") +
                                     " takes no batch of samples, so no batch size applies: leave out "
                                     "optimize_for_batch_size(" +
                                     std::to_string(heRunReq.batchSize) + ")");
  }
  if (!modelMode.hasInputsBatchDim() && modelFixedBatchSize.has_value() && *modelFixedBatchSize != 1)
    return refuseMode(modelMode,
                      " with no batch dimension, cannot include fixed batch size (fit batch size or model-specified "
                      "fixed batch size) for a value other than 1 as a parameter of the plain model. Given batch size "
                      "is " +
                          std::to_string(*modelFixedBatchSize));
  // A compile that succeeds prints nothing unless verbose: the profile's batch size shows what was taken.
  if (verbose && !modelMode.hasNonDegenerateInputsBatchDim() && heRunReq.userProvidedBatchSize())
    out << "The model defines a mode where the batch dimension is degenerate. Therefore the batch size can't be "
           "tuned. Ignoring the request for batch size."
        << std::endl;
  if (heRunReq.fixedTileLayout.has_value()) {
    const TTShape& layout = *heRunReq.fixedTileLayout;
    const std::string layoutText = layout.toString(VERBOSITY_REGULAR);
    if (layout.getNumDims() != tileDims)
      return refuseMode(modelMode, " that requires " + std::to_string(tileDims) +
                                       "D tiles, which are not compatible with a fixed tile layout of " + layoutText);
    if (modelMode.minNumSlotsInTile != -1 && layout.getNumSlotsInTile() < modelMode.minNumSlotsInTile)
      return refuseMode(modelMode, " that requires a minimal number of slots in tile of " +
                                       std::to_string(modelMode.minNumSlotsInTile) +
                                       ", which is not compatible with a fixed tile layout of " + layoutText);
    if (!modelMode.acceptsTileSizes(layout.getTileSizes()))
      return refuseMode(modelMode, " that requires square matrix tiles (equal first two tile sizes), which are not "
                                   "compatible with a fixed tile layout of " +
                                       layoutText);
    for (int d : modelMode.degenerateDims) {
      layout.validateDimExists(d);
      if (layout.getDim(d).getTileSize() != 1)
        return refuseMode(modelMode, " that requires dimension " + std::to_string(d) +
                                         " to be degenerate, which is not compatible with a fixed tile layout of " +
                                         layoutText);
    }
  }

  visitedLayouts.clear();
  numEvaluatedProfiles = 0;
  std::optional<HeProfile> res;
  {
    // One thread unless a parallel search was asked for; restored also when the search throws.
    const OmpThreadCountScope threads(heRunReq.parallelSearch ? 0 : 1);
    if (modelMode.name == ModelMode::TRANSFORMER_MODE)
      res = runTransformerSearch(modelMode, verbose, out);
    else if (heRunReq.fixedTileLayout.has_value())
      res = evaluateLayout(*heRunReq.fixedTileLayout, modelMode);
    else if (static_cast<int>(modelMode.degenerateDims.size()) == tileDims - 1)
      res = run1DModeSearch(modelMode, verbose, out);
    else if (heRunReq.exhaustiveSearch)
      res = runExhaustiveSearch(modelMode, verbose, out);
    else
      res = runLocalSearch(modelMode, verbose, out);
  }
  if (verbose)
    printSearchSummary(modelMode, res, out);
  return res;
}

void HeProfileOptimizer::printSearchSummary(const ModelMode& modelMode, const std::optional<HeProfile>& res,
                                            std::ostream& out) const
{
  out << "*** Search summary for mode " << modelMode.name << " ***" << std::endl
      << "Profiles evaluated: " << numEvaluatedProfiles.load() << std::endl;
  if (!res.has_value())
    out << "No feasible profiles found";
  else if (doesProfileSatisfiesLimitations(*res))
    out << "Best profile:" << std::endl << *res;
  else
    out << "No profiles found to meet the HE run requirements, found the following feasible profile that does not "
           "meet the HE run requirements:"
        << std::endl
        << *res;
  out << std::endl;
}

} // namespace orvane
