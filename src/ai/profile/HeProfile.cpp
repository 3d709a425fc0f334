/*
 * Holds the settings and measured costs of one way to run a model under homomorphic encryption,
 * scores them for an optimiser, and moves them to and from a binary stream. The loader registered
 * at library load creates an empty profile and fills it through loadImpl, which reads the fields
 * in exactly the order saveImpl writes them. Values read as integers pass through the checked
 * helpers before they become enums or a batch size. The batch size then divides the chosen cost,
 * so profiles that handle different numbers of samples compare per sample.
 */
#include "ai/profile/HeProfile.h"

#include "ai/profile/ProfileText.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// Registers the loader of saved profiles (no context) while the library loads.
const bool heProfileLoaderRegistered = Saveable::internalRegisterSaveableNoContext(
    "HeProfile", [](const SaveableHeader& header, std::istream& stream) -> std::shared_ptr<Saveable> {
      // The header has already been read by the time this runs, so the stream stands at the body
      // and the header is handed over instead of being read again.
      auto res = std::make_shared<HeProfile>();
      res->loadAfterLoadingHeader(stream, header);
      return res;
    });

} // namespace

// Takes the raw stored integer and tests it before the cast, so a corrupt stream ends in an
// exception instead of a LazyMode outside NONE to LAZY_LOADING.
LazyMode HeProfile::checkedLazyMode(int64_t value)
{
  if (value < NONE || value > LAZY_LOADING)
    throw std::runtime_error("Invalid lazy mode: " + std::to_string(value));
  return static_cast<LazyMode>(value);
}

// Compares against the two accepted devices one by one, so it does not depend on their numeric
// values being adjacent.
DeviceType HeProfile::checkedDevice(int64_t value)
{
  if (value != DEVICE_CPU && value != DEVICE_GPU)
    throw std::runtime_error("Invalid device type: " + std::to_string(value));
  return static_cast<DeviceType>(value);
}

int HeProfile::checkedBatchSize(int64_t value)
{
  // -1 means no batching; a size of 0 would divide the optimisation target value by zero.
  if (value != -1 && (value < 1 || value > std::numeric_limits<int>::max()))
    throw std::runtime_error("Invalid optimal batch size: " + std::to_string(value));
  // The upper limit tested above keeps this narrowing from changing the value.
  return static_cast<int>(value);
}

// ------------------------------------------------------------------ setters

void HeProfile::setNotSecureMockup()
{
  // Security level and context name change together: a profile with one but not the other would
  // describe a different setup. The name comes from a temporary mockup context, so it matches the
  // code which that class writes in its file headers.
  heConfReq.securityLevel = 0;
  contextName = MockupContext().getContextFileHeaderCode();
}

void HeProfile::setMultiPartyConfig(const MultiPartyConfig& config) { heConfReq.setMultiPartyConfig(config); }

// Returns a cost to compare between profiles, in the unit of the stored measures and divided by
// the batch size when there is one. With predictCpuTime 800, AES inputs costing 100 to decrypt and
// 60 to pack, and a batch of 16, the server-side target gives (800 + 100 + 60) / 16 = 60.
double HeProfile::getOptimizationTargetValue(OPTIMIZATION_TARGET target) const
{
  double res = 0;
  // This target is tested first because it is valid in every mode; the refusals below therefore
  // concern other targets only. With both fit mode and AES inputs set, the fit mode error is the
  // one thrown.
  if (target == SERVER_SIDE_CPU_PER_SAMPLE) {
    res = static_cast<double>(fitMode ? measures.fitCpuTime : measures.predictCpuTime);
    if (useAesInputs)
      res += static_cast<double>(measures.decryptAesInputCpuTime) + static_cast<double>(measures.packAesInputCpuTime);
    // Independent of the AES test, so a profile with both flags set pays for both preparations.
    if (useGenericPackingInputs)
      res += static_cast<double>(measures.adjustGenericInputCpuTime);
  } else if (fitMode) {
    throw std::runtime_error("In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only supported optimization target");
  } else if (useAesInputs) {
    throw std::runtime_error(
        "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only supported optimization target");
  } else if (target == END_TO_END_LATENCY_PER_SAMPLE) {
    res = static_cast<double>(measures.latency);
  } else if (target == CLIENT_SIDE_CPU_PER_SAMPLE) {
    res = static_cast<double>(measures.encryptInputCpuTime) + static_cast<double>(measures.decryptOutputCpuTime);
  } else {
    throw std::runtime_error("Unknown optimization target: " + std::to_string(static_cast<unsigned int>(target)));
  }
  // -1 marks a profile without batching, whose cost is returned undivided. As res is a double, the
  // division keeps fractions: 100 over 8 gives 12.5.
  if (optimalBatchSize != -1)
    res /= optimalBatchSize;
  return res;
}

