/*
 * Provides a context whose ciphertexts hold clear values, and records how large those values grow.
 * Initialization or loading fixes the slot count and depth, and the factory methods then create
 * objects bound to this context. Setting a limit switches on the matching tracking; from then on
 * ciphertext operations report through updateSeenValues and bootstraps through updateBsSeenValues.
 * The ratio methods compare the recorded maxima with the limits. Throughout, -1 marks a maximum
 * for which nothing has been seen.
 */
#include "hebase/mockup/MockupContext.h"

#include "hebase/LoadLimits.h"
#include "hebase/MultiPartyUtilsHook.h"
#include "hebase/mockup/MockupBody.h"
#include "hebase/mockup/MockupBootstrapEvaluator.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/mockup/SimulatedBootstrapChainIndexes.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Constants.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// Runs during static initialization, so the MockupContext constructor must not rely on globals of
// other source files, which may not be constructed yet.
const bool registered = HeContext::internalRegisterContext(new MockupContext());

// Guard the largest seen values, which simulated operations and bootstraps update from parallel
// loops (std::mutex rather than an OpenMP critical section, so ThreadSanitizer sees the guard).
std::mutex mockupSeenValuesMutex;
std::mutex mockupBsSeenValuesMutex;

// Largest magnitude of the values as a double, -1 for no values.
double maxMagnitude(const std::vector<std::complex<long double>>& vals)
{
  // The largest squared magnitude, then one square root (a hypot per slot would dominate the
  // cost of tracking). A magnitude beyond a double's range becomes infinity either way.
  long double m = -1;
  // Squares are never negative, so m stays -1 only if no value replaced it. For 3+4i and 1 the
  // squares are 25 and 1, and the result is 5.
  for (const auto& v : vals)
    m = std::max(m, v.real() * v.real() + v.imag() * v.imag());
  return m < 0 ? -1.0 : static_cast<double>(std::sqrt(m));
}

} // namespace

MockupContext::MockupContext()
{
  // These defaults describe explicit, caller-managed chain indexes. setSupportsChainIndices and
  // imitateTraits can change them later.
  traits.setSupportsCKKSBootstrapping(true);
  traits.setAutomaticallyManagesChainIndices(false);
  traits.setUsesChainIndices(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsBsValuesLimitation(true);
  traits.setIsMockup(true);
}

MockupContext::~MockupContext() = default;

bool MockupContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  // Security level 0 is the only one accepted, because the values are not encrypted at all.
  return req.securityLevel == 0 && req.numSlots >= 1 && req.numSlots <= detail::MAX_MOCKUP_SLOTS;
}

void MockupContext::initImpl(const HeConfigRequirement& req)
{
  // The specific checks come before the general one so that the caller gets the most precise
  // message, and all of them precede the base initialization.
  load_limits::checkArgumentRange("MockupContext.init", "number of slots", req.numSlots, 1, detail::MAX_MOCKUP_SLOTS);
  if (req.securityLevel != 0)
    throw std::runtime_error(notFeasibleText("the mockup context computes in the clear and needs an insecure "
                                             "requirement (security level 0, HeConfigRequirement.insecure), got "
                                             "security level " +
                                             std::to_string(req.securityLevel)));
  // Repeats the conditions tested above, so it matters only if isConfigRequirementFeasible becomes
  // stricter than they are.
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error(notFeasibleText(""));
  HeContext::initImpl(req);
  // An initialized context owns its secret key from the start, whereas a loaded one has none until
  // loadSecretKeyImpl succeeds.
  secretKeyExists = true;
  supportsChainIndices = true;
  initBootstrap();
}

std::shared_ptr<AbstractCiphertext> MockupContext::createAbstractCipher() const
{
  return std::make_shared<MockupCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> MockupContext::createAbstractPlain() const
{
  return std::make_shared<MockupPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> MockupContext::getEncoder() const { return std::make_shared<MockupEncoder>(*this); }

std::shared_ptr<AbstractBootstrapEvaluator>
MockupContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return std::make_shared<MockupBootstrapEvaluator>(*this, config);
}

std::shared_ptr<MultiPartyUtils> MockupContext::getMultiPartyUtils()
{
  // The maker is looked up by this context's header code, and without one the base class decides.
  // This overload passes the context as the mutable first argument; the const overload passes it
  // second and leaves the first null.
  const MultiPartyUtilsMaker maker = findMultiPartyUtilsMaker(getContextFileHeaderCode());
  if (maker == nullptr)
    return HeContext::getMultiPartyUtils();
  return maker(this, nullptr);
}

std::shared_ptr<MultiPartyUtils> MockupContext::getMultiPartyUtils() const
{
  const MultiPartyUtilsMaker maker = findMultiPartyUtilsMaker(getContextFileHeaderCode());
  if (maker == nullptr)
    return HeContext::getMultiPartyUtils();
  return maker(nullptr, this);
}

int MockupContext::slotCount() const { return getHeConfigRequirement().numSlots; }

int MockupContext::getTopChainIndex() const { return getHeConfigRequirement().multiplicationDepth; }

void MockupContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << "Slots = " << slotCount() << std::endl;
}

