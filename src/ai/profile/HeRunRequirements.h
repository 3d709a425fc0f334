#pragma once

#include "ai/profile/OptimizationTarget.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/tile/GenericPackingUtils.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileTensor.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class HeContext;
class HeProfileOptimizer;
class HeModel;

/// HeRunRequirements is what an encrypted run of a model must satisfy, stated before any HE
/// configuration exists: the HE context types that may be used, security and precisions, the batch
/// size to optimise for, fixed slots or tile layout, ceilings on memory and CPU time, the
/// optimisation target, and options carried through to the chosen profile (circuit optimisation,
/// lazy weights, overflow handling, device, AES-encrypted or generically packed inputs).
///
/// A plain value, filled by the setters in any order and validated once by the profile optimiser
/// (validate). Unset counts hold -1 and unset limits the largest int64. Effective values: the
/// context options are the user's when given, else the registered defaults; an explicit HE
/// configuration requirement, when present, gives the security level, the precisions and the
/// number of slots; it is resolved against the first context option and resolved again whenever
/// the options change. A refused setter leaves the object unchanged.
class HeRunRequirements
{
public:
  /// The value of a limit that is not set.
  static constexpr int64_t UNSET_LIMIT = std::numeric_limits<int64_t>::max();

  /// Requirements with every default; the context options offered by default are fresh clones of
  /// the registered "HEaaN_CKKS", "SEAL_CKKS" and "Lattigo_CKKS" context types, those registered.
  HeRunRequirements();

  // ---------------------------------------------------------------- setters

  /// Sets the quantity the optimiser minimises.
  void setOptimizationTarget(OPTIMIZATION_TARGET target) { optimizationTarget = target; }

  /// Asks to optimise for a batch size.
  /// @throws std::invalid_argument "Cannot optimize for a specific batch size, "no fixed batch
  ///         size" mode was set" in that mode; "...: the batch size must be positive, <n> given: ..." below 1.
  void optimizeForBatchSize(int batchSize);

  /// Asks for the "no fixed batch size" mode.
  /// @throws std::invalid_argument "Cannot set "no fixed batch size" mode, optimization for an
  ///         explicit batch size was already set" after optimizeForBatchSize.
  void setNoFixedBatchSize();

  /// Asks for a security level of at least 128 bits.
  /// @throws std::invalid_argument "Setting security level to below 128 is not allowed. ..." below 128.
  void setSecurityLevel(int level);

  /// Turns security off (level 0) and warns on standard error.
  void setNotSecure();

  /// Asks for an integer part precision in bits.
  void setIntegerPartPrecision(int bits) { integerPartPrecision = bits; }

  /// Asks for a fractional part precision in bits; useMaxFeasible lets the optimiser raise it to the
  /// largest feasible value.
  void setFractionalPartPrecision(int bits, bool useMaxFeasible);

  void setExhaustiveSearch(bool val) { exhaustiveSearch = val; }
  void setParallelSearch(bool val) { parallelSearch = val; }
  void setModelEncrypted(bool val) { modelEncrypted = val; }
  void setHandleOverflow(bool val) { handleOverflow = val; }
  void setUseAesInputs(bool val) { useAesInputs = val; }
  void setAesKeySize(uint64_t bits) { aesKeySize = bits; }
  void setCompressAesKey(bool val) { compressAesKey = val; }
  /// With AES inputs, the format of the numbers inside the AES blocks (a copy is stored).
  void setAesNumberConfig(const NumberConfig& config) { aesNumberConfig = config; }

  /// Runs the model as an optimised circuit with these runner settings (-1: the runner's default).
  void setCircuitOptimization(bool val, const std::string& schedulingStrategy, int numThreads, int memoryLimit,
                              int gpuWorkers, int gpuMemoryLimit);

  /// Sets when weight tiles are produced; the directory is kept for LAZY_LOADING only.
  /// @throws std::runtime_error "Lazy loading of the model weights requires specifying a directory
  ///         in disk to write the objects in." for LAZY_LOADING with an empty directory.
  void setLazyMode(LazyMode mode, const std::string& lazyLoadDir);

