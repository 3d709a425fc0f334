#pragma once

#include "hebase/BootstrapConfig.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/SaveableBasic.h"

#include <optional>
#include <string>

namespace orvane {

class JsonWrapper;

/// HeConfigRequirement is what a caller asks of a context when it initialises one:
/// slots, multiplication depth, precision, security, bootstrapping, default device,
/// optional bootstrapping and multi-party configurations, and the public functions.
/// A plain value record; the context stores its actual requirement at init.
class HeConfigRequirement : public SaveableBasic
{
public:
  /// Slots per ciphertext; -1 unset.
  int numSlots = -1;
  /// Multiplications a fresh ciphertext must survive; -1 unset.
  int multiplicationDepth = -1;
  /// Bits of precision after the point; -1 unset.
  int fractionalPartPrecision = -1;
  /// Bits for the integer part; -1 unset.
  int integerPartPrecision = -1;
  /// Bits of security; 0 means insecure.
  int securityLevel = 128;
  /// Ciphertexts must be bootstrappable.
  bool bootstrappable = false;
  /// Bootstrap automatically before an operation that would exhaust the chain.
  bool automaticBootstrapping = false;
  DeviceType defaultDeviceType = DEVICE_CPU;
  int defaultDeviceId = 0;
  bool hybridDeviceUtilization = false;
  std::optional<BootstrapConfig> bootstrapConfig;
  std::optional<MultiPartyConfig> multiPartyConfig;
  PublicFunctions publicFunctions;

  /// A requirement with every member at its default.
  HeConfigRequirement() = default;

  /// A requirement with the five values and every other member at its default.
  /// @throws std::invalid_argument "HeConfigRequirement: security level <n> is not allowed: use
  ///         128, 192 or 256, or HeConfigRequirement.insecure ..." when securityLevel is below 128;
  ///         validateLimits' errors (who "HeConfigRequirement") for the slots, depth or precisions.
  HeConfigRequirement(int numSlots, int multiplicationDepth, int fractionalPartPrecision, int integerPartPrecision,
                      int securityLevel = 128);

  ~HeConfigRequirement() override = default;
  HeConfigRequirement(const HeConfigRequirement&) = default;
  HeConfigRequirement& operator=(const HeConfigRequirement&) = default;

  /// Returns the same requirement with security level 0 (no check: the context's init refuses
  /// what it cannot hold).
  static HeConfigRequirement insecure(int numSlots, int multiplicationDepth, int fractionalPartPrecision,
                                      int integerPartPrecision);

  /// Refuses slots, depth or precisions beyond what a saved requirement may hold (the bounds
  /// its loader applies), so that what is accepted can be saved and loaded back.
  /// @throws std::invalid_argument "<who>: the number of slots <n> is outside [1, 1048576]
  ///         (or -1 for unset)" and the like for the depth and the precisions.
  void validateLimits(const char* who) const;

  /// Checks that the security level, slots, depth and both precisions are set.
  /// @throws assert_error naming the first member left at -1 and the fix.
  void assertComplete() const;

  /// Returns the number of rotation keys the public functions call for.
  /// @throws std::runtime_error "Unknown rotation policy" for an unknown rotation set;
  ///         std::invalid_argument for DEFAULT_ROTATIONS without a positive numSlots.
  int getNumRotationKeys() const;

  /// Sets the multi-party configuration.
  void setMultiPartyConfig(const MultiPartyConfig& config) { multiPartyConfig = config; }

  /// Returns the multi-party configuration; call only when one is present.
  /// @throws std::bad_optional_access when none is present.
  const MultiPartyConfig& getMultiPartyConfig() const { return multiPartyConfig.value(); }

  /// Equal requirements; the device members are not compared.
  bool operator==(const HeConfigRequirement& other) const;
  bool operator!=(const HeConfigRequirement& other) const { return !(*this == other); }

  /// Writes the binary form; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads the binary form; returns the bytes read.
  /// @throws std::runtime_error on a corrupt stream, or a saved value out of range: slots
  ///         outside [1, 2^20], depth or precisions outside [0, 10000] (each may be -1),
  ///         an unknown device type or a negative device index; the requirement is then unchanged.
  std::streamoff load(std::istream& stream) override;

  /// Writes the JSON form: scalars and ".exists" flags under the prefix, the three
  /// sub-objects under the fixed prefixes "bootstrap_config.", "multi_party_config."
  /// and "public_functions.".
  /// @throws assert_error when jw is not initialised.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the JSON form written by toJson; the device members keep their values.
  /// @throws assert_error when jw is not initialised; std::runtime_error for a missing key,
  ///         an invalid enumeration or a value out of range (the limits of load); the
  ///         requirement is then unchanged.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Prints the requirement, one line per member.
  /// @throws std::runtime_error "Invalid rotation type: <v>" for an unknown rotation set.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
};

} // namespace orvane
