// The profile optimiser's measures: pricing a simulation, its completeness, the distance from the
// limits, the comparison of two profiles, and the finalisation of a usable profile.

#include "ai/optimizer/HeProfileOptimizer.h"

#include "ai/model/HeModel.h"
#include "ai/model/PlainModel.h"
#include "ai/profile/ContextChain.h"
#include "hebase/HeContext.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/GenericPackingUtils.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// measureText prints a measure as the messages give it: memory in MiB, times in seconds with six
// significant digits (a small limit stays readable).
std::string measureText(int64_t value, bool memory)
{
  if (memory)
    return MemoryUtils::formatMebibytes(value);
  std::ostringstream out;
  out << static_cast<double>(value) / 1000000 << " s";
  return out.str();
}

// An advised change that brings the profile within every limit, and one that only lowers the estimate.
constexpr const char* ADVICE_WITHIN_LIMITS = ", within the limits";
constexpr const char* ADVICE_STILL_ABOVE = ", still above the limits";

// NullBuffer swallows what the searches for advice print.
class NullBuffer : public std::streambuf
{
protected:
  int overflow(int c) override { return c; }
};

// boundByDataSegment is whether the room of the run's mappings is what the data-segment limit leaves,
// not the address-space limit.
bool boundByDataSegment(const HeRunRequirements& req)
{
  return req.getUsableAddressSpaceKind() == MemoryLimit::DATA_SEGMENT;
}

// threadMappedBytes is what each OpenMP thread besides the first takes of that room: its stack and
// arena of the address space, its stack of the data segment.
int64_t threadMappedBytes(bool dataSegment)
{
  return MemoryUtils::getThreadMebibytes(dataSegment ? MemoryLimit::DATA_SEGMENT : MemoryLimit::ADDRESS_SPACE) << 20;
}

// mappedMeasureName is the name of the run's mapped memory in the refusals, after the limit that
// bounds it.
std::string mappedMeasureName(bool dataSegment) { return dataSegment ? "run data segment" : "run address space"; }

// heldMemoryText is the sentence that says how much of the limit of kind this process holds before
// the run (figures as the limits were read), and the fixes: free what earlier steps hold, or give
// the run what it lacks (measure over room, bytes); "" when the figures are unknown.
std::string heldMemoryText(MemoryLimit kind, const MemoryFigures& figures, int64_t measure, int64_t room)
{
  constexpr int64_t mebibyte = int64_t{1} << 20;
  const int64_t lacking = std::max<int64_t>(measure - room, 0);
  const std::string freeEarlier =
      "free what earlier steps still hold (contexts, models, encrypted data, large arrays) before compiling";
  const bool mapping = kind == MemoryLimit::ADDRESS_SPACE || kind == MemoryLimit::DATA_SEGMENT;
  if (mapping) {
    const bool addressSpace = kind == MemoryLimit::ADDRESS_SPACE;
    const int64_t held = addressSpace ? figures.mapped : figures.data;
    const int64_t limit = addressSpace ? figures.addressSpaceLimit : figures.dataLimit;
    if (held < 0 || limit < 0)
      return "";
    // The limit the run fits in, to the whole MiB above.
    const int64_t raised = (limit * mebibyte + lacking + mebibyte - 1) / mebibyte * mebibyte;
    return std::string("This process already ") + (addressSpace ? "maps " : "uses ") +
           MemoryUtils::formatMebibytes(held * mebibyte) + " of its " +
           (addressSpace ? "address-space limit (ulimit -v, RLIMIT_AS)"
                         : "data-segment limit (ulimit -d, RLIMIT_DATA)") +
           " of " + MemoryUtils::formatMebibytes(limit * mebibyte) + " before the run: " + freeEarlier +
           ", or raise the limit to at least " + MemoryUtils::formatMebibytes(raised) + ".";
  }
  if ((kind != MemoryLimit::AVAILABLE_MEMORY && kind != MemoryLimit::CGROUP) || figures.resident < 0)
    return "";
  const std::string more = MemoryUtils::formatMebibytes((lacking + mebibyte - 1) / mebibyte * mebibyte);
  return "This process already holds " + MemoryUtils::formatMebibytes(figures.resident * mebibyte) +
         " resident before the run: " + freeEarlier +
         (kind == MemoryLimit::CGROUP ? ", or raise its memory cgroup's limit by at least " + more
                                      : ", or run where at least " + more + " more memory is available") +
         ".";
}

} // namespace

// ---------------------------------------------------------------- pricing