  /// Sets the device whose costs are optimised and the hybrid CPU/GPU policy.
  void setOptimizedDevice(DeviceType device, bool hybridUtilization);

  /// Asks for a fixed number of slots per ciphertext (a power of two, or 0).
  /// @throws std::invalid_argument "Number of fixed slots must be a power of 2, <n> given".
  void setFixedNumSlots(int numSlots);

  /// Fixes the tile layout the optimiser must use.
  void setFixedTileLayout(const TTShape& layout) { fixedTileLayout = layout; }

  /// Sets the system specification used by the END_TO_END_LATENCY_PER_SAMPLE target.
  /// @throws std::invalid_argument "Parallelization speedup must be positive" or "Upload speed must
  ///         be positive", checked in argument order.
  void setSystemSpec(double clientParallelizationSpeedup, double serverParallelizationSpeedup,
                     int64_t clientUploadSpeed, int64_t serverUploadSpeed);

  /// The limits, in bytes (memory) and microseconds (CPU time). HeModel::compile bounds the run
  /// memory, what the whole run holds at once, by what this process may use when no
  /// inference-memory limit is set (see setUsableMemoryLimit).
  /// @throws std::invalid_argument "Limit value must be positive" for 0 or less.
  void setMaxModelMemory(int64_t val);
  void setMaxInputMemory(int64_t val);
  void setMaxOutputMemory(int64_t val);
  void setMaxContextMemory(int64_t val);
  /// Input plus output.
  void setMaxBatchMemory(int64_t val);
  /// Input plus output plus context.
  void setMaxClientInferenceMemory(int64_t val);
  /// The whole run of an inference: the run memory of the profile (ModelMeasures::runMemory), at
  /// least input plus output plus model plus context. Set, it replaces the bound that compile takes
  /// from what this process may use.
  void setMaxInferenceMemory(int64_t val);
  void setMaxPredictCpuTime(int64_t val);
  void setMaxFitCpuTime(int64_t val);
  void setMaxInitModelCpuTime(int64_t val);
  void setMaxEncryptInputCpuTime(int64_t val);
  void setMaxDecryptOutputCpuTime(int64_t val);
  /// Encrypt input plus decrypt output.
  void setMaxClientInferenceCpuTime(int64_t val);
  /// Encrypt input plus predict plus decrypt output.
  void setMaxInferenceCpuTime(int64_t val);

  /// Sets the HE context types that may be used (only their type matters), then resolves the
  /// simple generic-packing and the explicit requirements against the first.
  /// @throws std::invalid_argument "No HE context options were given when setting HE context
  ///         options. ..." for an empty list; what the resolution throws.
  void setHeContextOptions(const std::vector<std::shared_ptr<const HeContext>>& options);

  /// Sets an explicit HE configuration requirement, resolved against the first context option.
  /// @throws assert_error when req is incomplete; what the resolution throws.
  void setExplicitHeConfigRequirement(const HeConfigRequirement& req);

  /// Inputs arrive generically packed with config; the requirement is the first context option's
  /// default for generic packing (the light one when light).
  /// @throws what the context option throws for generic packing.
  void setSimpleGenericPacking(bool light, const GenericPackingConfig& config);

  /// Inputs arrive generically packed with config under an explicit requirement.
  /// @throws as setExplicitHeConfigRequirement.
  void setExplicitHeConfigRequirementForGenericPacking(const HeConfigRequirement& req,
                                                       const GenericPackingConfig& config);

