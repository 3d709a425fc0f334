#pragma once

#include "hebase/mockup/TrackingContext.h"

#include <complex>
#include <memory>
#include <vector>

namespace orvane {

/// MockupContext is the context of the mockup backend: it holds no keys and performs no
/// cryptography. It fixes the slot count and the chain of levels from a requirement,
/// creates MockupCiphertext and MockupPlaintext objects and MockupEncoders, and can track
/// the largest magnitude each chain index and each bootstrapping input reaches, to check
/// a computation against the value range a real scheme tolerates. Registered as
/// "Mockup_Mockup"; it accepts only insecure requirements (security level 0).
class MockupContext : public TrackingContext
{
public:
  /// An uninitialised context with the mockup traits.
  MockupContext();
  ~MockupContext() override;

  /// Returns true exactly for security level 0 and a slot count from 1 to 65536 (beyond it the
  /// context's tiles could not be loaded back).
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  /// Returns a new MockupEncoder on every call.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  /// Returns a new factory of the mockup protocols on this modifiable context (the only context
  /// type that provides them), made by the maker that math/multiparty installs.
  /// @throws std::runtime_error "This HeContext cannot provide MultiPartyUtils" when no maker is
  ///         installed (the protocols are not linked in).
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() override;
  /// The same on the read-only context: its factory makes no key-generation protocol.
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() const override;
  /// Returns a new MockupBootstrapEvaluator with the configuration.
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;

  bool hasSecretKey() const override { return secretKeyExists; }
  /// Returns the stored requirement's number of slots.
  int slotCount() const override;
  /// Returns the stored requirement's multiplication depth.
  int getTopChainIndex() const override;
  int getSecurityLevel() const override { return 0; }
  /// The base signature, then "Slots = <n>" once initialised.
  void printSignature(std::ostream& out) const override;
  /// Returns a copy of the stored modulus chain.
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  /// Stores a copy of chain (not used otherwise).
  void setModulusChain(const std::vector<uint64_t>& chain) override;
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  /// Returns "Mockup_DEG<2 * slots>_D<top chain index>".
  std::string getSignature() const override;
  /// Returns the value limits set, or 100 for each chain index.
  /// @throws std::runtime_error when not initialised; assert_error without value limitation.
  std::vector<double> getMaxAllowedValues() const override;
  /// Returns the bootstrapping value limit set, or 1.
  /// @throws std::runtime_error when not initialised; assert_error when not bootstrappable.
  double getMaxAllowedBsValue() const override;
  /// Returns a new uninitialised MockupContext.
  std::shared_ptr<HeContext> clone() const override;
  /// Returns the default scale for every chain index.
  double getAccurateScale(int chainIndex) const override;
  /// Returns the configured minimal chain index for bootstrapping, or 0.
  /// @throws std::runtime_error when not initialised; assert_error when not bootstrappable.
  int getMinChainIndexForBootstrapping() const override;
  /// Returns the configured target chain index, or 4.
  /// @throws std::runtime_error when not initialised; assert_error when not bootstrappable.
  int getChainIndexAfterBootstrapping() const override;
  /// Returns a default BootstrapConfig: both chain indexes unset, so a bootstrappable
  /// requirement without a configuration (as Python builds them) bootstraps to chain index 4
  /// from chain index 0 or above.
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override;
  /// Returns true for every PublicFunctions.
  bool publicFunctionsSupported(const PublicFunctions& pf) const override { return true; }
  /// Copies traits (recordsCircuit cleared) and keeps isMockup set.
  void imitateTraits(const HeTraits& traits) override;

  /// Keeps or drops chain indexes: sets the flag and the chain-index traits accordingly.
  void setSupportsChainIndices(bool b);

  /// Starts value-limit tracking with one limit per chain index 0..top.
  /// @throws std::runtime_error when not initialised; assert_error without chain indexes or
  ///         for a wrong number of limits.
  void setMaxAllowedValues(const std::vector<double>& maxValues);
  /// Starts tracking the largest value entering bootstrapping, against v.
  /// @throws std::runtime_error when not initialised; assert_error when not bootstrappable.
  void setMaxAllowedBsValue(double v);

  /// Records the largest magnitude of vals at a chain index while value tracking is on
  /// (safe from parallel loops).
  /// @throws std::out_of_range for a chain index outside 0..top (tracking on; nothing changed).
  void updateSeenValues(const std::vector<std::complex<long double>>& vals, int chainIndex) const;
  /// Records the largest magnitude of a ciphertext entering bootstrapping while bootstrap
  /// value tracking is on (safe from parallel loops).
  /// @throws std::bad_cast for a ciphertext of another backend (tracking on).
  void updateBsSeenValues(const AbstractCiphertext& c) const;

  /// Returns the largest magnitude seen per chain index (-1: nothing seen).
  /// @throws assert_error when value tracking is off.
  std::vector<double> getMaxValuesSeen() const;
  /// Returns the largest seen-to-limit ratio over the chain indexes, or -1 when nothing was seen.
  /// @throws assert_error when value tracking is off.
  double getHighestSeenToMaxRatio() const;
  /// Returns the largest bootstrapping input seen divided by its limit, or -1 when nothing was seen.
  /// @throws assert_error when bootstrap value tracking is off.
  double getHighestBsSeenToMaxRatio() const;
  /// Forgets the values seen.
  /// @throws assert_error when value tracking is off.
  void clearMaxValuesSeen();

protected:
  /// @throws std::runtime_error "this HeContext does not have a secret key".
  void saveSecretKeyImpl(std::ostream& stream, bool seedOnly) const override;
  /// @throws std::runtime_error "this HeContext already has a secret key".
  void loadSecretKeyImpl(std::istream& stream, bool seedOnly) override;
  /// Checks feasibility, runs the common initialisation and prepares bootstrapping.
  /// @throws std::invalid_argument "MockupContext.init: the number of slots <n> is outside
  ///         [1, 65536]"; std::runtime_error "Given configuration requirement is not feasible:
  ///         the mockup context computes in the clear and needs an insecure requirement ..." for
  ///         a security level other than 0.
  void initImpl(const HeConfigRequirement& req) override;
  /// The common body, then one byte: whether chain indexes are kept.
  void saveImpl(std::ostream& stream, const PublicFunctions& pf) const override;
  /// Reads what saveImpl writes; the loaded context has no secret key.
  /// @throws std::runtime_error for a slot count outside [1, 65536], as init refuses it.
  void loadImpl(std::istream& stream) override;

private:
  bool supportsChainIndices = false;
  bool secretKeyExists = false;
  std::vector<uint64_t> modulusChain;

  bool trackingMaxValues = false;
  std::vector<double> maxAllowedValues;
  mutable std::vector<double> maxValuesSeen;

  bool trackingMaxBsValues = false;
  double maxAllowedBsValue = -1.0;
  mutable double maxBsValueSeen = -1.0;

  void resetMaxValuesSeen();
};

} // namespace orvane