void HeProfileOptimizer::populateMeasures(
    HeProfile& profile, int numSlots, int chainIndexOffset, const std::shared_ptr<HeModel>& heModel,
    const std::optional<ModelTileCounts>& encodedTiles, const EncryptedData& inputs,
    const std::vector<std::shared_ptr<const CTileTensor>>& packedInputs, const EncryptedData& outputs,
    const std::shared_ptr<const RunStats>& initModelStats, const std::shared_ptr<const RunStats>& encryptInputStats,
    const std::shared_ptr<const RunStats>& predictOrFitStats, const std::shared_ptr<const RunStats>& decryptModelStats,
    const std::shared_ptr<const RunStats>& decryptOutputStats,
    const std::vector<std::shared_ptr<const RunStats>>& aesDecryptStats,
    const std::shared_ptr<const RunStats>& aesPackStats, const std::shared_ptr<const RunStats>& adjustInputStats) const
{
  ModelMeasures& m = profile.measures;
  // Generically packed inputs are encrypted at the explicit requirement's generic-packing chain
  // index, which the simulation's deeper chain shifts by its own amount.
  int encryptOffset = chainIndexOffset;
  if (heRunReq.useGenericPackingInputs && !profile.heConfReq.bootstrappable) {
    always_assert(heRunReq.explicitHeConfReq.has_value());
    encryptOffset =
        packedInputs.at(0)->getChainIndex() - GenericPackingUtils::getChainIndex(*heRunReq.explicitHeConfReq);
  }
  // unpriced: a step took place whose operations the estimates do not reach (a run too deep).
  bool unpriced = false;
  const auto price = [&](const std::shared_ptr<const RunStats>& stats, int64_t& measure, int offset) {
    if (!stats)
      return;
    measure = stats->getTotalCpuTime(estimatedMeasures, offset);
    unpriced = unpriced || measure == -1;
  };

  price(initModelStats, m.initModelCpuTime, chainIndexOffset);
  if (!aesDecryptStats.empty()) {
    // One simulated block, charged once per required batch.
    int64_t total = 0;
    for (const auto& stats : aesDecryptStats) {
      const int64_t t = stats->getTotalCpuTime(estimatedMeasures, chainIndexOffset);
      if (t == -1) {
        total = -1;
        break;
      }
      total += t;
    }
    m.decryptAesInputCpuTime = total;
    unpriced = unpriced || total == -1;
  }
  price(aesPackStats, m.packAesInputCpuTime, chainIndexOffset);
  price(adjustInputStats, m.adjustGenericInputCpuTime, chainIndexOffset);
  price(encryptInputStats, m.encryptInputCpuTime, encryptOffset);
  price(predictOrFitStats, plain.isFitMode() ? m.fitCpuTime : m.predictCpuTime, chainIndexOffset);
  price(decryptModelStats, m.decryptModelCpuTime, chainIndexOffset);
  price(decryptOutputStats, m.decryptOutputCpuTime, chainIndexOffset);

  if (profile.optimalBatchSize != -1) {
    const int64_t computeTime = plain.isFitMode() ? m.fitCpuTime : m.predictCpuTime;
    m.throughput = static_cast<double>(inputs.getNumBatches()) * profile.optimalBatchSize * 1000000.0 /
                   static_cast<double>(computeTime);
  }

  // Bootstraps and rotations of the server's steps.
  std::vector<std::shared_ptr<const RunStats>> serverStats = aesDecryptStats;
  for (const auto& stats : {predictOrFitStats, aesPackStats, adjustInputStats})
    if (stats)
      serverStats.push_back(stats);
  int64_t bootstraps = 0;
  std::set<int32_t> rotations;
  for (const auto& stats : serverStats) {
    bootstraps += stats->getOperationCount(RunStats::BOOTSTRAP) + stats->getOperationCount(RunStats::BOOTSTRAP_REAL);
    for (int r : stats->getRotations())
      rotations.insert(r);
  }
  m.bootstraps = static_cast<int>(bootstraps);
  m.rotations.assign(rotations.begin(), rotations.end());

  // A run deeper than the estimates reach is turned down for its depth (validateMeasures): its
  // memory cannot be priced either, and is left unmeasured.
  // The simulation left the peak count of live ciphertexts here; it is priced below.
  const int64_t peakLiveCiphertexts = m.predictMemory;
  std::vector<std::pair<int, int64_t>> loopIterationMemory = std::move(m.loopIterationMemory);
  std::vector<std::pair<int, int64_t>> loopIterationLevelledMemory = std::move(m.loopIterationLevelledMemory);
  m.predictMemory = -1;
  m.loopIterationMemory.clear();
  m.loopIterationLevelledMemory.clear();
  if (unpriced)
    return;
  m.modelMemory = encodedTiles.has_value() ? heModel->getEstimatedTilesMemoryUsageBytes(*encodedTiles)
                                           : heModel->getEstimatedModelMemoryUsageBytes();
  const auto tensorsMemory = [&](const std::vector<std::shared_ptr<const CTileTensor>>& tensors, int offset) {
    int64_t total = 0;
    for (const auto& t : tensors)
      total += getCTilesMemory(t->getNumUsedTiles(), t->getChainIndex() - offset, numSlots);
    return total;
  };
  const auto dataMemory = [&](const EncryptedData& data, int offset) {
    int64_t total = 0;
    for (std::size_t b = 0; b < data.getNumBatches(); ++b)
      total += tensorsMemory(data.getBatch(b).getItems(), offset);
    return total;
  };
  if (!heRunReq.useAesInputs)
    m.inputMemory = heRunReq.useGenericPackingInputs ? tensorsMemory(packedInputs, encryptOffset)
                                                     : dataMemory(inputs, encryptOffset);
  if (!plain.isFitMode())
    m.outputMemory = dataMemory(outputs, chainIndexOffset);
  // The peak count of live ciphertexts, each priced at the highest chain index of the inputs; one
  // parallel iteration's peak, each ciphertext at its own chain index.
  int inputChainIndex = -1;
  for (std::size_t b = 0; b < inputs.getNumBatches(); ++b)
    for (const auto& t : inputs.getBatch(b).getItems())
      inputChainIndex = std::max(inputChainIndex, t->getChainIndex() - encryptOffset);
  if (inputChainIndex >= 0 && peakLiveCiphertexts >= 0) {
    m.predictMemory = getCTilesMemory(static_cast<int>(peakLiveCiphertexts), inputChainIndex, numSlots);
    m.loopIterationMemory = std::move(loopIterationMemory);
    m.loopIterationLevelledMemory = std::move(loopIterationLevelledMemory);
  }

  if (heRunReq.systemSpecSet) {
    always_assert(!plain.isFitMode());
    always_assert(!heRunReq.useAesInputs);
    m.clientLatency = static_cast<int64_t>(static_cast<double>(m.decryptOutputCpuTime + m.encryptInputCpuTime) /
                                           heRunReq.clientParallelizationSpeedup);
    m.serverLatency =
        static_cast<int64_t>(static_cast<double>(m.predictCpuTime) / heRunReq.serverParallelizationSpeedup);
    m.clientUploadTime = m.inputMemory * 1000000 / heRunReq.clientUploadSpeed;
    m.serverUploadTime = m.outputMemory * 1000000 / heRunReq.serverUploadSpeed;
    m.latency = m.clientLatency + m.serverLatency + m.clientUploadTime + m.serverUploadTime;
  }
}

