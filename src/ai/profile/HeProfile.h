#pragma once

#include "ai/profile/ModelMeasures.h"
#include "ai/profile/OptimizationTarget.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileTensor.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace orvane {

class HeProfileOptimizer;
class MultiPartyConfig;

/// HeProfile is the complete configuration under which one model runs encrypted: the registry name
/// of the HE context type and the requirement to create it with, the tile layout and model mode,
/// the batch size the model was optimised for, the options carried over from the run requirements
/// (model encryption, circuit optimisation and its runner settings, lazy weights, AES or
/// generically packed inputs, device), the chain index at which the model's computation starts,
/// and the measures estimated for the run. The profile optimiser produces it; users save and load
/// it in binary form ("HeProfile", loadable without a context), as JSON text or as a JSON file.
///
/// The text form keeps only the tile sizes of the layout: a layout read back from text has
/// incomplete dimensions (original size -1) and is not diagonalised. Every loader reads into a
/// copy and takes it only when complete, so a failed load leaves the profile unchanged.
class HeProfile : public Saveable
{
public:
  /// Longest string that loadImpl reads (characters plus one).
  static constexpr int MAX_STRING_LENGTH = 10240;

  /// A profile with every default.
  HeProfile() = default;
  ~HeProfile() override = default;
  HeProfile(const HeProfile&) = default;
  HeProfile& operator=(const HeProfile&) = default;

  // ---------------------------------------------------------------- getters

