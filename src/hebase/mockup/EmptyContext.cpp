/*
 * Serves as factory and rule book of the simulation: it creates the data-less objects and holds
 * the traits they consult in their checks. Slot count and top chain index are read straight from
 * the stored requirement, so they describe the context only after initialisation. The abort index
 * is merely stored here; EmptyCiphertext::setChainIndex compares against it and raises the flag.
 */
#include "hebase/mockup/EmptyContext.h"

#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyEncoder.h"
#include "hebase/mockup/EmptyPlaintext.h"
#include "hebase/mockup/SimulatedBootstrapChainIndexes.h"
#include "hebase/mockup/TrackingBootstrapEvaluator.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/Constants.h"

#include <stdexcept>

namespace orvane {

EmptyContext::EmptyContext()
{
  traits.setSupportsCKKSBootstrapping(true);
  // Chain indexes are left to the caller, so operands at different indexes are refused rather than
  // aligned.
  traits.setAutomaticallyManagesChainIndices(false);
  traits.setUsesChainIndices(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setIsDebugEmpty(true);
}

EmptyContext::~EmptyContext() = default;

bool EmptyContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  throw std::runtime_error("Not implemented");
}

void EmptyContext::initImpl(const HeConfigRequirement& req)
{
  HeContext::initImpl(req);
  supportsChainIndices = true;
  initBootstrap();
}

std::shared_ptr<AbstractCiphertext> EmptyContext::createAbstractCipher() const
{
  return std::make_shared<EmptyCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> EmptyContext::createAbstractPlain() const
{
  return std::make_shared<EmptyPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> EmptyContext::getEncoder() const { return std::make_shared<EmptyEncoder>(*this); }

std::shared_ptr<AbstractBootstrapEvaluator>
EmptyContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return std::make_shared<TrackingBootstrapEvaluator>(*this, config);
}

int EmptyContext::slotCount() const { return getHeConfigRequirement().numSlots; }

int EmptyContext::getTopChainIndex() const { return getHeConfigRequirement().multiplicationDepth; }

void EmptyContext::saveSecretKeyImpl(std::ostream& stream, bool seedOnly) const
{
  throw std::runtime_error("Not implemented");
}

void EmptyContext::loadSecretKeyImpl(std::istream& stream, bool seedOnly)
{
  throw std::runtime_error("Not implemented");
}

std::string EmptyContext::getLibraryName() const { return EMPTY_LIBRARY_NAME; }

std::string EmptyContext::getSchemeName() const { return EMPTY_SCHEME_NAME; }

std::string EmptyContext::getSignature() const { throw std::runtime_error("Not implemented"); }

int EmptyContext::getMinChainIndexForBootstrapping() const
{
  return detail::simulatedMinChainIndexForBootstrapping(*this);
}

int EmptyContext::getChainIndexAfterBootstrapping() const
{
  return detail::simulatedChainIndexAfterBootstrapping(*this);
}

void EmptyContext::imitateTraits(const HeTraits& other)
{
  TrackingContext::imitateTraits(other);
  // The copied traits may have cleared this mark, by which followAbortBehaviour recognises an
  // empty context.
  traits.setIsDebugEmpty(true);
}

void EmptyContext::setSupportsChainIndices(bool b)
{
  supportsChainIndices = b;
  traits.setSupportsExplicitChainIndices(b);
  // These two traits are kept opposite. With b false, EmptyCiphertext reports -1 as its chain
  // index and skips both the operand and the rescale checks.
  traits.setAutomaticallyManagesChainIndices(!b);
  traits.setUsesChainIndices(b);
}

void EmptyContext::setChainIndexToAbort(int chainIndex)
{
  // The disarmed value -1 passes too while the top chain index is 0 or more, which lets
  // followAbortBehaviour copy a disarmed state.
  always_assert(chainIndex < getTopChainIndex());
  chainIndexToAbort = chainIndex;
}

void EmptyContext::enableAbort()
{
  // An abort index set earlier stays in force on this path.
  if (getAutomaticBootstrapping())
    return;
  // A top of 60 arms the abort at 10. A top below 50 gives a negative limit, such as -20 for 30,
  // which no accepted chain index can reach.
  setChainIndexToAbort(getTopChainIndex() - 50);
}

void EmptyContext::followAbortBehaviour(const HeContext& other)
{
  if (!other.getTraits().getIsDebugEmpty())
    return;
  setChainIndexToAbort(dynamic_cast<const EmptyContext&>(other).getChainIndexToAbort());
}

void EmptyContext::saveImpl(std::ostream& stream, const PublicFunctions& pf) const
{
  throw std::runtime_error("Not implemented");
}

void EmptyContext::loadImpl(std::istream& stream) { throw std::runtime_error("Not implemented"); }

} // namespace orvane