bool HeProfileOptimizer::validateMeasures(const HeProfile& profile) const
{
  const ModelMeasures& measures = profile.measures;
  bool priced = measures.initModelCpuTime != -1;
  if (heRunReq.useAesInputs)
    priced = priced && measures.decryptAesInputCpuTime != -1 && measures.packAesInputCpuTime != -1;
  else
    priced = priced && measures.encryptInputCpuTime != -1;
  if (heRunReq.useGenericPackingInputs)
    priced = priced && measures.adjustGenericInputCpuTime != -1;
  if (plain.isFitMode())
    priced = priced && measures.fitCpuTime != -1 && measures.decryptModelCpuTime != -1;
  else
    priced = priced && measures.predictCpuTime != -1 && measures.decryptOutputCpuTime != -1;
  if (priced)
    return true;

  // An estimate is missing: the model needs more depth than the estimates cover.
  const HeConfigRequirement& heConfReq = profile.heConfReq;
  always_assert(!heConfReq.automaticBootstrapping);
  always_assert(measures.chainIndexConsumedTotal != -1);
  storeReason("Model requires multiplication depth higher than what's present in " + he->getContextFileHeaderCode() +
                  " benchmarks " + requirementText(heConfReq),
              profile.tileLayout, std::nullopt, measures.chainIndexConsumedTotal);
  return false;
}

// ---------------------------------------------------------------- limits and comparison

std::vector<HeProfileOptimizer::MeasuredLimit> HeProfileOptimizer::getMeasuredLimits(const HeProfile& profile) const
{
  const ModelMeasures& m = profile.measures;
  const HeRunRequirements& r = heRunReq;
  // The inference holds the whole run at once: the run memory when it was estimated, else the
  // larger of the sum of its parts and the context with the peak of live ciphertexts.
  int64_t inferenceMemory = m.inputMemory + m.outputMemory + m.contextMemory + m.modelMemory;
  if (m.predictMemory >= 0)
    inferenceMemory = std::max(inferenceMemory,
                               m.contextMemory + m.predictMemory + (profile.getIsModelEncrypted() ? 0 : m.modelMemory));
  if (m.runMemory >= 0)
    inferenceMemory = std::max(inferenceMemory, m.runMemory);
  // The client holds too what its encoder keeps in the clear to bound the model's values.
  const int64_t clientMemory = m.inputMemory + m.outputMemory + m.contextMemory + plain.getClientPlainCopyBytes();
  const int64_t clientCpuTime = m.encryptInputCpuTime + m.decryptOutputCpuTime;
  const int64_t inferenceCpuTime = clientCpuTime + m.predictCpuTime;
  const bool fit = plain.isFitMode();
  const bool aes = r.useAesInputs;
  const MeasuredTerm model{"model memory", m.modelMemory, true};
  const MeasuredTerm input{"input memory", m.inputMemory, !aes};
  const MeasuredTerm output{"output memory", m.outputMemory, !fit};
  const MeasuredTerm context{"context memory", m.contextMemory, true};
  const MeasuredTerm predict{"predict CPU time", m.predictCpuTime, !fit};
  const MeasuredTerm fitTime{"fit CPU time", m.fitCpuTime, fit};
  const MeasuredTerm initModel{"init model CPU time", m.initModelCpuTime, true};
  const MeasuredTerm encrypt{"encrypt input CPU time", m.encryptInputCpuTime, !aes};
  const MeasuredTerm decrypt{"decrypt output CPU time", m.decryptOutputCpuTime, !fit};
  return {
      {"model memory", m.modelMemory, r.getMaxModelMemory(), true, {model}},
      {"input memory", m.inputMemory, r.maxInputMemory, true, {input}},
      {"output memory", m.outputMemory, r.maxOutputMemory, true, {output}},
      {"context memory", m.contextMemory, r.maxContextMemory, true, {context}},
      {"batch memory", m.inputMemory + m.outputMemory, r.maxBatchMemory, true, {input, output}},
      {"client inference memory", clientMemory, r.maxClientInferenceMemory, true, {input, output, context}},
      {"inference memory", inferenceMemory, r.maxInferenceMemory, true, {input, output, context, model}},
      {"predict CPU time", m.predictCpuTime, r.maxPredictCpuTime, false, {predict}},
      {"fit CPU time", m.fitCpuTime, r.maxFitCpuTime, false, {fitTime}},
      {"init model CPU time", m.initModelCpuTime, r.maxInitModelCpuTime, false, {initModel}},
      {"encrypt input CPU time", m.encryptInputCpuTime, r.maxEncryptInputCpuTime, false, {encrypt}},
      {"decrypt output CPU time", m.decryptOutputCpuTime, r.maxDecryptOutputCpuTime, false, {decrypt}},
      {"client inference CPU time", clientCpuTime, r.maxClientInferenceCpuTime, false, {encrypt, decrypt}},
      {"inference CPU time", inferenceCpuTime, r.maxInferenceCpuTime, false, {encrypt, decrypt, predict}},
      // What this process may keep resident and may map bound what it prices of the run; an
      // unpriced part counts as 0.
      {"run memory", m.runMemory, r.getUsableMemoryLimit(), true, {}},
      {"run address space", m.runAddressSpace, r.getUsableAddressSpaceLimit(), true, {}},
  };
}

double HeProfileOptimizer::getMaxMeasuredToRequiredRatio(const HeProfile& profile) const
{
  const std::vector<MeasuredLimit> limits = getMeasuredLimits(profile);
  double res = static_cast<double>(limits[0].measure) / static_cast<double>(limits[0].limit);
  for (const MeasuredLimit& l : limits)
    res = std::max(res, static_cast<double>(l.measure) / static_cast<double>(l.limit));
  return res;
}

