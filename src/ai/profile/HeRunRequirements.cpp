/*
 * Collects the wishes for an encrypted run and turns them into the effective values that the
 * getters return. An explicit requirement, or the one derived for simple generic packing, is kept
 * as given in origExplicitHeConfReq and resolved through the first context option into
 * explicitHeConfReq, which then overrides the separate settings for slots, security and
 * precisions. Memory bounds measured from this process count only while the user has set no
 * inference-memory limit. Setters with a condition check it before they write, and those that
 * resolve a requirement work on a copy of the whole object.
 */
#include "ai/profile/HeRunRequirements.h"

#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryUtils.h"

#include <iostream>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// The registry names offered as context options by default, in order of preference.
const char* const DEFAULT_CONTEXT_OPTION_NAMES[] = {"HEaaN_CKKS", "SEAL_CKKS", "Lattigo_CKKS"};

} // namespace

// Names that are not registered are skipped, so the default list can be empty. The requirement
// setters allow for that: they store the request and leave its resolution to setHeContextOptions.
HeRunRequirements::HeRunRequirements()
{
  for (const char* name : DEFAULT_CONTEXT_OPTION_NAMES)
    if (HeContext::isRegisteredHeContext(name))
      defaultHeContextOptions.push_back(HeContext::getRegisteredHeContext(name));
}

// ------------------------------------------------------------------ setters

void HeRunRequirements::optimizeForBatchSize(int size)
{
  if (noFixedBatchSize)
    throw std::invalid_argument("Cannot optimize for a specific batch size, \"no fixed batch size\" mode was set");
  // A size below 1 has no power of two below it: the effective batch size would be 0.
  if (size < 1)
    throw std::invalid_argument("HeRunRequirements.optimize_for_batch_size: the batch size must be positive, " +
                                std::to_string(size) + " given: give 1 or more");
  batchSize = size;
}

void HeRunRequirements::setNoFixedBatchSize()
{
  // A batchSize of -1 means that none was asked. Together with the flag test in
  // optimizeForBatchSize this keeps the two modes exclusive, whichever is asked first.
  if (batchSize != -1)
    throw std::invalid_argument(
        "Cannot set \"no fixed batch size\" mode, optimization for an explicit batch size was already set");
  noFixedBatchSize = true;
}

void HeRunRequirements::setSecurityLevel(int level)
{
  // Level 0 is refused here too, so switching security off takes the separate call below, which
  // prints a warning.
  if (level < 128)
    throw std::invalid_argument("Setting security level to below 128 is not allowed. If you intend to run a "
                                "non-secure example for fast experiments use the method set_not_secure().");
  securityLevel = level;
}

void HeRunRequirements::setNotSecure()
{
  std::cerr << "Warning: security will be off in this run." << std::endl;
  securityLevel = 0;
}

void HeRunRequirements::setFractionalPartPrecision(int bits, bool useMaxFeasible)
{
  // The value is stored unchecked, and -1 means unset: getFractionalPartPrecision then falls back
  // to the default of 36 bits.
  fractionalPartPrecision = bits;
  useMaxFeasibleFractionalPartPrecision = useMaxFeasible;
}

void HeRunRequirements::setCircuitOptimization(bool val, const std::string& schedulingStrategy, int numThreads,
                                               int memoryLimit, int gpuWorkers, int gpuMemoryLimit)
{
  circuitOptimization = val;
  circuitSchedulingStrategy = schedulingStrategy;
  circuitNumThreads = numThreads;
  circuitMemoryLimit = memoryLimit;
  circuitGpuWorkers = gpuWorkers;
  circuitGpuMemoryLimit = gpuMemoryLimit;
}

void HeRunRequirements::setLazyMode(LazyMode mode, const std::string& dir)
{
  if (mode == LAZY_LOADING && dir.empty())
    throw std::runtime_error("Lazy loading of the model weights requires specifying a directory in disk to write "
                             "the objects in.");
  lazyMode = mode;
  // A directory passed with another mode is ignored.
  if (mode == LAZY_LOADING)
    lazyLoadDir = dir;
}

void HeRunRequirements::setOptimizedDevice(DeviceType device, bool hybridUtilization)
{
  optimizedDevice = device;
  hybridDeviceUtilization = hybridUtilization;
}

void HeRunRequirements::setFixedNumSlots(int numSlots)
{
  // A negative value, sign-extended, rounds down to 2^63 and so never passes.
  const uint64_t asUnsigned = static_cast<uint64_t>(static_cast<int64_t>(numSlots));
  // A power of two is its own rounding: 4096 stays 4096 and passes, while 5000 rounds down to 4096
  // and is refused. Since negative values fail, -1 cannot be passed to lift a fixed number again.
  if (MathUtils::roundDownToPowerOf2(asUnsigned) != asUnsigned)
    throw std::invalid_argument("Number of fixed slots must be a power of 2, " + std::to_string(numSlots) + " given");
  fixedNumSlots = numSlots;
}