std::shared_ptr<std::vector<uint64_t>> MockupContext::getModulusChain() const
{
  // Returns a fresh copy, so changes made by the caller do not reach the context; setModulusChain
  // is the way to replace the chain.
  return std::make_shared<std::vector<uint64_t>>(modulusChain);
}

void MockupContext::setModulusChain(const std::vector<uint64_t>& chain) { modulusChain = chain; }

void MockupContext::saveSecretKeyImpl(std::ostream& stream, bool seedOnly) const
{
  // Checked before anything is written, so a refused save adds nothing to the stream.
  if (!secretKeyExists)
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKeyImpl(stream, seedOnly);
}

void MockupContext::loadSecretKeyImpl(std::istream& stream, bool seedOnly)
{
  // A key is never replaced: a context made by initialization refuses this call, and so does a
  // second load. The flag is set only after the base load returns, so a failed load can be tried
  // again.
  if (secretKeyExists)
    throw std::runtime_error("this HeContext already has a secret key");
  HeContext::loadSecretKeyImpl(stream, seedOnly);
  secretKeyExists = true;
}

std::string MockupContext::getLibraryName() const { return MOCKUP_LIBRARY_NAME; }

std::string MockupContext::getSchemeName() const { return MOCKUP_SCHEME_NAME; }

std::string MockupContext::getSignature() const
{
  // CKKS packs half as many slots as the ring degree, hence the doubling: 8192 slots and depth 3
  // give the scheme name followed by "_DEG16384_D3".
  return getSchemeName() + "_DEG" + std::to_string(2 * slotCount()) + "_D" + std::to_string(getTopChainIndex());
}

std::vector<double> MockupContext::getMaxAllowedValues() const
{
  validateInit();
  always_assert(traits.getSupportsValuesLimitation());
  if (!maxAllowedValues.empty())
    return maxAllowedValues;
  // Without limits of its own the context answers 100 for each chain index from 0 to the top, so
  // depth 3 gives four entries. The std::max keeps a negative depth from turning into a huge
  // unsigned size.
  return std::vector<double>(std::max(getTopChainIndex() + 1, 0), 100.0);
}

double MockupContext::getMaxAllowedBsValue() const
{
  validateInit();
  always_assert(traits.getSupportsBsValuesLimitation());
  always_assert(getBootstrappable());
  // Here -1 means that no limit was set, and the answer is then 1. The stored limit itself stays
  // at -1.
  return maxAllowedBsValue == -1.0 ? 1.0 : maxAllowedBsValue;
}

// The result is a new, uninitialized context; configuration, changed traits, limits and recorded
// maxima are not carried over.
std::shared_ptr<HeContext> MockupContext::clone() const { return std::make_shared<MockupContext>(); }

// The scale does not drift from level to level in this simulation, so every chain index gets the
// default.
double MockupContext::getAccurateScale(int chainIndex) const { return getDefaultScale(); }

BootstrapConfig MockupContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  return BootstrapConfig();
}

int MockupContext::getMinChainIndexForBootstrapping() const
{
  return detail::simulatedMinChainIndexForBootstrapping(*this);
}

int MockupContext::getChainIndexAfterBootstrapping() const
{
  return detail::simulatedChainIndexAfterBootstrapping(*this);
}

void MockupContext::imitateTraits(const HeTraits& other)
{
  TrackingContext::imitateTraits(other);
  // The imitated context may not be a mockup, but this one still computes on clear values, so the
  // flag is set again after the base call.
  traits.setIsMockup(true);
}

// Keeps the flag and five traits consistent. With false, ciphertexts report chain index -1,
// setChainIndex does nothing and operand indexes are not compared. Value limits go as well, since
// they are defined per chain index.
void MockupContext::setSupportsChainIndices(bool b)
{
  supportsChainIndices = b;
  traits.setUsesChainIndices(b);
  traits.setSupportsExplicitChainIndices(b);
  traits.setAutomaticallyManagesChainIndices(!b);
  traits.setSupportsValuesLimitation(b);
  traits.setSupportsBsValuesLimitation(b);
}

void MockupContext::saveImpl(std::ostream& stream, const PublicFunctions& pf) const
{
  HeContext::saveImpl(stream, pf);
  // The flag follows the base data, and loadImpl must read it at the same position.
  BinIoUtils::writeBool(stream, supportsChainIndices);
}

