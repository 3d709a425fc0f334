/*
 * Gives the backend message value semantics and plugs it into the saved-object loaders.
 * Constructors on a context get an empty backend part from its multi-party factory; the getters,
 * printing, saving and loading then reach that part through getImpl, which turns use after a move
 * into an exception. Copying clones the part, while moving hands over the pointer and leaves the
 * source null.
 */
#include "math/multiparty/ProtocolMessage.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyUtils.h"
#include "math/multiparty/AbstractProtocolMessage.h"

#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// Registration runs as a side effect of initializing this constant. The name must equal what
// getClassNameImpl returns, since it is the class name in the saved header.
const bool protocolMessageLoaderRegistered = Saveable::internalRegisterSaveable(
    "ProtocolMessage", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<ProtocolMessage>(he);
      // The header has already been consumed to choose this loader, so only the rest is read here.
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// newBackendMessage returns an empty backend message from the context's factory.
std::shared_ptr<AbstractProtocolMessage> newBackendMessage(const HeContext& he)
{
  // The factory is asked first, so a context type without multi-party protocols reports its own
  // error before the configuration is checked.
  std::shared_ptr<AbstractProtocolMessage> res = he.getMultiPartyUtils()->createAbstractProtocolMessage();
  if (!he.isMultiParty())
    throw std::runtime_error("This HE context is not multi-party");
  return res;
}

} // namespace

ProtocolMessage::ProtocolMessage(const HeContext& he) : impl(newBackendMessage(he)) {}

ProtocolMessage::ProtocolMessage(const HeContext& he, ProtocolType type, MultiPartyRole destinationRole, int round)
    : impl(newBackendMessage(he))
{
  impl->setProtocolType(type);
  impl->setDestinationRole(destinationRole);
  impl->setToBeReceivedOnRound(round);
  // The sender comes from the context's configuration; the run identifier is not set here.
  impl->setSourceParticipantId(he.getMultiPartyConfig().participantId);
}

ProtocolMessage::ProtocolMessage(std::shared_ptr<AbstractProtocolMessage> implVal) : impl(std::move(implVal))
{
  if (!impl)
    throw std::invalid_argument("ProtocolMessage: the backend part is null");
}

// Copying a moved-from message is allowed and yields another one without a backend part.
ProtocolMessage::ProtocolMessage(const ProtocolMessage& src)
    : Saveable(src), impl(src.impl ? src.impl->doClone() : nullptr)
{}

ProtocolMessage::ProtocolMessage(ProtocolMessage&& src) noexcept : Saveable(src), impl(std::move(src.impl)) {}

ProtocolMessage& ProtocolMessage::operator=(const ProtocolMessage& src)
{
  if (this != &src) {
    // Cloning comes before any change, so if doClone throws, this message keeps its old part.
    std::shared_ptr<AbstractProtocolMessage> copy = src.impl ? src.impl->doClone() : nullptr;
    Saveable::operator=(src);
    impl = std::move(copy);
  }
  return *this;
}

ProtocolMessage& ProtocolMessage::operator=(ProtocolMessage&& src) noexcept
{
  if (this != &src) {
    // src is an lvalue here, so the base is copied; only the backend pointer is moved.
    Saveable::operator=(src);
    impl = std::move(src.impl);
  }
  return *this;
}

ProtocolMessage::~ProtocolMessage() = default;

AbstractProtocolMessage& ProtocolMessage::getImpl()
{
  if (!impl)
    throw std::logic_error("ProtocolMessage: the message was moved from");
  return *impl;
}

const AbstractProtocolMessage& ProtocolMessage::getImpl() const
{
  if (!impl)
    throw std::logic_error("ProtocolMessage: the message was moved from");
  return *impl;
}

void ProtocolMessage::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  getImpl().debugPrint(title, verbosity, out);
}

ProtocolType ProtocolMessage::getProtocolType() const { return getImpl().getProtocolType(); }

int ProtocolMessage::getSourceParticipantId() const { return getImpl().getSourceParticipantId(); }

MultiPartyRole ProtocolMessage::getDestinationRole() const { return getImpl().getDestinationRole(); }

int ProtocolMessage::getToBeReceivedOnRound() const { return getImpl().getToBeReceivedOnRound(); }

uint64_t ProtocolMessage::getRunId() const { return getImpl().getRunId(); }

std::string ProtocolMessage::getMetadataAsString(bool singleLine) const
{
  return getImpl().getMetadataAsString(singleLine);
}

const HeContext& ProtocolMessage::getHeContext() const { return getImpl().getHeContext(); }

int ProtocolMessage::getContextId() const { return getHeContext().getContextId(); }

void ProtocolMessage::saveImpl(std::ostream& stream) const { getImpl().save(stream); }

// Loading changes the backend part in place, so every holder of the same pointer sees the new
// contents.
void ProtocolMessage::loadImpl(std::istream& stream) { getImpl().load(stream); }

} // namespace orvane