// Builds a profile directly from its parts, without running or measuring anything, so its measures
// keep their default values.
HeProfile HeProfile::createForTest(const HeConfigRequirement& req, const TTShape& layout, const std::string& modeName,
                                   int batchDim, bool isModelEncrypted, bool circuitOptimization, LazyMode lazyMode,
                                   const std::string& contextName)
{
  HeProfile res;
  res.heConfReq = req;
  res.tileLayout = layout;
  res.modeName = modeName;
  res.isModelEncrypted = isModelEncrypted;
  res.circuitOptimization = circuitOptimization;
  res.lazyMode = lazyMode;
  res.contextName = contextName;
  // The tile size along the batch dimension is the number of samples handled together: a tile size
  // of 16 there gives a batch size of 16. With -1 the default batch size stays. The dimension is
  // validated before it is used to index the layout.
  if (batchDim != -1) {
    layout.validateDimExists(batchDim);
    res.optimalBatchSize = layout.getDim(batchDim).getTileSize();
  }
  if (req.bootstrappable) {
    if (!req.bootstrapConfig.has_value())
      throw std::invalid_argument("HeProfile.create_for_test: the requirement is bootstrappable but has no bootstrap "
                                  "configuration; give it one (bootstrapConfig) or clear bootstrappable");
    // The optional was tested just above, since reading an empty one is undefined behaviour. A
    // bootstrappable requirement starts from the bootstrap's target index, any other from its full
    // multiplication depth, for example 12 for depth 12.
    res.baseChainIndex = req.bootstrapConfig->targetChainIndex;
  } else {
    res.baseChainIndex = req.multiplicationDepth;
  }
  return res;
}

// ------------------------------------------------------------------ binary form

void HeProfile::saveImpl(std::ostream& stream) const
{
  // The fields carry no names or tags, so position alone identifies them. Adding, removing or
  // moving one here needs the same change in loadImpl, and changes how existing saved profiles are
  // read.
  heConfReq.save(stream);
  measures.save(stream);
  BinIoUtils::writeString(stream, contextName);
  BinIoUtils::writeBool(stream, fitMode);
  tileLayout.save(stream);
  BinIoUtils::writeString(stream, modeName);
  BinIoUtils::writeDimInt(stream, optimalBatchSize);
  BinIoUtils::writeBool(stream, isModelEncrypted);
  BinIoUtils::writeBool(stream, circuitOptimization);
  BinIoUtils::writeString(stream, circuitSchedulingStrategy);
  BinIoUtils::writeInt32(stream, circuitNumThreads);
  BinIoUtils::writeInt64(stream, circuitMemoryLimit);
  BinIoUtils::writeInt32(stream, circuitGpuWorkers);
  BinIoUtils::writeInt64(stream, circuitGpuMemoryLimit);
  BinIoUtils::writeInt32(stream, lazyMode);
  BinIoUtils::writeString(stream, lazyLoadDir);
  BinIoUtils::writeInt32(stream, baseChainIndex);
  BinIoUtils::writeBool(stream, useAesInputs);
  BinIoUtils::writeBool(stream, useGenericPackingInputs);
  BinIoUtils::writeInt32(stream, optimizedDevice);
  BinIoUtils::writeBool(stream, hybridDeviceUtilization);
}

