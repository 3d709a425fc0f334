/*
 * Presents two contexts as one by forwarding to both whatever changes or stores state, and
 * answering most questions from he1 alone. Initialisation, saving, loading, the default device and
 * the default scale go through the HeContext base first, then he1, then he2. The objects it
 * creates pair one half from each context in that same order, and the DebugCiphertext pairs read
 * the threshold and verbosity back from here when they compare.
 */
#include "hebase/mockup/DebugContext.h"

#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugEncoder.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/utils/AssertError.h"

namespace orvane {

DebugContext::DebugContext(HeContext& h1, HeContext& h2, double diffThreshold, bool verbose)
    : he1(h1), he2(h2), he1Owner(h1.getSharedOwner()), he2Owner(h2.getSharedOwner()), diffThreshold(diffThreshold),
      verbose(verbose)
{
  // Capabilities are a copy of he1's taken at construction, with only the debug flag added, so
  // he2's traits have no influence.
  traits = h1.getTraits();
  traits.setIsDebug(true);
  always_assert(h1.isInitialized() == h2.isInitialized());
  // The qualified call matters: a plain initImpl would run this class's version, which calls init
  // on both inner contexts although they are already initialised.
  if (h1.isInitialized())
    HeContext::initImpl(h1.getHeConfigRequirement());
}

DebugContext::~DebugContext() = default;

void DebugContext::initImpl(const HeConfigRequirement& req)
{
  HeContext::initImpl(req);
  // Both inner contexts get the same requirement, through their public init, so each also sets up
  // its own state.
  he1.init(req);
  he2.init(req);
}

void DebugContext::saveImpl(std::ostream& stream, const PublicFunctions& pf) const
{
  HeContext::saveImpl(stream, pf);
  // The inner contexts are written with save, as complete contexts, after this context's own body.
  // loadImpl must read the three parts in exactly this order.
  he1.save(stream, pf);
  he2.save(stream, pf);
}

void DebugContext::loadImpl(std::istream& stream)
{
  HeContext::loadImpl(stream);
  he1.load(stream);
  he2.load(stream);
}

bool DebugContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  // Only he1 is asked, though initImpl later hands the same requirement to he2 as well.
  return he1.isConfigRequirementFeasible(req);
}

int DebugContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  return he1.getBestFeasibleFractionalPartPrecision(req);
}

int DebugContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  return he1.getBestFeasibleMulDepth(req);
}

std::shared_ptr<AbstractCiphertext> DebugContext::createAbstractCipher() const
{
  // The order of the halves is a rule, not a convention: DebugCiphertext decrypts c1 with he1's
  // encoder and c2 with he2's.
  return std::make_shared<DebugCiphertext>(*this, he1.createAbstractCipher(), he2.createAbstractCipher());
}

std::shared_ptr<AbstractPlaintext> DebugContext::createAbstractPlain() const
{
  return std::make_shared<DebugPlaintext>(*this, he1.createAbstractPlain(), he2.createAbstractPlain());
}

std::shared_ptr<AbstractEncoder> DebugContext::getEncoder() const { return std::make_shared<DebugEncoder>(*this); }

// A true result speaks for he1 only; DebugCiphertext::assertSimilar therefore asks both contexts
// itself.
bool DebugContext::hasSecretKey() const { return he1.hasSecretKey(); }

int DebugContext::slotCount() const { return he1.slotCount(); }

int DebugContext::getTopChainIndex() const { return he1.getTopChainIndex(); }

int DebugContext::getSecurityLevel() const { return he1.getSecurityLevel(); }

void DebugContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  out << "Comparing two contexts with eps=" << diffThreshold << std::endl;
  out << "HE context 1:" << std::endl;
  he1.printSignature(out);
  out << "HE context 2:" << std::endl;
  he2.printSignature(out);
}

std::shared_ptr<std::vector<uint64_t>> DebugContext::getModulusChain() const { return he1.getModulusChain(); }

void DebugContext::saveSecretKeyImpl(std::ostream& stream, bool seedOnly) const
{
  // The two keys follow each other on one stream, so loadSecretKeyImpl must read them in this
  // order and with the same seedOnly.
  he1.saveSecretKey(stream, seedOnly);
  he2.saveSecretKey(stream, seedOnly);
}

void DebugContext::loadSecretKeyImpl(std::istream& stream, bool seedOnly)
{
  he1.loadSecretKey(stream, seedOnly);
  he2.loadSecretKey(stream, seedOnly);
}

void DebugContext::setDefaultDevice(DeviceType type, int deviceId, bool hybrid)
{
  HeContext::setDefaultDevice(type, deviceId, hybrid);
  he1.setDefaultDevice(type, deviceId, hybrid);
  he2.setDefaultDevice(type, deviceId, hybrid);
}

double DebugContext::getDefaultScale() const { return he1.getDefaultScale(); }

void DebugContext::setDefaultScale(double scale)
{
  HeContext::setDefaultScale(scale);
  // getDefaultScale reads from he1, so without this forwarding a scale set here would not be seen
  // by the getter.
  he1.setDefaultScale(scale);
  he2.setDefaultScale(scale);
}

std::string DebugContext::getLibraryName() const
{
  return "DEBUG:" + he1.getLibraryName() + ":" + he2.getLibraryName();
}

std::string DebugContext::getSchemeName() const { return "DEBUG:" + he1.getSchemeName() + ":" + he2.getSchemeName(); }

// Names he1 alone, unlike the library and scheme names, so debug contexts that differ only in he2
// share a signature.
std::string DebugContext::getSignature() const { return "DEBUG_" + he1.getSignature(); }

std::vector<double> DebugContext::getMaxAllowedValues() const { return he1.getMaxAllowedValues(); }

double DebugContext::getMaxAllowedValueByRange(int higher, int lower) const
{
  return he1.getMaxAllowedValueByRange(higher, lower);
}

double DebugContext::getMaxAllowedValue(int chainIndex) const { return he1.getMaxAllowedValue(chainIndex); }

double DebugContext::getMaxAllowedBsValue() const { return he1.getMaxAllowedBsValue(); }

double DebugContext::getAccurateScale(int chainIndex) const { return he1.getAccurateScale(chainIndex); }

int DebugContext::getMinChainIndexForBootstrapping() const { return he1.getMinChainIndexForBootstrapping(); }

int DebugContext::getChainIndexAfterBootstrapping() const { return he1.getChainIndexAfterBootstrapping(); }

BootstrapConfig DebugContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  return he1.getBootstrapChainIndexes(req);
}

int DebugContext::getMinSupportedNumSlots() const { return he1.getMinSupportedNumSlots(); }

int DebugContext::getMaxSupportedNumSlots() const { return he1.getMaxSupportedNumSlots(); }

bool DebugContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  return he1.publicFunctionsSupported(pf);
}

void DebugContext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  he1.debugPrint("HE context 1: " + title, verbosity, out);
  he2.debugPrint("HE context 2: " + title, verbosity, out);
}

} // namespace orvane