void HeRunRequirements::setSystemSpec(double clientSpeedup, double serverSpeedup, int64_t clientSpeed,
                                      int64_t serverSpeed)
{
  // Written as a negated comparison so that NaN, for which every ordering test is false, is
  // refused as well. All four arguments are checked before the first field changes.
  if (!(clientSpeedup > 0) || !(serverSpeedup > 0))
    throw std::invalid_argument("Parallelization speedup must be positive");
  if (clientSpeed <= 0 || serverSpeed <= 0)
    throw std::invalid_argument("Upload speed must be positive");
  clientParallelizationSpeedup = clientSpeedup;
  serverParallelizationSpeedup = serverSpeedup;
  clientUploadSpeed = clientSpeed;
  serverUploadSpeed = serverSpeed;
  systemSpecSet = true;
}

void HeRunRequirements::setLimit(int64_t& field, int64_t val)
{
  // Each limit is checked alone, not against the others: a batch limit below the input limit is
  // accepted here. UNSET_LIMIT is positive and passes, which removes a limit set earlier.
  if (val <= 0)
    throw std::invalid_argument("Limit value must be positive");
  field = val;
}

void HeRunRequirements::setMaxModelMemory(int64_t val) { setLimit(maxModelMemory, val); }

void HeRunRequirements::setUsableMemoryLimit(int64_t limit, const std::string& source)
{
  // The user's own limit takes precedence, and an unknown limit leaves an earlier bound in place
  // rather than lifting it.
  if (maxInferenceMemory != UNSET_LIMIT || limit == UNSET_LIMIT)
    return;
  usableMemory = limit;
  usableMemorySource = source;
  // A bound set by hand does not tell which limit it came from. setUsableMemoryLimitOfThisProcess
  // fills in the kind after this call.
  usableMemoryKind = MemoryLimit::NONE;
}

void HeRunRequirements::setUsableAddressSpaceLimit(int64_t limit, const std::string& source, MemoryLimit kind)
{
  if (maxInferenceMemory != UNSET_LIMIT || limit == UNSET_LIMIT)
    return;
  usableAddressSpace = limit;
  usableAddressSpaceSource = source;
  usableAddressSpaceKind = kind;
}

int64_t HeRunRequirements::usableMemoryLimit(int64_t usableMebibytes)
{
  constexpr int64_t mebibyte = int64_t{1} << 20;
  if (usableMebibytes < 0)
    return UNSET_LIMIT;
  // Dividing first avoids overflow in the product below: the largest figure that fits is
  // 8796093022207 MiB, and anything above counts as no limit. 4096 MiB gives 4294967296 bytes, and
  // 0 gives a real bound of 0, unlike a negative figure.
  if (usableMebibytes > UNSET_LIMIT / mebibyte)
    return UNSET_LIMIT;
  return usableMebibytes * mebibyte;
}

void HeRunRequirements::setUsableMemoryLimitOfThisProcess()
{
  const UsableMemory usable = MemoryUtils::getUsableMemory();
  setUsableMemoryLimit(usableMemoryLimit(usable.residentMebibytes), usable.residentSource);
  setUsableAddressSpaceLimit(usableMemoryLimit(usable.mappedMebibytes), usable.mappedSource, usable.mappedLimit);
  // Must follow setUsableMemoryLimit, which resets the kind to NONE. The test repeats that
  // setter's guard, so no measured figures appear beside a limit of the user's.
  if (maxInferenceMemory == UNSET_LIMIT) {
    usableMemoryKind = usable.residentLimit;
    usableMemoryFigures = usable.figures;
  }
  // With 3000 MiB mappable by a run of one thread and 2000 MiB left beside all threads, the other
  // threads account for 1000 MiB, stored in bytes.
  if (usableAddressSpace != UNSET_LIMIT && usable.oneThreadMappedMebibytes > usable.mappedMebibytes)
    otherThreadsAddressSpace = (usable.oneThreadMappedMebibytes - usable.mappedMebibytes) * (int64_t{1} << 20);
  // Threads the limits left no room to start would end the process if the search started them.
  if (usable.threadsNotStarted > 0)
    parallelSearch = false;
  // Nor can the run start them: it starts them at its first parallel region, with at least what is
  // mapped now, under the check that kept them from starting here (MemoryUtils::requireRunThreads).
  // A run of these threads has no room; one of fewer threads has that of one thread less theirs.
  if (usable.threadsNotStarted > 0 && usableAddressSpace != UNSET_LIMIT && usable.oneThreadMappedMebibytes >= 0) {
    // Replaces the difference computed above. The usable space becomes 0, so the whole room of one
    // thread has to stand here: with 3000 MiB for one thread, the two fields again add up to 3000
    // MiB.
    otherThreadsAddressSpace = usableMemoryLimit(usable.oneThreadMappedMebibytes);
    usableAddressSpace = 0;
    usableAddressSpaceSource += "; they cannot start in what that leaves";
  }
}