void HeProfileOptimizer::printExceededLimits(const HeProfile& profile, std::ostream& out) const
{
  const std::vector<MeasuredLimit> limits = getMeasuredLimits(profile);
  const auto exceeded = [](const MeasuredLimit& l) {
    return l.limit != HeRunRequirements::UNSET_LIMIT && l.measure > l.limit;
  };
  bool modelMemory = false;
  bool runMemoryExceeded = false;
  bool residentExceeded = false;
  for (const MeasuredLimit& l : limits) {
    if (!exceeded(l))
      continue;
    const std::string name = l.name;
    modelMemory = modelMemory || name == "model memory";
    runMemoryExceeded =
        runMemoryExceeded || name == "run memory" || name == "run address space" || name == "inference memory";
    residentExceeded = residentExceeded || name == "run memory" || name == "inference memory";
  }
  // Under the address-space or data limit alone the advice lowers the address space.
  const bool addressSpace = runMemoryExceeded && !residentExceeded;
  std::optional<ThreadsThatFit> fewerThreads;
  if (runMemoryExceeded && adviseMemory && getRunThreads() > 1)
    fewerThreads = getThreadsThatFit(addressSpace);
  const bool threadsLeaveNoRoom =
      fewerThreads.has_value() && printThreadsLeaveNoRoom(profile, fewerThreads->threads, out);
  const bool dataSegment = boundByDataSegment(heRunReq);
  for (const MeasuredLimit& l : limits) {
    if (!exceeded(l))
      continue;
    const std::string name = l.name;
    out << "The estimated " << (name == "run address space" ? mappedMeasureName(dataSegment) : name) << ", "
        << measureText(l.measure, l.memory) << ", exceeds its limit of " << measureText(l.limit, l.memory);
    if (name == "run memory")
      out << ", what this process may use: " << heRunReq.getUsableMemorySource()
          << " (compile's bound on the whole run when set_max_inference_memory sets none)";
    if (name == "run address space")
      out << (dataSegment ? ", what this process may add to its data segment: " : ", what this process may map: ")
          << heRunReq.getUsableAddressSpaceSource()
          << " (compile's bound on the whole run when set_max_inference_memory sets none)";
    out << "." << std::endl;
    // What the process holds already is part of the limit the run lacks room in; a run of fewer
    // threads that fits was named above.
    if ((name == "run memory" || name == "run address space") && !threadsLeaveNoRoom) {
      const std::string held =
          heldMemoryText(name == "run memory" ? heRunReq.getUsableMemoryKind() : heRunReq.getUsableAddressSpaceKind(),
                         heRunReq.getUsableMemoryFigures(), l.measure, l.limit);
      if (!held.empty())
        out << held << std::endl;
    }
  }
  if (runMemoryExceeded)
    out << runMemory->describeParts(profile) << std::endl;
  if (!modelMemory && !runMemoryExceeded)
    return;
  const std::string what = !runMemoryExceeded ? "model memory"
                           : addressSpace     ? mappedMeasureName(dataSegment)
                                              : "run memory";
  const std::vector<std::string> advice = getMemoryAdvice(profile, !runMemoryExceeded, addressSpace, fewerThreads);
  if (advice.empty()) {
    out << "No change of the run requirements lowers the estimated " << what
        << " of this model: run it on a machine with more memory"
        << (runMemoryExceeded ? " (set_max_inference_memory bounds the run for another machine)"
                              : " or set a larger limit with set_max_model_memory")
        << "." << std::endl;
    return;
  }
  out << "To lower the estimated " << what << ":";
  for (std::size_t i = 0; i < advice.size(); ++i)
    out << (i == 0 ? " " : "; or ") << advice[i];
  out << "." << std::endl;
  // Only when every change was priced and stays above (a model's own advice is not priced).
  const bool noneFits = std::all_of(advice.begin(), advice.end(), [](const std::string& a) {
    return a.find(ADVICE_STILL_ABOVE) != std::string::npos;
  });
  if (noneFits)
    out << "None of these changes alone brings the estimated " << what
        << " within the limits: run it on a machine with more memory"
        << (runMemoryExceeded ? " (set_max_inference_memory bounds the run for another machine)"
                              : " or set a larger limit with set_max_model_memory")
        << "." << std::endl;
}

std::optional<HeProfile> HeProfileOptimizer::searchWithThreads(int threads, bool& fits, int64_t moreRoom) const
{
  // Each thread the run does not start leaves its stack and arena free for the run: the room of a
  // run of one thread (the room read, which is 0 when the threads did not fit, with what the others
  // map or would map left in, and moreRoom) less what the given threads' others map.
  HeRunRequirements changed = heRunReq;
  const int64_t others = heRunReq.getOtherThreadsAddressSpace();
  if ((others > 0 || moreRoom > 0) && heRunReq.getUsableAddressSpaceLimit() != HeRunRequirements::UNSET_LIMIT) {
    const int64_t perThread = threadMappedBytes(boundByDataSegment(heRunReq));
    const int64_t oneThreadRoom = heRunReq.getUsableAddressSpaceLimit() + others + moreRoom;
    changed.usableAddressSpace = std::max<int64_t>(oneThreadRoom - (threads - 1) * perThread, 0);
    changed.otherThreadsAddressSpace = std::min(oneThreadRoom, (threads - 1) * perThread);
  }
  // The search simulates on the calling thread alone: this process's own threads may be the ones
  // that leave no room (some could not reserve their arenas), while its pricing counts the given ones.
  changed.parallelSearch = false;
  HeProfileOptimizer search(plain, changed);
  search.adviseMemory = false;
  search.runMemory =
      std::make_unique<RunMemory>(search.estimatedMeasures, he->getMemoryPoolCapBytes(),
                                  he->getMemoryPoolMinBlockBytes(), threads, runMemory->getPricedSamples());
  search.runMemory->setSearchLeftMapped(runMemory->getSearchLeftMapped(), runMemory->getSearchLeftFree());
  search.runMemory->setDataSegmentBound(runMemory->getDataSegmentBound());
  NullBuffer discard;
  std::ostream quiet(&discard);
  search.getOptimizedProfile(false, quiet);
  fits = search.bestProfile.has_value() && search.doesProfileSatisfiesLimitations(*search.bestProfile);
  return search.bestProfile;
}

