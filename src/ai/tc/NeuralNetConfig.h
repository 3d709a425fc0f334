#pragma once

#include "math/functions/EvalType.h"

#include <cstdint>
#include <iosfwd>
#include <optional>

namespace orvane {

/// NeuralNetConfig holds the user-visible settings of one network: data convention, padding
/// clean-up, overflow margin, how polynomial activations are normalised and evaluated, and the
/// memory and training switches. A plain value, saved with the network (15 to 20 bytes, no
/// header). The process-wide `verbosity` steers the traces of all network code.
class NeuralNetConfig
{
public:
  /// Process-wide trace level of network code (VERBOSITY_NONE 0 to VERBOSITY_EXTRA_DETAILED 4):
  /// above 0 layers trace per node; step traces print from 3 on. Set between operations.
  static int verbosity;

  /// Creates the defaults: channels-last, padding clean-up on, overflow margin 0.5, both
  /// polynomial settings empty, and the three switches off.
  NeuralNetConfig() = default;

  bool getChannelsLast() const { return channelsLast; }
  void setChannelsLast(bool val) { channelsLast = val; }
  bool getClearForPhysicalPadding() const { return clearForPhysicalPadding; }
  void setClearForPhysicalPadding(bool val) { clearForPhysicalPadding = val; }
  double getOverflowMargin() const { return overflowMargin; }
  void setOverflowMargin(double val) { overflowMargin = val; }
  const std::optional<bool>& getNormalizePolyActivation() const { return normalizePolyActivation; }
  void setNormalizePolyActivation(std::optional<bool> val) { normalizePolyActivation = val; }
  const std::optional<EvalType>& getPolyActivationEvalType() const { return polyActivationEvalType; }
  void setPolyActivationEvalType(std::optional<EvalType> val) { polyActivationEvalType = val; }
  bool getUseConvInternalStride() const { return useConvInternalStride; }
  void setUseConvInternalStride(bool val) { useConvInternalStride = val; }
  bool getExtraLowMemory() const { return extraLowMemory; }
  void setExtraLowMemory(bool val) { extraLowMemory = val; }
  bool getFitMode() const { return fitMode; }
  void setFitMode(bool val) { fitMode = val; }

  bool operator==(const NeuralNetConfig& other) const = default;

  /// Writes the body: the two flags, the margin (double), each optional as a presence byte and
  /// its value when present (bool, int32), then the three switches. Returns the bytes written.
  int64_t save(std::ostream& stream) const;

  /// Reads a body into a copy of this configuration and takes it when complete; an absent
  /// optional keeps the value it had. Returns the bytes read.
  /// @throws std::runtime_error "Invalid polynomial activation evaluation type <n> in a saved
  ///         network configuration" for a type outside 0..3; the reading errors. The configuration
  ///         is then unchanged.
  int64_t load(std::istream& stream);

private:
  bool channelsLast = true;
  bool clearForPhysicalPadding = true;
  double overflowMargin = 0.5;
  std::optional<bool> normalizePolyActivation;
  std::optional<EvalType> polyActivationEvalType;
  bool useConvInternalStride = false;
  bool extraLowMemory = false;
  bool fitMode = false;
};

} // namespace orvane
