/*
 * Forwards each call on a protocol front to the backend object it shares, adding no state or
 * checks of its own. Round number, run identifier and roles are thus read from the backend at
 * every call, and whatever it throws reaches the caller unchanged. A caller repeats
 * executeNextRound while needsAnotherRound holds, and calls resetProtocol before a further run.
 */
#include "math/multiparty/Protocol.h"

#include "hebase/HeContext.h"
#include "math/multiparty/AbstractProtocol.h"
#include "math/multiparty/ProtocolMessage.h"

namespace orvane {

// The members dereference impl without testing it, so a derived class must pass a backend that is
// not null.
Protocol::Protocol(std::shared_ptr<AbstractProtocol> implVal) : impl(std::move(implVal)) {}

Protocol::~Protocol() = default;

void Protocol::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

void Protocol::resetProtocol() { impl->resetProtocol(); }

bool Protocol::executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages)
{
  return impl->executeNextRound(outputMessages, inputMessages);
}

bool Protocol::needsAnotherRound() const { return impl->needsAnotherRound(); }

int Protocol::getCurrentRound() const { return impl->getCurrentRound(); }

uint64_t Protocol::getRunId() const { return impl->getRunId(); }

int Protocol::getTotalNumberOfRounds() const { return impl->getTotalNumberOfRounds(); }

std::set<MultiPartyRole> Protocol::getRoles() const { return impl->getRoles(); }

bool Protocol::isRole(MultiPartyRole role) const { return impl->isRole(role); }

bool Protocol::isInputMessageValidForCurrentRound(const ProtocolMessage& message) const
{
  return impl->isInputMessageValidForCurrentRound(message);
}

ProtocolType Protocol::getProtocolType() const { return impl->getProtocolType(); }

void Protocol::setVerbosity(Verbosity verbosity) { impl->setVerbosity(verbosity); }

const HeContext& Protocol::getHeContext() const { return impl->getHeContext(); }

} // namespace orvane