  /// Bounds the run memory by limit bytes, what this process may use, which source names (e.g. "the
  /// address-space limit (ulimit -v, RLIMIT_AS) of 4096 MiB, of which 812 MiB are mapped"), unless
  /// an inference-memory limit is set (the user's bound on the whole run then stands alone); nothing
  /// changes for a limit of UNSET_LIMIT.
  void setUsableMemoryLimit(int64_t limit, const std::string& source);
  /// Bounds the run address space (RunMemory: the run memory less the freed blocks the engine's
  /// pool keeps, which it gives back when a mapping fails) by limit bytes, what the address-space
  /// and data limits leave this process, which source names and kind tells (the address-space or
  /// the data-segment limit); otherwise as setUsableMemoryLimit.
  void setUsableAddressSpaceLimit(int64_t limit, const std::string& source,
                                  MemoryLimit kind = MemoryLimit::ADDRESS_SPACE);
  /// Returns the bytes of usableMebibytes mebibytes that this process may use, the limit they give
  /// to the run memory; UNSET_LIMIT for a negative figure (unknown).
  static int64_t usableMemoryLimit(int64_t usableMebibytes);
  /// Bounds the run memory, as setUsableMemoryLimit, by what this process may keep resident now (the
  /// machine's available memory, the cgroup's room), and the run address space, as
  /// setUsableAddressSpaceLimit, by what it may still map (the address-space and data limits), both
  /// from MemoryUtils::getUsableMemory with the run's OpenMP threads started first; when the limits
  /// leave no room to start those threads, the search runs on one thread and a run of those threads
  /// has no address space (the run would be refused as it starts them), that of one thread being
  /// getOtherThreadsAddressSpace.
  void setUsableMemoryLimitOfThisProcess();

  /// With one context option, refuses what it does not offer, naming the setter, the value and what
  /// it offers: a fixed number of slots or a batch size beyond its slot counts (the texts of
  /// validate, followed by the call and the fix), and, without an explicit requirement, a security
  /// level above 256 (std::runtime_error "Security level above 256 not supported: ..."). The
  /// optimiser calls it before validate, so that compile's refusal of these settings says how to
  /// mend them.
  /// modelDepth is the multiplication depth of the model compiled, when known: the slot counts
  /// named for a fixed number of slots are then those that hold it, else those of the least chain.
  /// @throws std::invalid_argument for the others.
  void validateOfferedSettings(std::optional<int> modelDepth = std::nullopt) const;
  /// With one context option and no explicit requirement: when the context realises the
  /// precisions at the security level at no number of slots the run may use (the fixed one, else
  /// every one it supports), or cannot initialise such a ring, the text that says why and names the
  /// setters, the values and the ranges that work; empty otherwise. Compile prints it as
  /// its reason and finds no profile. The slot counts named for a fixed number of slots hold
  /// modelDepth when it is given.
  std::string getUnofferedPrecisionsText(std::optional<int> modelDepth = std::nullopt) const;

  // ---------------------------------------------------------------- effective values

