#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

/// TensorCircuitConfig holds the settings of a tensor circuit: the node trace level, the image
/// layout, whether activation coefficients and batch-normalisation constants stay plain in an
/// encrypted network, the encrypted model's mode and whether weights are encrypted. The reserved
/// fields are carried, copied and saved; no operation reads them.
class TensorCircuitConfig : public SaveableBasic
{
public:
  /// Longest model mode that load accepts.
  static constexpr int64_t MAX_LOADED_MODE_LENGTH = 10240;

  int32_t verbosity = 0;
  bool channelsLast = false;
  bool reservedFlag1 = false;
  bool reservedFlag2 = false;
  bool reservedFlag3 = true;
  std::optional<bool> reservedOptionalFlag;
  std::optional<int32_t> reservedOptionalInt;
  bool plainPolyActivationCoeffsInEncryptedNn = false;
  bool plainBatchNormInEncryptedNn = false;
  bool reservedFlag4 = false;
  std::string modelMode;
  bool isEncryptedMode = true;
  bool reservedFlag5 = false;
  int32_t reservedInt = -1;

  TensorCircuitConfig() = default;
  ~TensorCircuitConfig() override = default;

  /// Returns whether every field is equal.
  bool operator==(const TensorCircuitConfig& other) const;

  /// Writes verbosity, the channels-last and first three reserved flags, the two reserved
  /// optionals (presence byte, value when present), the fourth reserved flag, the model mode,
  /// the encrypted-mode flag, the fifth reserved flag, the two plain-parameter flags and the
  /// reserved int. Returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads what save writes into a temporary and takes it when complete; returns the bytes read.
  /// @throws the reading errors (a model mode above MAX_LOADED_MODE_LENGTH characters); the
  ///         configuration is then unchanged.
  std::streamoff load(std::istream& stream) override;
};

} // namespace orvane
