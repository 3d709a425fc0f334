#pragma once

#include "hebase/mockup/TrackingContext.h"

#include <memory>

namespace orvane {

/// EmptyContext is the simulation context that carries no data: its ciphertexts and
/// plaintexts hold only a chain index and a device, every operation moves chain indexes
/// as a leveled scheme would and counts itself, and nothing is computed. A whole
/// encrypted run thus costs only bookkeeping. With abort enabled, the first object set
/// at or below the abort chain index raises the context's abort flag.
///
/// Not registered; constructed directly and held by shared pointer. It cannot be saved,
/// loaded or cloned.
class EmptyContext : public TrackingContext
{
public:
  /// An uninitialised context with the empty traits.
  EmptyContext();
  ~EmptyContext() override;

  /// @throws std::runtime_error "Not implemented".
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  /// Returns a new EmptyEncoder on every call.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  /// Returns a new TrackingBootstrapEvaluator with the configuration.
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;

  bool hasSecretKey() const override { return true; }
  /// Returns the stored requirement's number of slots.
  int slotCount() const override;
  /// Returns the stored requirement's multiplication depth.
  int getTopChainIndex() const override;
  int getSecurityLevel() const override { return 0; }
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  /// @throws std::runtime_error "Not implemented".
  std::string getSignature() const override;
  /// Returns the configured minimal chain index for bootstrapping, or 0.
  /// @throws std::runtime_error when not initialised; assert_error when not bootstrappable.
  int getMinChainIndexForBootstrapping() const override;
  /// Returns the configured target chain index, or 4.
  /// @throws std::runtime_error when not initialised; assert_error when not bootstrappable.
  int getChainIndexAfterBootstrapping() const override;
  /// Returns true for every PublicFunctions.
  bool publicFunctionsSupported(const PublicFunctions& pf) const override { return true; }
  /// Copies traits (recordsCircuit cleared) and keeps isDebugEmpty set.
  void imitateTraits(const HeTraits& traits) override;

  /// Keeps or drops chain indexes: sets the flag and the chain-index traits accordingly.
  void setSupportsChainIndices(bool b);

  /// Stores the offset between this context's chain indexes and the measured context's.
  void setChainIndexOffset(int offset) { chainIndexOffset = offset; }
  int getChainIndexOffset() const { return chainIndexOffset; }

  /// Arms the abort at chainIndex: objects set at or below it raise the abort flag.
  /// @throws assert_error "chainIndex < getTopChainIndex()".
  void setChainIndexToAbort(int chainIndex);
  /// Returns the abort chain index, -1 when disarmed.
  int getChainIndexToAbort() const { return chainIndexToAbort; }
  /// Arms the abort at the top chain index minus 50, unless the requirement bootstraps
  /// automatically.
  /// @throws assert_error "chainIndex < getTopChainIndex()".
  void enableAbort();
  /// Takes over the abort chain index of another empty context (nothing for other contexts).
  /// @throws std::bad_cast when other reports isDebugEmpty without being an EmptyContext;
  ///         assert_error "chainIndex < getTopChainIndex()".
  void followAbortBehaviour(const HeContext& other);

protected:
  /// @throws std::runtime_error "Not implemented".
  void saveSecretKeyImpl(std::ostream& stream, bool seedOnly) const override;
  /// @throws std::runtime_error "Not implemented".
  void loadSecretKeyImpl(std::istream& stream, bool seedOnly) override;
  /// Runs the common initialisation and prepares bootstrapping; feasibility is not tested.
  void initImpl(const HeConfigRequirement& req) override;
  /// @throws std::runtime_error "Not implemented".
  void saveImpl(std::ostream& stream, const PublicFunctions& pf) const override;
  /// @throws std::runtime_error "Not implemented".
  void loadImpl(std::istream& stream) override;

private:
  bool supportsChainIndices = false;
  int chainIndexOffset = 0;
  int chainIndexToAbort = -1;
};

} // namespace orvane
