#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace orvane {

/// TransformerComplexPackedMode is the complex packing of transformer weights.
enum TransformerComplexPackedMode : int32_t
{
  TRANSFORMER_COMPLEX_PACKED_NONE = 0,
  TRANSFORMER_COMPLEX_PACKED_OTHER_DIM = 1,
  TRANSFORMER_COMPLEX_PACKED_COMMON_DIM = 2,
};

/// InternalFlags is the process-wide record of internal tuning switches.
///
/// Library code reads the fields of orvaneInternalFlags() directly; six of them
/// can be changed by name with setParameter. The switches are atomics, so that
/// code running in parallel loops may read them while another thread sets one.
class InternalFlags
{
public:
  std::atomic<bool> lazyGpu{false};
  std::atomic<bool> useTileMappingRepository{false};
  std::atomic<bool> optimizerForcesBootstrapMode{false};
  std::atomic<bool> transformerUseSplitDims{true};
  std::atomic<bool> circuitEncodeWithMTile{false};
  std::atomic<bool> useGpuOptimizedMatVec{true};
  std::atomic<bool> timeEachTcNodeSeparately{true};
  std::atomic<bool> saveCircuitToFile{false};
  std::atomic<bool> loadCircuitFromFile{false};
  /// Path of the cached circuit file: $ORVANE_OUTPUT_DIR (or "./output") + "/cached_circuit.bin".
  std::string cachedCircuitFile;
  std::atomic<bool> leveledRawValuesSimpleDupCompression{false};
  std::atomic<bool> allowPolyNormalization{true};
  std::atomic<bool> multiTcNodeActivationCompression{true};
  std::atomic<int> numGpuDevices{4};
  /// Whether network layers encode their weights with the encoder's default device set to the
  /// CPU (not settable by name).
  std::atomic<bool> forceCpuEncoding{false};
  std::atomic<TransformerComplexPackedMode> transformerComplexPackedMode{TRANSFORMER_COMPLEX_PACKED_COMMON_DIM};

  /// Description of each field settable by name, ordered by name.
  std::map<std::string, std::string> helpTexts;

  /// Sets the defaults, computes cachedCircuitFile and fills helpTexts.
  InternalFlags();

  InternalFlags(const InternalFlags&) = delete;
  InternalFlags& operator=(const InternalFlags&) = delete;

  /// Sets one settable field of the process-wide record from text.
  /// @param name  One of the names in helpTexts.
  /// @param value "true"/"false" for a Boolean field; a TRANSFORMER_COMPLEX_PACKED_* name for
  ///              transformerComplexPackedMode.
  /// @throws std::invalid_argument for an unknown name or an illegal value (the field is unchanged).
  static void setParameter(const std::string& name, const std::string& value);

  /// Returns true for "true" and false for "false".
  /// @throws std::invalid_argument "Received illegal value '<value>' for boolean parameter <name>.
  ///         Expecting 'true' or 'false'" otherwise.
  static bool stringToBool(const std::string& value, const std::string& name);

  /// Prints a tab, the name, two tabs and the description of each settable field on standard output.
  static void printHelp();
};

/// Returns the process-wide InternalFlags.
InternalFlags& orvaneInternalFlags();

} // namespace orvane