// These setters differ only in the field they fill; setMaxInferenceMemory alone has further
// effects.
void HeRunRequirements::setMaxInputMemory(int64_t val) { setLimit(maxInputMemory, val); }
void HeRunRequirements::setMaxOutputMemory(int64_t val) { setLimit(maxOutputMemory, val); }
void HeRunRequirements::setMaxContextMemory(int64_t val) { setLimit(maxContextMemory, val); }
void HeRunRequirements::setMaxBatchMemory(int64_t val) { setLimit(maxBatchMemory, val); }
void HeRunRequirements::setMaxClientInferenceMemory(int64_t val) { setLimit(maxClientInferenceMemory, val); }
void HeRunRequirements::setMaxInferenceMemory(int64_t val)
{
  // Comes first because it throws for 0 or less, and the measured bounds must then survive. After
  // it they are cleared with their sources, kinds and figures, so that the getters do not report a
  // bound that no longer applies.
  setLimit(maxInferenceMemory, val);
  usableMemory = UNSET_LIMIT;
  usableMemorySource.clear();
  usableAddressSpace = UNSET_LIMIT;
  usableAddressSpaceSource.clear();
  usableAddressSpaceKind = MemoryLimit::NONE;
  otherThreadsAddressSpace = 0;
  usableMemoryKind = MemoryLimit::NONE;
  usableMemoryFigures = MemoryFigures();
}
void HeRunRequirements::setMaxPredictCpuTime(int64_t val) { setLimit(maxPredictCpuTime, val); }
void HeRunRequirements::setMaxFitCpuTime(int64_t val) { setLimit(maxFitCpuTime, val); }
void HeRunRequirements::setMaxInitModelCpuTime(int64_t val) { setLimit(maxInitModelCpuTime, val); }
void HeRunRequirements::setMaxEncryptInputCpuTime(int64_t val) { setLimit(maxEncryptInputCpuTime, val); }
void HeRunRequirements::setMaxDecryptOutputCpuTime(int64_t val) { setLimit(maxDecryptOutputCpuTime, val); }
void HeRunRequirements::setMaxClientInferenceCpuTime(int64_t val) { setLimit(maxClientInferenceCpuTime, val); }
void HeRunRequirements::setMaxInferenceCpuTime(int64_t val) { setLimit(maxInferenceCpuTime, val); }

// ------------------------------------------------------------------ explicit requirement

void HeRunRequirements::initExplicitHeConfReq()
{
  // Both setters and setHeContextOptions test these conditions before they get here, directly or
  // through initSimpleGenericPacking.
  always_assert(!getHeContextOptions().empty());
  always_assert(origExplicitHeConfReq.has_value());
  // Resolution starts from the requirement as given, not from the last resolved one, so values
  // fitted to a former context type do not carry over when the options change.
  explicitHeConfReq = getHeContextOptions().front()->getActualConfigRequirement(*origExplicitHeConfReq);
}

void HeRunRequirements::initSimpleGenericPacking()
{
  always_assert(!getHeContextOptions().empty());
  const HeConfigRequirement req =
      getHeContextOptions().front()->getConfigRequirementForGenericPacking(simpleGenericPackingLight);
  // Checked before it is stored, as setExplicitHeConfigRequirement does with a requirement from
  // the user.
  req.assertComplete();
  // Takes the place of any explicit requirement set earlier; from here on both kinds share the
  // same resolution.
  origExplicitHeConfReq = req;
  initExplicitHeConfReq();
  useGenericPackingInputs = true;
}

// The setters below resolve on a copy and take it only when the resolution succeeded.

void HeRunRequirements::setHeContextOptions(const std::vector<std::shared_ptr<const HeContext>>& options)
{
  if (options.empty())
    throw std::invalid_argument("No HE context options were given when setting HE context options. Please include "
                                "at least one HeContext object in the list of context options when calling "
                                "\"set_he_context_options\".");
  HeRunRequirements next = *this;
  next.heContextOptions = options;
  // Goes before the explicit step because it replaces origExplicitHeConfReq with the new first
  // option's requirement. In the other order, the former option's requirement would first be
  // resolved against a context type it was not made for.
  if (next.simpleGenericPacking)
    next.initSimpleGenericPacking();
  if (next.origExplicitHeConfReq.has_value())
    next.initExplicitHeConfReq();
  *this = std::move(next);
}