  /// Returns -1 in "no fixed batch size" mode, the default batch size (1) when none was asked,
  /// else the asked size rounded down to a power of two and capped by the fixed number of slots.
  int getEffectiveBatchSize() const;
  /// Returns true when a batch size was asked.
  bool userProvidedBatchSize() const { return batchSize != -1; }
  bool hasFixedNumSlots() const { return getFixedNumSlots() != -1; }
  /// Returns the explicit requirement's slots when it is present, else the asked number (-1: none).
  int getFixedNumSlots() const;
  int getSecurityLevel() const;
  int getIntegerPartPrecision() const;
  int getFractionalPartPrecision() const;
  /// Returns the first and last integer part precision (integerPart) or fractional part precision
  /// that the first context option realises at the security level and some number of slots the run
  /// may use, with the other precision at its effective value; nothing when none, or without a
  /// context option.
  std::optional<std::pair<int, int>> getOfferedPrecisionRange(bool integerPart) const;
  /// Returns the fewest slots at which the first context option realises the effective precisions
  /// at securityLevel; nothing when no slot count does, or without a context option.
  std::optional<int> getSecureMinNumSlots(int securityLevel) const;
  /// Returns the user's context options when given, else the defaults.
  const std::vector<std::shared_ptr<const HeContext>>& getHeContextOptions() const;
  bool getModelEncrypted() const { return modelEncrypted; }
  DeviceType getOptimizedDevice() const { return optimizedDevice; }
  bool getUseAesInputs() const { return useAesInputs; }
  bool getUseGenericPackingInputs() const { return useGenericPackingInputs; }
  /// Returns the model-memory limit in bytes (UNSET_LIMIT when none).
  int64_t getMaxModelMemory() const { return maxModelMemory; }
  /// Returns the bound on the run memory that setUsableMemoryLimit set (UNSET_LIMIT when none).
  int64_t getUsableMemoryLimit() const { return usableMemory; }
  /// Returns the limit that gave getUsableMemoryLimit (empty when none).
  const std::string& getUsableMemorySource() const { return usableMemorySource; }
  /// Returns the bound on the run address space that setUsableAddressSpaceLimit set (UNSET_LIMIT
  /// when none), and the limit that gave it.
  int64_t getUsableAddressSpaceLimit() const { return usableAddressSpace; }
  const std::string& getUsableAddressSpaceSource() const { return usableAddressSpaceSource; }
  /// Returns which limit gave getUsableAddressSpaceLimit (MemoryLimit::NONE when none).
  MemoryLimit getUsableAddressSpaceKind() const { return usableAddressSpaceKind; }
  /// Returns how much more address space than getUsableAddressSpaceLimit a run of one thread may
  /// map: what the run's other OpenMP threads take of it (bytes; 0 when the limit was not read
  /// from this process).
  int64_t getOtherThreadsAddressSpace() const { return otherThreadsAddressSpace; }
  /// Returns which limit gave getUsableMemoryLimit (MemoryLimit::NONE when none or set by hand).
  MemoryLimit getUsableMemoryKind() const { return usableMemoryKind; }
  /// Returns the figures setUsableMemoryLimitOfThisProcess read the rooms from: what this process
  /// already holds of each limit (all -1 when the limits were not read from this process).
  const MemoryFigures& getUsableMemoryFigures() const { return usableMemoryFigures; }
  /// Returns the resolved explicit requirement, if any.
  std::optional<HeConfigRequirement> getExplicitHeConfigRequirement() const { return explicitHeConfReq; }

  /// @throws std::runtime_error "Using generically-packed inputs is not enabled".
  const GenericPackingConfig& getGenericPackingConfig() const;
  /// @throws std::runtime_error "Using AES inputs is not enabled", then "AES number configuration
  ///         is not set. Please set AES number config." when none was set.
  const NumberConfig& getAesNumberConfig() const;
  /// @throws std::runtime_error "Using AES inputs is not enabled".
  uint64_t getAesKeySize() const;
  /// @throws std::runtime_error "Using AES inputs is not enabled".
  bool getCompressAesKey() const;

  // ---------------------------------------------------------------- validation and printout

  /// Refuses contradictory or unsupported requirements; the first violated rule wins.
  /// @param fitMode             The model is to be fitted rather than used for prediction.
  /// @param modelFixedBatchSize Present when the plain model fixes the batch size itself.
  /// @throws std::invalid_argument naming the violated rule.
  /// @throws std::runtime_error when the context option cannot tell its supported slot counts.
  void validate(bool fitMode, std::optional<int> modelFixedBatchSize) const;

  /// Prints the effective requirements, one item per line.
  void debugPrint(std::ostream& out) const;

private:
  friend class HeProfileOptimizer;
  friend class HeModel;
  friend class RunMemory;

