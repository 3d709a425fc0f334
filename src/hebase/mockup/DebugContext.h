#pragma once

#include "hebase/HeContext.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane {

/// DebugContext runs every HE operation on two contexts side by side and compares,
/// after each ciphertext operation, the values both hold: the first slot whose
/// difference exceeds the threshold stops the computation with a report on standard
/// output and an exception. Wherever one answer is needed (slot count, chain indexes,
/// scales, capabilities) the first context's is given.
///
/// Not registered; built over two existing contexts, both initialised or both not. It
/// shares ownership of the two contexts when they are owned by shared pointers; otherwise
/// they must outlive it. It cannot bootstrap or be cloned.
class DebugContext : public HeContext
{
public:
  /// Builds the debug context over h1 and h2; when they are initialised, initialises
  /// itself with h1's requirement (the inner contexts are not initialised again).
  /// @param h1            The first context, whose answers the debug context gives.
  /// @param h2            The second context.
  /// @param diffThreshold Largest allowed absolute difference per slot; negative: no comparison.
  /// @param verbose       Print the value profiles at every comparison.
  /// @throws assert_error "h1.isInitialized() == h2.isInitialized()".
  DebugContext(HeContext& h1, HeContext& h2, double diffThreshold = 1e-5, bool verbose = false);
  ~DebugContext() override;

  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;

  /// Returns a new DebugCiphertext holding a new ciphertext of each context.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  /// Returns a new DebugPlaintext holding a new plaintext of each context.
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  /// Returns a new DebugEncoder over new encoders of both contexts.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  /// The base signature, the threshold, then both contexts' signatures.
  void printSignature(std::ostream& out) const override;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  /// Sets the device for itself and both contexts.
  void setDefaultDevice(DeviceType type, int deviceId, bool hybrid = false) override;
  double getDefaultScale() const override;
  /// Sets the default scale for itself and both contexts.
  void setDefaultScale(double scale) override;
  /// Returns "DEBUG:<library 1>:<library 2>".
  std::string getLibraryName() const override;
  /// Returns "DEBUG:<scheme 1>:<scheme 2>".
  std::string getSchemeName() const override;
  /// Returns "DEBUG_" and the first context's signature.
  std::string getSignature() const override;
  std::vector<double> getMaxAllowedValues() const override;
  double getMaxAllowedValueByRange(int higher, int lower) const override;
  double getMaxAllowedValue(int chainIndex) const override;
  double getMaxAllowedBsValue() const override;
  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override;
  int getMinSupportedNumSlots() const override;
  int getMaxSupportedNumSlots() const override;
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  /// Prints both contexts, titled "HE context 1: " and "HE context 2: " and the title.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns the first context.
  HeContext& getHe1() const { return he1; }
  /// Returns the second context.
  HeContext& getHe2() const { return he2; }
  /// Returns the comparison threshold.
  double getDiffThreshold() const { return diffThreshold; }
  /// Replaces the comparison threshold; the comparisons that follow use it (negative: none).
  void setDiffThreshold(double threshold) { diffThreshold = threshold; }
  /// Returns whether comparisons print the value profiles.
  bool getVerbose() const { return verbose; }

protected:
  /// Writes the first context's secret key, then the second's.
  void saveSecretKeyImpl(std::ostream& stream, bool seedOnly) const override;
  /// Reads the first context's secret key, then the second's.
  void loadSecretKeyImpl(std::istream& stream, bool seedOnly) override;
  /// The common initialisation for itself, then init of both contexts with req.
  void initImpl(const HeConfigRequirement& req) override;
  /// The common body for itself, then both contexts saved whole with pf.
  void saveImpl(std::ostream& stream, const PublicFunctions& pf) const override;
  /// Reads what saveImpl writes into this context and both (uninitialised) contexts.
  void loadImpl(std::istream& stream) override;

private:
  HeContext& he1;
  HeContext& he2;
  std::shared_ptr<const HeContext> he1Owner;
  std::shared_ptr<const HeContext> he2Owner;
  double diffThreshold;
  bool verbose;
};

} // namespace orvane