void HeRunRequirements::setExplicitHeConfigRequirement(const HeConfigRequirement& req)
{
  req.assertComplete();
  HeRunRequirements next = *this;
  next.origExplicitHeConfReq = req;
  // Without a context option the requirement only waits in origExplicitHeConfReq, and the getters
  // keep returning the separate settings until setHeContextOptions resolves it.
  if (!next.getHeContextOptions().empty())
    next.initExplicitHeConfReq();
  *this = std::move(next);
}

void HeRunRequirements::setSimpleGenericPacking(bool light, const GenericPackingConfig& config)
{
  HeRunRequirements next = *this;
  next.simpleGenericPacking = true;
  next.simpleGenericPackingLight = light;
  next.genericPackingConfig = config;
  // Without a context option only the wish and its config are recorded; useGenericPackingInputs is
  // switched on by initSimpleGenericPacking once options are set.
  if (!next.getHeContextOptions().empty())
    next.initSimpleGenericPacking();
  *this = std::move(next);
}

void HeRunRequirements::setExplicitHeConfigRequirementForGenericPacking(const HeConfigRequirement& req,
                                                                        const GenericPackingConfig& config)
{
  // Called first so that a refused requirement throws before the packing fields change.
  setExplicitHeConfigRequirement(req);
  useGenericPackingInputs = true;
  genericPackingConfig = config;
}

// ------------------------------------------------------------------ effective values

int HeRunRequirements::getEffectiveBatchSize() const
{
  if (noFixedBatchSize)
    return -1;
  if (batchSize == -1)
    return defaultBatchSize;
  // An asked size of 100 becomes 64, and with 32 fixed slots it becomes 32. optimizeForBatchSize
  // admits only sizes from 1 up, so the cast to unsigned keeps the value.
  int res = static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(batchSize)));
  const int fixed = getFixedNumSlots();
  // The test for -1 is needed because an unset slot count would otherwise compare as smaller than
  // any batch size.
  if (fixed != -1 && fixed < res)
    res = fixed;
  return res;
}

int HeRunRequirements::getFixedNumSlots() const
{
  // Once an explicit requirement is resolved, a later setFixedNumSlots still stores its number but
  // does not change this result.
  return explicitHeConfReq.has_value() ? explicitHeConfReq->numSlots : fixedNumSlots;
}

int HeRunRequirements::getSecurityLevel() const
{
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->securityLevel;
  // Unset is -1 rather than 0, because 0 is a real choice: security switched off.
  return securityLevel != -1 ? securityLevel : defaultSecurityLevel;
}

int HeRunRequirements::getIntegerPartPrecision() const
{
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->integerPartPrecision;
  return integerPartPrecision != -1 ? integerPartPrecision : defaultIntegerPartPrecision;
}

int HeRunRequirements::getFractionalPartPrecision() const
{
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->fractionalPartPrecision;
  return fractionalPartPrecision != -1 ? fractionalPartPrecision : defaultFractionalPartPrecision;
}

const std::vector<std::shared_ptr<const HeContext>>& HeRunRequirements::getHeContextOptions() const
{
  // setHeContextOptions refuses an empty list, so an empty heContextOptions can only mean that the
  // user gave none.
  return heContextOptions.empty() ? defaultHeContextOptions : heContextOptions;
}

const GenericPackingConfig& HeRunRequirements::getGenericPackingConfig() const
{
  // A default config exists even when nobody set one, so the flag, not the config, tells whether
  // packing is in use.
  if (!useGenericPackingInputs)
    throw std::runtime_error("Using generically-packed inputs is not enabled");
  return genericPackingConfig;
}

const NumberConfig& HeRunRequirements::getAesNumberConfig() const
{
  if (!useAesInputs)
    throw std::runtime_error("Using AES inputs is not enabled");
  // The flag and the number config have independent setters, so AES inputs can be on with no
  // config given. Unlike the key size and the key compression, the config has no default to fall
  // back on.
  if (!aesNumberConfig.has_value())
    throw std::runtime_error("AES number configuration is not set. Please set AES number config.");
  return *aesNumberConfig;
}

uint64_t HeRunRequirements::getAesKeySize() const
{
  // The key size starts at 256 even without AES inputs, so only this exception tells the caller
  // that the value does not apply.
  if (!useAesInputs)
    throw std::runtime_error("Using AES inputs is not enabled");
  return aesKeySize;
}

bool HeRunRequirements::getCompressAesKey() const
{
  if (!useAesInputs)
    throw std::runtime_error("Using AES inputs is not enabled");
  return compressAesKey;
}

} // namespace orvane