  OPTIMIZATION_TARGET optimizationTarget = SERVER_SIDE_CPU_PER_SAMPLE;
  int defaultBatchSize = 1;
  int batchSize = -1;
  bool noFixedBatchSize = false;
  int defaultSecurityLevel = 128;
  int securityLevel = -1;
  int defaultIntegerPartPrecision = 10;
  int integerPartPrecision = -1;
  int defaultFractionalPartPrecision = 36;
  int fractionalPartPrecision = -1;
  bool useMaxFeasibleFractionalPartPrecision = true;
  int fixedNumSlots = -1;
  std::vector<std::shared_ptr<const HeContext>> defaultHeContextOptions;
  std::vector<std::shared_ptr<const HeContext>> heContextOptions;
  std::optional<HeConfigRequirement> explicitHeConfReq;
  std::optional<HeConfigRequirement> origExplicitHeConfReq;
  bool useAesInputs = false;
  std::optional<NumberConfig> aesNumberConfig;
  uint64_t aesKeySize = 256;
  bool compressAesKey = true;
  bool useGenericPackingInputs = false;
  bool simpleGenericPacking = false;
  bool simpleGenericPackingLight = false;
  GenericPackingConfig genericPackingConfig;
  std::optional<TTShape> fixedTileLayout;
  bool exhaustiveSearch = false;
  bool parallelSearch = true;
  bool modelEncrypted = true;
  bool circuitOptimization = false;
  std::string circuitSchedulingStrategy;
  int circuitNumThreads = -1;
  int circuitMemoryLimit = -1;
  int circuitGpuWorkers = 0;
  int circuitGpuMemoryLimit = -1;
  LazyMode lazyMode = NONE;
  std::string lazyLoadDir;
  bool handleOverflow = false;
  DeviceType optimizedDevice = DEVICE_CPU;
  bool hybridDeviceUtilization = false;
  bool systemSpecSet = false;
  double clientParallelizationSpeedup = -1;
  double serverParallelizationSpeedup = -1;
  int64_t clientUploadSpeed = -1;
  int64_t serverUploadSpeed = -1;
  int64_t maxModelMemory = UNSET_LIMIT;
  int64_t usableMemory = UNSET_LIMIT;
  std::string usableMemorySource;
  int64_t usableAddressSpace = UNSET_LIMIT;
  std::string usableAddressSpaceSource;
  MemoryLimit usableAddressSpaceKind = MemoryLimit::NONE;
  int64_t otherThreadsAddressSpace = 0;
  MemoryLimit usableMemoryKind = MemoryLimit::NONE;
  MemoryFigures usableMemoryFigures;
  int64_t maxInputMemory = UNSET_LIMIT;
  int64_t maxOutputMemory = UNSET_LIMIT;
  int64_t maxContextMemory = UNSET_LIMIT;
  int64_t maxBatchMemory = UNSET_LIMIT;
  int64_t maxClientInferenceMemory = UNSET_LIMIT;
  int64_t maxInferenceMemory = UNSET_LIMIT;
  int64_t maxPredictCpuTime = UNSET_LIMIT;
  int64_t maxFitCpuTime = UNSET_LIMIT;
  int64_t maxInitModelCpuTime = UNSET_LIMIT;
  int64_t maxEncryptInputCpuTime = UNSET_LIMIT;
  int64_t maxDecryptOutputCpuTime = UNSET_LIMIT;
  int64_t maxClientInferenceCpuTime = UNSET_LIMIT;
  int64_t maxInferenceCpuTime = UNSET_LIMIT;

  // Resolves explicitHeConfReq from origExplicitHeConfReq against the first context option.
  void initExplicitHeConfReq();
  // Takes the first context option's requirement for generic packing as the explicit one.
  void initSimpleGenericPacking();
  // Stores a positive limit.
  static void setLimit(int64_t& field, int64_t val);
  // validate's rules on the fixed tile layout.
  void validateFixedTileLayout(int minSlots, int maxSlots) const;
  // The end of the refusal of a fixed number of slots the context lacks: who asked for it and the
  // numbers offered.
  // The slot counts named hold modelDepth when it is known.
  std::string fixedSlotsFix(const HeContext& he, int fixedSlots, int minSlots, int maxSlots,
                            std::optional<int> modelDepth) const;
  // The slot counts the run may use on the context: the fixed one, else all it supports.
  std::pair<int, int> getRunSlotsRange(const HeContext& he) const;
};

} // namespace orvane