HeProfileOptimizer::ThreadsThatFit HeProfileOptimizer::getThreadsThatFit(bool addressSpace) const
{
  // Fewer threads need less: the most that fit, by bisection between none (fits) and the run's.
  ThreadsThatFit res;
  int fitting = 0;
  int tooMany = getRunThreads();
  while (tooMany - fitting > 1) {
    const int threads = (fitting + tooMany) / 2;
    bool fits = false;
    std::optional<HeProfile> found;
    try {
      found = searchWithThreads(threads, fits);
    } catch (const std::exception&) {
      // A search the model or the context refuses finds nothing that fits.
    }
    if (found.has_value() && (fits || fitting == 0))
      res.estimate = addressSpace ? found->measures.runAddressSpace : found->measures.runMemory;
    if (fits)
      fitting = threads;
    else
      tooMany = threads;
  }
  res.threads = fitting;
  return res;
}

bool HeProfileOptimizer::printThreadsLeaveNoRoom(const HeProfile& profile, int threadsThatFit, std::ostream& out) const
{
  const int64_t others = heRunReq.getOtherThreadsAddressSpace();
  const int64_t limit = heRunReq.getUsableAddressSpaceLimit();
  const int threads = getRunThreads();
  // Only where a run of fewer threads fits: the threads' own memory is what leaves no room.
  if (others <= 0 || threads <= 1 || threadsThatFit < 1 || limit == HeRunRequirements::UNSET_LIMIT ||
      profile.measures.runAddressSpace <= limit)
    return false;
  const bool dataSegment = boundByDataSegment(heRunReq);
  const int64_t perThread = threadMappedBytes(dataSegment);
  const int fit = threadsThatFit;
  out << "The " << threads << " OpenMP threads' own memory (the stacks" << (dataSegment ? "" : " and allocator arenas")
      << " of the " << threads - 1 << " besides the first, " << MemoryUtils::formatMebibytes((threads - 1) * perThread)
      << ") leaves no room for the run (" << MemoryUtils::formatMebibytes(profile.measures.runAddressSpace)
      << (dataSegment ? " of its data segment" : " of address space") << "): run with at most " << fit
      << (fit == 1 ? " thread" : " threads") << " (OMP_NUM_THREADS=" << fit << "), or give the process more memory."
      << std::endl;
  return true;
}

std::optional<HeProfileOptimizer::LimitThatFits> HeProfileOptimizer::getLimitThatFits() const
{
  if (heRunReq.getUsableAddressSpaceLimit() == HeRunRequirements::UNSET_LIMIT)
    return std::nullopt;
  constexpr int64_t mostMebibytes = int64_t{1} << 16;
  const int threads = getRunThreads();
  std::map<int64_t, int64_t> estimates;
  const auto fitsWithMore = [&](int64_t more) {
    bool fits = false;
    try {
      const std::optional<HeProfile> found = searchWithThreads(threads, fits, more << 20);
      if (fits)
        estimates[more] = found->measures.runAddressSpace;
    } catch (const std::exception&) {
      // A search the model or the context refuses finds nothing that fits.
      fits = false;
    }
    return fits;
  };
  // The growth the estimate of a search with ample room asks for first: it mostly fits, and the
  // bisection below it then takes a few searches instead of a doubling from one MiB.
  int64_t fitting = mostMebibytes;
  if (!fitsWithMore(fitting))
    return std::nullopt;
  const int64_t perThread = threadMappedBytes(boundByDataSegment(heRunReq));
  const int64_t room =
      heRunReq.getUsableAddressSpaceLimit() + heRunReq.getOtherThreadsAddressSpace() - (threads - 1) * perThread;
  const int64_t guess = std::max<int64_t>((estimates[fitting] - room + (int64_t{1} << 20) - 1) >> 20, 1);
  if (guess < fitting && fitsWithMore(guess))
    fitting = guess;
  int64_t tooFew = 0;
  while (fitting - tooFew > 1) {
    const int64_t more = tooFew + (fitting - tooFew) / 2;
    (fitsWithMore(more) ? fitting : tooFew) = more;
  }
  return LimitThatFits{fitting, estimates[fitting]};
}