void HeProfile::loadImpl(std::istream& stream)
{
  // Reads into a copy and assigns it only at the end, so a truncated stream or a refused value
  // throws with this profile unchanged.
  HeProfile loaded = *this;
  loaded.heConfReq.load(stream);
  loaded.measures.load(stream);
  loaded.contextName = BinIoUtils::readString(stream, MAX_STRING_LENGTH);
  loaded.fitMode = BinIoUtils::readBool(stream);
  loaded.tileLayout.load(stream);
  loaded.modeName = BinIoUtils::readString(stream, MAX_STRING_LENGTH);
  loaded.optimalBatchSize = checkedBatchSize(BinIoUtils::readDimInt(stream));
  loaded.isModelEncrypted = BinIoUtils::readBool(stream);
  loaded.circuitOptimization = BinIoUtils::readBool(stream);
  loaded.circuitSchedulingStrategy = BinIoUtils::readString(stream, MAX_STRING_LENGTH);
  loaded.circuitNumThreads = BinIoUtils::readInt32(stream);
  loaded.circuitMemoryLimit = BinIoUtils::readInt64(stream);
  loaded.circuitGpuWorkers = BinIoUtils::readInt32(stream);
  loaded.circuitGpuMemoryLimit = BinIoUtils::readInt64(stream);
  loaded.lazyMode = checkedLazyMode(BinIoUtils::readInt32(stream));
  loaded.lazyLoadDir = BinIoUtils::readString(stream, MAX_STRING_LENGTH);
  loaded.baseChainIndex = BinIoUtils::readInt32(stream);
  loaded.useAesInputs = BinIoUtils::readBool(stream);
  loaded.useGenericPackingInputs = BinIoUtils::readBool(stream);
  loaded.optimizedDevice = checkedDevice(BinIoUtils::readInt32(stream));
  loaded.hybridDeviceUtilization = BinIoUtils::readBool(stream);
  *this = std::move(loaded);
}

// ------------------------------------------------------------------ printout

void HeProfile::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "HE profile", title);
  out << std::endl;
  heConfReq.debugPrint("", verbosity, out);
  out << "HE context name: " << contextName << std::endl;
  out << "Mode: " << (fitMode ? "fit" : "predict") << std::endl;
  out << "Tile layout: " << tileLayout.tileLayoutToString() << std::endl;
  out << "Mode name: " << modeName << std::endl;
  out << "Is model encrypted: " << PrintUtils::boolToString(isModelEncrypted) << std::endl;
  out << "Using circuit optimization: " << PrintUtils::boolToString(circuitOptimization) << std::endl;
  if (circuitOptimization) {
    // Any negative setting prints as "Default", while 0 prints as "0". The number of GPU workers
    // bypasses this and is printed as stored.
    const auto orDefault = [](int64_t value) { return value < 0 ? std::string("Default") : std::to_string(value); };
    out << "Circuit scheduling strategy: "
        << (circuitSchedulingStrategy.empty() ? std::string("Default") : circuitSchedulingStrategy) << std::endl;
    out << "Circuit number of CPU workers: " << orDefault(circuitNumThreads) << std::endl;
    out << "Circuit RAM memory limit: " << orDefault(circuitMemoryLimit) << std::endl;
    out << "Circuit number of GPU workers: " << circuitGpuWorkers << std::endl;
    out << "Circuit GPU memory limit: " << orDefault(circuitGpuMemoryLimit) << std::endl;
  }
  out << "Lazy mode: " << lazyModeDescription(lazyMode) << std::endl;
  if (!lazyLoadDir.empty())
    out << "Lazy load dir: " << lazyLoadDir << std::endl;
  out << "Base chain index: " << baseChainIndex << std::endl;
  out << "Use AES inputs: " << PrintUtils::boolToString(useAesInputs) << std::endl;
  out << "Use generically-packed inputs: " << PrintUtils::boolToString(useGenericPackingInputs) << std::endl;
  out << "Optimal batch size: " << (optimalBatchSize == -1 ? std::string("N/A") : std::to_string(optimalBatchSize))
      << std::endl;
  out << "Device optimized for: " << deviceDescription(optimizedDevice) << std::endl;
  out << "Hybrid device utilization: " << PrintUtils::boolToString(hybridDeviceUtilization) << std::endl;
  measures.debugPrint("", verbosity, out);
}

} // namespace orvane
