#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <string>

namespace orvane {

class JsonWrapper;

/// BootstrapRange selects the input range of bootstrapping; only the default exists.
enum BootstrapRange : int32_t
{
  BOOTSTRAP_RANGE_DEFAULT = 0,
};

/// BootstrapConfig is the plain record of bootstrapping settings, held optionally by
/// HeConfigRequirement and copied by value into every bootstrap evaluator.
class BootstrapConfig : public SaveableBasic
{
public:
  /// Number of Chebyshev coefficients of the sine and cosine approximations (13..50).
  int32_t nT = 14;
  /// Bootstrap complex slot values.
  bool supportComplexData = false;
  /// The input holds duplicated real values.
  bool duplicateRealInput = false;
  /// Chain index after bootstrapping; -1 lets the evaluator choose it.
  int32_t targetChainIndex = -1;
  /// Lowest chain index at which bootstrapping may start; -1 when not set.
  int32_t minChainIndexForBootstrapping = -1;
  /// Trace level; above 0 the bootstrapping steps print their progress.
  int32_t verbose = 0;
  /// Write freshly computed encoding material to files.
  bool storeEncMatrices = true;
  /// Read encoding material from files when they exist.
  bool loadEncMatrices = true;
  /// The bootstrap range.
  BootstrapRange range = BOOTSTRAP_RANGE_DEFAULT;
  /// Slot-to-coefficient step through FFT layers.
  bool slot2coefViaFFT = true;
  /// Coefficient-to-slot step through FFT layers.
  bool coef2slotViaFFT = true;
  /// The modular-reduction step multiplies by the encoding and decoding factors itself.
  bool multiplyFactorsInMod = false;
  /// The encoding and decoding factors are folded into the matrices (not saved).
  bool foldFactorsIntoMatrices = true;
  /// Testing aid: the modular reduction computes the sine in the clear.
  bool mockSin = false;
  /// Testing aid: the modular reduction reduces exactly in the clear.
  bool mockMod = false;

  BootstrapConfig() = default;
  ~BootstrapConfig() override = default;
  BootstrapConfig(const BootstrapConfig&) = default;
  BootstrapConfig& operator=(const BootstrapConfig&) = default;

  /// Writes the 29-byte binary body; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads the binary body (foldFactorsIntoMatrices is kept); returns the bytes read.
  /// @throws std::runtime_error on a corrupt stream, or a chain index outside [0, 10000]
  ///         other than -1; the configuration is then unchanged.
  std::streamoff load(std::istream& stream) override;

  /// Writes prefix + "target_chain_index" and prefix + "min_chain_index_for_bootstrapping".
  /// @throws assert_error when jw is not initialised.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the two keys written by toJson; every other setting keeps its value.
  /// @throws assert_error when jw is not initialised; std::runtime_error for a missing key
  ///         or a chain index outside [0, 10000] other than -1 (nothing is changed then).
  void fromJson(const JsonWrapper& jw, const std::string& prefix);
};

/// Equal when all fields are equal, foldFactorsIntoMatrices included.
bool operator==(const BootstrapConfig& a, const BootstrapConfig& b);
/// True when any field differs.
bool operator!=(const BootstrapConfig& a, const BootstrapConfig& b);

} // namespace orvane