void HeProfileOptimizer::printSearchOutOfMemory(std::ostream& out) const
{
  const int64_t limit = heRunReq.getUsableAddressSpaceLimit();
  if (!adviseMemory || limit == HeRunRequirements::UNSET_LIMIT) {
    printOutOfMemory(heRunReq, out);
    return;
  }
  std::string text;
  try {
    const bool dataSegment = boundByDataSegment(heRunReq);
    const int threads = getRunThreads();
    const int64_t perThread = threadMappedBytes(dataSegment);
    const MemoryFigures& figures = heRunReq.getUsableMemoryFigures();
    const int64_t limitMebibytes = dataSegment ? figures.dataLimit : figures.addressSpaceLimit;
    const std::optional<LimitThatFits> grown = getLimitThatFits();
    ThreadsThatFit fewer;
    if (threads > 1 && heRunReq.getOtherThreadsAddressSpace() > 0)
      fewer = getThreadsThatFit(true);
    const std::string kindText = dataSegment ? " of its data segment" : " of address space";
    std::ostringstream line;
    line << "Couldn't search the HE profiles: this process ran out of memory while compile simulated the run: it may "
         << (dataSegment ? "add " : "map ") << MemoryUtils::formatMebibytes(limit) << " more ("
         << heRunReq.getUsableAddressSpaceSource() << ")." << std::endl;
    // The fixes, each checked by a search: the most threads that fit, a limit that fits.
    std::vector<std::string> fixes;
    if (fewer.threads >= 1 && fewer.threads < threads)
      fixes.push_back("run with at most " + std::to_string(fewer.threads) +
                      (fewer.threads == 1 ? " thread" : " threads") +
                      " (OMP_NUM_THREADS=" + std::to_string(fewer.threads) + ")");
    if (grown.has_value() && limitMebibytes >= 0) {
      // A process started under that limit reads what it maps rounded to the MiB, and its search of
      // layouts on all the threads leaves up to a MiB more than this one on one thread (an estimate
      // of 19.1 MiB against 18.3 for k-means of iris on 8 threads): both are left to it.
      const int64_t raised = limitMebibytes + grown->moreMebibytes + MemoryUtils::READING_MEBIBYTES + 1;
      fixes.push_back(std::string("raise ") + (dataSegment ? "the data-segment limit" : "the address-space limit") +
                      " to at least " + MemoryUtils::formatMebibytes(raised << 20) +
                      (dataSegment ? " (ulimit -d " : " (ulimit -v ") + std::to_string(raised * 1024) + ")");
    }
    const std::string need =
        grown.has_value() ? " (" + MemoryUtils::formatMebibytes(grown->estimate) + kindText + ")" : std::string();
    if (!fixes.empty() && threads > 1 && fewer.threads >= 1)
      line << "The " << threads << " OpenMP threads' own memory (the stacks"
           << (dataSegment ? "" : " and allocator arenas") << " of the " << threads - 1 << " besides the first, "
           << MemoryUtils::formatMebibytes((threads - 1) * perThread) << ") leaves no room for the run" << need;
    else if (grown.has_value())
      line << "The run needs " << MemoryUtils::formatMebibytes(grown->estimate) << kindText
           << (threads > 1 ? " with the stacks" + std::string(dataSegment ? "" : " and allocator arenas") + " of the " +
                                 std::to_string(threads) + " OpenMP threads (" +
                                 MemoryUtils::formatMebibytes((threads - 1) * perThread) + " for the " +
                                 std::to_string(threads - 1) + " besides the first)"
                           : std::string());
    for (std::size_t i = 0; i < fixes.size(); ++i)
      line << (i == 0 ? ": " : ", or ") << fixes[i];
    if (!fixes.empty())
      line << "." << std::endl;
    text = fixes.empty() ? std::string() : line.str();
  } catch (const std::bad_alloc&) {
    // No room even for the advice: the refusal without it.
    text.clear();
  }
  if (text.empty())
    printOutOfMemory(heRunReq, out);
  else
    out << text << std::flush;
}

std::vector<std::string> HeProfileOptimizer::getMemoryAdvice(const HeProfile& profile, bool modelMemory,
                                                             bool addressSpace,
                                                             const std::optional<ThreadsThatFit>& fewerThreads) const
{
  const auto measure = [modelMemory, addressSpace](const HeProfile& p) {
    return modelMemory ? p.measures.modelMemory : addressSpace ? p.measures.runAddressSpace : p.measures.runMemory;
  };
  std::vector<std::string> res;
  const std::string own = plain.getModelMemoryAdvice();
  if (!own.empty())
    res.push_back(own);
  if (!adviseMemory)
    return res;
  const bool modelFixesBatch = modelFixedBatchSize.has_value() || plain.getHyperParams().modelSpecifiedFixedBatchSize;
  // price searches again for the model (or a variant of it) under the changed requirements: a
  // change stands when it finds a profile of a lower estimate.
  struct Priced
  {
    int64_t estimate = -1;
    bool fits = false;
  };
  const auto price = [&](const PlainModel& model, const RunMemory::Advice* advice) -> std::optional<Priced> {
    try {
      HeRunRequirements changed = heRunReq;
      if (advice != nullptr)
        advice->apply(changed);
      HeProfileOptimizer search(model, changed);
      search.adviseMemory = false;
      // The run of a changed profile maps what this search left as well.
      search.runMemory->setSearchLeftMapped(runMemory->getSearchLeftMapped(), runMemory->getSearchLeftFree());
      NullBuffer discard;
      std::ostream quiet(&discard);
      search.getOptimizedProfile(false, quiet);
      const std::optional<HeProfile>& found = search.bestProfile;
      if (!found.has_value() || measure(*found) < 0 || measure(*found) >= measure(profile))
        return std::nullopt;
      const bool fits = search.doesProfileSatisfiesLimitations(*found);
      // A change that leaves the estimate within a hundredth of where it was (a smaller batch of a
      // model whose ring its comparisons fix: only the inputs shrink) is no help unless it fits.
      if (!fits && measure(*found) * 100 > measure(profile) * 99)
        return std::nullopt;
      return Priced{measure(*found), fits};
    } catch (const std::exception&) {
      // Requirements the model or the context refuses: not advice that works.
      return std::nullopt;
    }
  };
  const auto pricedText = [](const std::string& text, const Priced& priced) {
    return text + " (estimated " + MemoryUtils::formatMebibytes(priced.estimate) +
           (priced.fits ? ADVICE_WITHIN_LIMITS : ADVICE_STILL_ABOVE) + ")";
  };
  const std::vector<RunMemory::Advice> candidates =
      RunMemory::getCandidateAdvice(profile, heRunReq, he->getMinSupportedNumSlots(), modelFixesBatch);
  for (const RunMemory::Advice& advice : candidates)
    if (const std::optional<Priced> priced = price(plain, &advice); priced.has_value())
      res.push_back(pricedText(advice.text, *priced));
  // The model's own changes: alone when that fits, else with the first change of the requirements
  // that brings the pair within the limits, so that one round of advice suffices.
  for (const PlainModel::MemoryVariant& variant : plain.getModelMemoryVariants()) {
    const std::optional<Priced> alone = price(*variant.model, nullptr);
    if (!alone.has_value())
      continue;
    std::optional<std::string> text;
    if (!alone->fits)
      for (const RunMemory::Advice& advice : candidates)
        if (const std::optional<Priced> both = price(*variant.model, &advice); both.has_value() && both->fits) {
          text = pricedText(variant.text + " together with " + advice.text, *both);
          break;
        }
    res.push_back(text.value_or(pricedText(variant.text, *alone)));
  }
  // Fewer threads: the most that fit, as a search with them found; else one thread when the profile
  // it finds is lower.
  if (!modelMemory && fewerThreads.has_value() && fewerThreads->estimate >= 0) {
    const int fit = fewerThreads->threads;
    const std::string estimate = MemoryUtils::formatMebibytes(fewerThreads->estimate);
    if (fit > 1)
      res.push_back("run with at most " + std::to_string(fit) + " threads (OMP_NUM_THREADS=" + std::to_string(fit) +
                    "; estimated " + estimate + ADVICE_WITHIN_LIMITS + ")");
    else if (fit == 1 || fewerThreads->estimate < measure(profile))
      res.push_back("run with one thread (OMP_NUM_THREADS=1; estimated " + estimate +
                    (fit == 1 ? ADVICE_WITHIN_LIMITS : ADVICE_STILL_ABOVE) + ")");
  }
  return res;
}