void MockupContext::loadImpl(std::istream& stream)
{
  HeContext::loadImpl(stream);
  // The slot count now comes from the stream and has not passed initImpl, so the same bounds are
  // applied again.
  load_limits::checkRange("MockupContext.load", "number of slots", getHeConfigRequirement().numSlots, 1,
                          detail::MAX_MOCKUP_SLOTS);
  const bool keepsChainIndices = BinIoUtils::readBool(stream);
  initBootstrapEvaluator();
  // The context stream does not provide the key, so saveSecretKeyImpl refuses until one has been
  // loaded separately.
  secretKeyExists = false;
  // The setter is used instead of a plain assignment so that the traits follow the loaded flag.
  setSupportsChainIndices(keepsChainIndices);
}

// One entry for each chain index from 0 to the top, all marked as unseen. updateSeenValues takes
// its valid range from this size.
void MockupContext::resetMaxValuesSeen() { maxValuesSeen.assign(std::max(getTopChainIndex() + 1, 0), -1.0); }

void MockupContext::setMaxAllowedValues(const std::vector<double>& maxValues)
{
  validateInit();
  always_assert(supportsChainIndices);
  // Exactly one limit per chain index is needed, because getHighestSeenToMaxRatio indexes both
  // vectors up to the top index. At depth 3, four limits pass and three fail.
  if (maxValues.size() != static_cast<std::size_t>(std::max(getTopChainIndex() + 1, 0))) {
    const auto loc = std::source_location::current();
    always_assert_fail("maxValues.size() == (getTopChainIndex() + 1)", detail::assertSourceFile(loc.file_name()),
                       loc.line(), __func__);
  }
  trackingMaxValues = true;
  maxAllowedValues = maxValues;
  // Maxima recorded under earlier limits are dropped, so later ratios cover only values seen from
  // now on.
  resetMaxValuesSeen();
}

// Works independently of the per-index limits: either kind of tracking can be on without the
// other. Setting a new limit also forgets the largest bootstrapped value seen so far.
void MockupContext::setMaxAllowedBsValue(double v)
{
  validateInit();
  always_assert(getBootstrappable());
  trackingMaxBsValues = true;
  maxAllowedBsValue = v;
  maxBsValueSeen = -1.0;
}

void MockupContext::updateSeenValues(const std::vector<std::complex<long double>>& vals, int chainIndex) const
{
  if (!trackingMaxValues)
    return;
  // Tested only while tracking is on, so objects at chain index -1 pass unnoticed otherwise.
  if (chainIndex < 0 || chainIndex >= static_cast<int>(maxValuesSeen.size()))
    throw std::out_of_range("MockupContext.update_seen_values: chain index " + std::to_string(chainIndex) +
                            " is outside the tracked range [0, " + std::to_string(maxValuesSeen.size()) + ")");
  // The scan over all slots runs before the lock is taken, so parallel callers wait only for the
  // short update. An empty vector gives -1, which cannot lower a recorded maximum.
  const double m = maxMagnitude(vals);
  std::lock_guard<std::mutex> lock(mockupSeenValuesMutex);
  maxValuesSeen[chainIndex] = std::max(maxValuesSeen[chainIndex], m);
}

void MockupContext::updateBsSeenValues(const AbstractCiphertext& c) const
{
  if (!trackingMaxBsValues)
    return;
  // A ciphertext of another backend throws std::bad_cast here, though only when bootstrap tracking
  // is on.
  const auto& mc = dynamic_cast<const MockupCiphertext&>(c);
  const double m = maxMagnitude(mc.vals);
  std::lock_guard<std::mutex> lock(mockupBsSeenValuesMutex);
  maxBsValueSeen = std::max(maxBsValueSeen, m);
}

std::vector<double> MockupContext::getMaxValuesSeen() const
{
  always_assert(trackingMaxValues);
  return maxValuesSeen;
}

double MockupContext::getHighestSeenToMaxRatio() const
{
  always_assert(trackingMaxValues);
  const int top = getTopChainIndex();
  double res = -1;
  // Each maximum is divided by its own limit before comparing. With limits 100, 100, 10 and maxima
  // -1, 50, 8, index 0 is skipped and the result is 0.8 from index 2, not 0.5 from the larger
  // value. If nothing was seen the result is -1.
  for (int ci = 0; ci <= top; ++ci)
    if (maxValuesSeen[ci] != -1)
      res = std::max(res, maxValuesSeen[ci] / maxAllowedValues[ci]);
  return res;
}

double MockupContext::getHighestBsSeenToMaxRatio() const
{
  always_assert(trackingMaxBsValues);
  // Returned before the division, which would otherwise turn the marker into a meaningless ratio.
  // A result above 1 means that a bootstrapped value exceeded its limit.
  if (maxBsValueSeen == -1)
    return -1;
  return maxBsValueSeen / maxAllowedBsValue;
}

// Forgets the maxima but keeps the limits and leaves tracking on, so separate computations can be
// measured against the same limits. Per-index tracking is required, while the bootstrap maximum is
// cleared only if it is tracked.
void MockupContext::clearMaxValuesSeen()
{
  always_assert(trackingMaxValues);
  resetMaxValuesSeen();
  if (trackingMaxBsValues)
    maxBsValueSeen = -1.0;
}

} // namespace orvane