  const HeConfigRequirement& getHeConfigRequirement() const { return heConfReq; }
  /// Returns the requirement itself: changes made through it change the profile.
  HeConfigRequirement& getHeConfigRequirement() { return heConfReq; }
  const ModelMeasures& getModelMeasures() const { return measures; }
  const std::string& getContextName() const { return contextName; }
  const TTShape& getTileLayout() const { return tileLayout; }
  const std::string& getModeName() const { return modeName; }
  /// Returns -1 when batching does not apply.
  int getOptimalBatchSize() const { return optimalBatchSize; }
  bool getIsModelEncrypted() const { return isModelEncrypted; }
  /// Returns whether the run requirements fixed the slot count (set_fixed_num_slots or an explicit
  /// requirement): a larger batch then needs other requirements. Not saved (false when loaded).
  bool getNumSlotsFixed() const { return numSlotsFixed; }
  /// Returns whether the run requirements held an explicit HE config requirement, which sets the
  /// precisions, slots and depth: advice then names its fields, not the run requirements' setters.
  /// Not saved (false when loaded).
  bool getExplicitRequirement() const { return explicitRequirement; }
  /// Returns the fractional part precision the run requirements asked where compile raised it to
  /// the most the ring holds (set_fractional_part_precision's useMaxFeasible, the default), -1
  /// otherwise. Not saved (-1 when loaded).
  int getRaisedFractionalFrom() const { return raisedFractionalFrom; }
  /// Returns whether the profile is of a training (fit) run.
  bool getFitMode() const { return fitMode; }
  bool getCircuitOptimization() const { return circuitOptimization; }
  std::string getCircuitSchedulingStrategy() const { return circuitSchedulingStrategy; }
  int getCircuitNumThreads() const { return circuitNumThreads; }
  int64_t getCircuitMemoryLimit() const { return circuitMemoryLimit; }
  int getCircuitGpuWorkers() const { return circuitGpuWorkers; }
  int64_t getCircuitGpuMemoryLimit() const { return circuitGpuMemoryLimit; }
  LazyMode getLazyMode() const { return lazyMode; }
  const std::string& getLazyLoadDir() const { return lazyLoadDir; }
  DeviceType getOptimizedDevice() const { return optimizedDevice; }
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }
  int getBaseChainIndex() const { return baseChainIndex; }

  // ---------------------------------------------------------------- setters

  /// Sets the requirement's security level to 0.
  void setNotSecure() { heConfReq.securityLevel = 0; }
  /// Sets the requirement's security level to 0 and the context name to the mockup context's
  /// ("Mockup_Mockup").
  void setNotSecureMockup();
  /// Clears circuit optimisation.
  void setNoCircuitOptimization() { circuitOptimization = false; }
  /// Stores a copy of config as the requirement's multi-party configuration.
  void setMultiPartyConfig(const MultiPartyConfig& config);

  /// Returns the quantity the optimiser minimises for target, in microseconds per sample (divided
  /// by the optimal batch size unless it is -1).
  /// @throws std::runtime_error "In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only supported
  ///         optimization target", "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only
  ///         supported optimization target", "Unknown optimization target: <n>".
  double getOptimizationTargetValue(OPTIMIZATION_TARGET target) const;

  /// Returns a profile built without the optimiser: the requirement, layout, mode name, flags and
  /// context name given; the optimal batch size is the tile size of batchDim (none for -1); the base
  /// chain index is the bootstrap target chain index of a bootstrappable requirement, else its
  /// multiplication depth.
  /// @throws std::invalid_argument "Dimension <d> does not exist for this shape";
  ///         "HeProfile.create_for_test: the requirement is bootstrappable but has no bootstrap
  ///         configuration; ...".
  static HeProfile createForTest(const HeConfigRequirement& req, const TTShape& layout, const std::string& modeName,
                                 int batchDim, bool isModelEncrypted, bool circuitOptimization, LazyMode lazyMode,
                                 const std::string& contextName);

  // ---------------------------------------------------------------- persistence

  /// Returns -1: profiles belong to no context.
  int getContextId() const override { return -1; }
  /// Returns "HeProfile".
  std::string getClassNameImpl() const override { return "HeProfile"; }
  /// Writes the binary body; the measures go as a complete saved object.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the binary body into a copy and takes it when complete.
  /// @throws std::runtime_error on a corrupt stream, a wrong measures header, "Invalid lazy mode:
  ///         <n>" or "Invalid device type: <n>"; the profile is then unchanged.
  void loadImpl(std::istream& stream) override;

  /// Returns the JSON text form.
  std::string toString() const;
  /// Reads the JSON text form; every key is required.
  /// @throws std::runtime_error "Loading HE profile from string failed: <cause>" for any failure
  ///         (malformed JSON, a missing or mistyped key, "Invalid lazy mode: <n>", ...); the profile
  ///         is then unchanged.
  void fromString(const std::string& text);
  /// Writes the JSON text form to a file; the file appears only complete (AtomicFileWriter).
  /// @throws std::runtime_error "Failed to open file <path>" when it cannot be created,
  ///         "Failed to write file <path>" when writing or closing fails (no file is left then).
  void toJsonFile(const std::string& path) const;
  /// Reads the JSON text form from a file.
  /// @throws std::runtime_error "Failed to open file <path>"; as fromString.
  void fromJsonFile(const std::string& path);

  /// Prints the requirement, the profile's settings one per line and the measures.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  friend class HeProfileOptimizer;

  HeConfigRequirement heConfReq;
  ModelMeasures measures;
  std::string contextName;
  bool fitMode = false;
  TTShape tileLayout;
  std::string modeName;
  int optimalBatchSize = -1;
  bool isModelEncrypted = true;
  bool numSlotsFixed = false;
  bool explicitRequirement = false;
  int raisedFractionalFrom = -1;
  bool circuitOptimization = false;
  std::string circuitSchedulingStrategy;
  int circuitNumThreads = -1;
  int64_t circuitMemoryLimit = -1;
  int circuitGpuWorkers = 0;
  int64_t circuitGpuMemoryLimit = -1;
  LazyMode lazyMode = NONE;
  std::string lazyLoadDir;
  int baseChainIndex = -1;
  bool useAesInputs = false;
  bool useGenericPackingInputs = false;
  DeviceType optimizedDevice = DEVICE_CPU;
  bool hybridDeviceUtilization = false;

  // Reads the text form into this profile (a copy, taken by fromString when complete).
  void readJson(const std::string& text, const std::string& sourceName);
  // fromText is fromString for a text read from the file sourceName (named by JSON errors), or
  // from no file ("").
  void fromText(const std::string& text, const std::string& sourceName);
  // The loaders' checks of a stored lazy mode, device and optimal batch size.
  static LazyMode checkedLazyMode(int64_t value);
  static DeviceType checkedDevice(int64_t value);
  static int checkedBatchSize(int64_t value);
};

} // namespace orvane