std::optional<std::string> HeProfileOptimizer::getUnpricedLimitReason(const HeProfile& profile) const
{
  for (const MeasuredLimit& row : getMeasuredLimits(profile)) {
    if (row.limit == HeRunRequirements::UNSET_LIMIT)
      continue;
    for (const MeasuredTerm& term : row.terms)
      if (term.priced && term.value == -1)
        return std::string("The ") + term.name + " of an HE config requirement " + requirementText(profile.heConfReq) +
               " of multiplication depth " + std::to_string(profile.heConfReq.multiplicationDepth) +
               " is not priced by the " + he->getContextFileHeaderCode() + " estimates, so the limit on the " +
               row.name + " cannot be checked";
  }
  return std::nullopt;
}

bool HeProfileOptimizer::doesProfileSatisfiesLimitations(const HeProfile& profile) const
{
  return getMaxMeasuredToRequiredRatio(profile) <= 1;
}

bool HeProfileOptimizer::isBetter(const std::optional<HeProfile>& a, const std::optional<HeProfile>& b) const
{
  return isBetter(a, b, climbByTarget);
}

bool HeProfileOptimizer::isBetter(const std::optional<HeProfile>& a, const std::optional<HeProfile>& b,
                                  bool byTargetOnly) const
{
  if (!a.has_value())
    return false;
  if (!b.has_value())
    return true;
  const double ra = byTargetOnly ? 0 : getMaxMeasuredToRequiredRatio(*a);
  const double rb = byTargetOnly ? 0 : getMaxMeasuredToRequiredRatio(*b);
  // Both within the limits, or above them by as much (a limit of no room puts every profile
  // infinitely above it): the smaller optimisation target.
  if ((ra <= 1 && rb <= 1) || ra == rb)
    return b->getOptimizationTargetValue(heRunReq.optimizationTarget) >
           a->getOptimizationTargetValue(heRunReq.optimizationTarget);
  if (ra <= 1)
    return true;
  if (rb <= 1)
    return false;
  return rb > ra;
}

// ---------------------------------------------------------------- finalisation

void HeProfileOptimizer::priceRunMemory(HeProfile& profile) const
{
  ModelMeasures& m = profile.measures;
  const RunMemory::Parts parts = runMemory->getParts(profile);
  m.runMemory = parts.getTotal();
  m.runAddressSpace = parts.getAddressSpace();
  m.runContextMemory = parts.context;
  // Both are mapped before the run begins, which the model encoder's room check counts.
  m.searchLeftMapped = parts.searchLeftMapped + parts.arenasLeftMapped;
}

std::optional<HeProfile> HeProfileOptimizer::finalizeProfile(HeProfile& profile) const
{
  ModelMeasures& m = profile.measures;
  // The final requirement's memory measures, then the model's and the limits' judgement of it.
  const auto priceAndJudge = [&] {
    m.contextMemory = getPricedContextMemory(profile);
    m.pricedBatches = runMemory->getPricedBatches(profile);
    priceRunMemory(profile);
    return refuseModelOrUnpricedLimits(profile);
  };
  profile.numSlotsFixed = heRunReq.hasFixedNumSlots();
  profile.explicitRequirement = heRunReq.explicitHeConfReq.has_value();
  if (heRunReq.useMaxFeasibleFractionalPartPrecision && !profile.explicitRequirement)
    profile.raisedFractionalFrom = heRunReq.getFractionalPartPrecision();
  if (heRunReq.explicitHeConfReq.has_value()) {
    profile.heConfReq.multiplicationDepth = heRunReq.explicitHeConfReq->multiplicationDepth;
    if (!heRunReq.explicitHeConfReq->automaticBootstrapping)
      profile.baseChainIndex = m.chainIndexConsumedByModel;
    return priceAndJudge();
  }
  // The model starts at the chain index it consumes and ends at 0.
  if (!profile.heConfReq.automaticBootstrapping) {
    profile.heConfReq.multiplicationDepth = m.chainIndexConsumedTotal;
    profile.baseChainIndex = m.chainIndexConsumedByModel;
  }
  // Only the rotation keys the model uses are generated.
  if (!profile.heConfReq.bootstrappable) {
    profile.heConfReq.publicFunctions.rotate = CUSTOM_ROTATIONS;
    profile.heConfReq.publicFunctions.rotationSteps =
        RotateDependencyMapper::getUsedPowersOfTwoRotations(profile.heConfReq.numSlots, m.rotations);
  }
  if (heRunReq.useMaxFeasibleFractionalPartPrecision) {
    const int bestFracPrec = he->getBestFeasibleFractionalPartPrecision(profile.heConfReq);
    always_assert(profile.heConfReq.fractionalPartPrecision <= bestFracPrec);
    // The most fractional bits whose chain the context builds: the modulus budget may allow a prime
    // size the ring has too few primes of.
    HeConfigRequirement raised = profile.heConfReq;
    for (int bits = bestFracPrec; bits > profile.heConfReq.fractionalPartPrecision; --bits) {
      raised.fractionalPartPrecision = bits;
      if (isConfigRequirementUsable(*he, raised)) {
        profile.heConfReq.fractionalPartPrecision = bits;
        break;
      }
    }
  }

  const HeConfigRequirement heConfReq = he->getActualConfigRequirement(profile.heConfReq);
  const HeConfigRequirement& currHeConfReq = profile.heConfReq;
  always_assert(he->isConfigRequirementFeasible(heConfReq));
  always_assert(heConfReq.numSlots == currHeConfReq.numSlots);
  if (heConfReq.securityLevel < currHeConfReq.securityLevel)
    throw std::runtime_error(
        "Requested config requirement has security level " + std::to_string(currHeConfReq.securityLevel) +
        " whereas the actual config requirement has a lower security level " + std::to_string(heConfReq.securityLevel));
  always_assert(heConfReq.multiplicationDepth >= currHeConfReq.multiplicationDepth);
  always_assert(heConfReq.fractionalPartPrecision >= currHeConfReq.fractionalPartPrecision);
  always_assert(heConfReq.integerPartPrecision >= currHeConfReq.integerPartPrecision);
  // A profile is returned only where its context builds.
  if (!isConfigRequirementUsable(*he, heConfReq)) {
    const std::string why = getContextRefusalText(*he, heConfReq);
    storeReason(std::string(heConfReq.bootstrappable ? "A bootstrappable" : "A non-bootstrappable") +
                    " HE config requirement " + requirementText(heConfReq) + " is not feasible for " +
                    he->getContextFileHeaderCode() + (why.empty() ? "" : ": " + why) +
                    "; to fit, change the precisions (HeRunRequirements.set_fractional_part_precision, "
                    "set_integer_part_precision) or the slot count (" +
                    (heRunReq.fixedTileLayout.has_value() ? "set_fixed_tile_layout" : "set_fixed_num_slots") + ")",
                profile.tileLayout, heConfReq, std::nullopt);
    return std::nullopt;
  }
  profile.heConfReq = heConfReq;
  return priceAndJudge();
}

std::optional<HeProfile> HeProfileOptimizer::refuseModelOrUnpricedLimits(const HeProfile& profile) const
{
  // The model's own judgement of the final precisions and slots (k-means: whether they resolve its
  // labels at all).
  const std::string refusal = plain.getProfileRefusal(profile, *he);
  if (!refusal.empty()) {
    storeReason(refusal, profile.tileLayout, profile.heConfReq, std::nullopt);
    const int slots = profile.heConfReq.numSlots;
    const std::string layout = profile.tileLayout.toString(VERBOSITY_REGULAR);
#pragma omp critical(updateErrors)
    {
      const int keptSlots = modelRefused.has_value() ? modelRefused->heConfReq.numSlots : -1;
      if (slots > keptSlots || (slots == keptSlots && layout < modelRefused->tileLayout.toString(VERBOSITY_REGULAR)))
        modelRefused = profile;
    }
    return std::nullopt;
  }
  return refuseUnpricedLimits(profile);
}

std::optional<HeProfile> HeProfileOptimizer::refuseUnpricedLimits(const HeProfile& profile) const
{
  // An unpriced measure is -1: left as it is, it would meet any limit.
  const std::optional<std::string> reason = getUnpricedLimitReason(profile);
  if (!reason.has_value())
    return profile;
  storeReason(*reason, profile.tileLayout, std::nullopt, std::nullopt);
  return std::nullopt;
}

int64_t HeProfileOptimizer::getContextMemory(const HeProfile& profile) const
{
  const HeConfigRequirement& req = profile.heConfReq;
  const bool bs = req.bootstrappable;
  const int64_t context = RunStats::getObjectSize(estimatedMeasures, bs ? RunStats::CONTEXT_BS : RunStats::CONTEXT,
                                                  req.multiplicationDepth, req.numSlots);
  const int64_t rotationKey =
      RunStats::getObjectSize(estimatedMeasures, bs ? RunStats::ROTATION_KEY_BS : RunStats::ROTATION_KEY,
                              req.multiplicationDepth, req.numSlots);
  // The conjugation key is one more key of a rotation key's size.
  const int keys = req.getNumRotationKeys() + (req.publicFunctions.conjugate != ConjugationSupport::FALSE ? 1 : 0);
  // In memory the context holds besides the secret key and three more polynomials of the key's
  // primes (the chain's and the special prime) for key switching: a ciphertext at the top chain
  // index has two polynomials of the chain's primes.
  int64_t keyPolynomials = 0;
  if (estimatedMeasures.count(RunStats::getSizeKey(RunStats::CTILE, req.multiplicationDepth, req.numSlots)) != 0) {
    const int64_t primes = req.multiplicationDepth + 1;
    const int64_t top =
        RunStats::getObjectSize(estimatedMeasures, RunStats::CTILE, req.multiplicationDepth, req.numSlots);
    keyPolynomials = 4 * top * (primes + 1) / (2 * primes);
  }
  return context + rotationKey * keys + keyPolynomials;
}

int64_t HeProfileOptimizer::getPricedContextMemory(const HeProfile& profile) const
{
  // An explicit requirement may be deeper than the estimates reach: its context is then not
  // priced, as any measure without a price.
  const HeConfigRequirement& req = profile.heConfReq;
  const bool bs = req.bootstrappable;
  for (RunStats::ObjectType type :
       {bs ? RunStats::CONTEXT_BS : RunStats::CONTEXT, bs ? RunStats::ROTATION_KEY_BS : RunStats::ROTATION_KEY})
    if (estimatedMeasures.count(RunStats::getSizeKey(type, req.multiplicationDepth, req.numSlots)) == 0)
      return -1;
  return getContextMemory(profile);
}

int64_t HeProfileOptimizer::getCTilesMemory(int count, int chainIndex, int numSlots) const
{
  return count * RunStats::getObjectSize(estimatedMeasures, RunStats::CTILE, chainIndex, numSlots);
}

int64_t HeProfileOptimizer::getPTilesMemory(int count, int chainIndex, int numSlots) const
{
  return count * RunStats::getObjectMemory(estimatedMeasures, RunStats::PTILE, chainIndex, numSlots);
}

} // namespace orvane
