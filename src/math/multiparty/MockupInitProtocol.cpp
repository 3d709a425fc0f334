/*
 * Passes messages between initiator, key owners and aggregator in six rounds, each of which
 * addresses its messages to the round after it. The aggregator gathers from the key owners in
 * rounds three and five and answers them each time. A participant with several roles keeps a
 * message for itself through sendMessageToMyself, and the expected input counts leave that message
 * out. Every round clears the output first, so an early return sends nothing.
 */
#include "math/multiparty/MockupInitProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "math/multiparty/ProtocolMessage.h"

#include <stdexcept>

namespace orvane {

// The 6 matches the last round that executeRound accepts; change them together.
MockupInitProtocol::MockupInitProtocol(HeContext& he) : AbstractInitProtocol(he, 6) {}

MockupInitProtocol::~MockupInitProtocol() = default;

bool MockupInitProtocol::executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                                      const std::vector<ProtocolMessage>& inputMessages)
{
  switch (round) {
  case 1: return executeRoundOne(outputMessages, inputMessages);
  case 2: return executeRoundTwo(outputMessages, inputMessages);
  case 3: return executeRoundThree(outputMessages, inputMessages);
  case 4: return executeRoundFour(outputMessages, inputMessages);
  case 5: return executeRoundFive(outputMessages, inputMessages);
  case 6: return executeRoundSix(outputMessages, inputMessages);
  default: throw std::runtime_error("Invalid round number.");
  }
}

ProtocolMessage MockupInitProtocol::newMessage(MultiPartyRole destinationRole, int round) const
{
  return ProtocolMessage(getHeContext(), getProtocolType(), destinationRole, round);
}

// With 3 key owners, an aggregator that is one of them waits for 2 messages, and an aggregator
// that is not waits for 3.
int MockupInitProtocol::numOtherKeyOwners() const
{
  return getMultiPartyConfig().numKeyOwners() - (isRole(MP_KEY_OWNER) ? 1 : 0);
}

bool MockupInitProtocol::executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                                         const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  validateNumMessages(0, inputMessages);
  if (!isRole(MP_INITIATOR))
    return true;
  ProtocolMessage message = newMessage(MP_KEY_OWNER, getCurrentRound() + 1);
  // The copy is stored first, because push_back moves the message away.
  sendMessageToMyself(message);
  outputMessages.push_back(std::move(message));
  return true;
}

// Unlike in the other rounds, the early return for a participant that is not a key owner makes no
// check of the input count, since the initiator's message may be among its inputs.
bool MockupInitProtocol::executeRoundTwo(std::vector<ProtocolMessage>& outputMessages,
                                         const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  // The driver has taken the context id from the initiator's message (or, for the initiator, from
  // its stored copy); the aggregator that is not a key owner has nothing more to do.
  if (!isRole(MP_KEY_OWNER))
    return true;
  // The initiator wrote the round-one message itself, so it expects none; any other key owner has
  // to wait for it.
  if (!validateNumMessages(isRole(MP_INITIATOR) ? 0 : 1, inputMessages))
    return false;
  ProtocolMessage message = newMessage(MP_AGGREGATOR, getCurrentRound() + 1);
  // The message goes one way only: the aggregator stores it and sends nothing, while the other key
  // owners send it.
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(message);
  else
    outputMessages.push_back(std::move(message));
  return true;
}

bool MockupInitProtocol::executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                                           const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_AGGREGATOR)) {
    validateNumMessages(0, inputMessages);
    return true;
  }
  if (!validateNumMessages(numOtherKeyOwners(), inputMessages))
    return false;
  // The count alone does not show who sent the messages; this checks that the key owners are all
  // represented.
  validateMessagesFromAllKeyOwners(inputMessages);
  ProtocolMessage message = newMessage(MP_KEY_OWNER, getCurrentRound() + 1);
  // Stored only if the aggregator is a key owner, because otherwise it returns early from round
  // four and has no use for a copy.
  if (isRole(MP_KEY_OWNER))
    sendMessageToMyself(message);
  outputMessages.push_back(std::move(message));
  return true;
}

bool MockupInitProtocol::executeRoundFour(std::vector<ProtocolMessage>& outputMessages,
                                          const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_KEY_OWNER)) {
    validateNumMessages(0, inputMessages);
    return true;
  }
  if (isRole(MP_AGGREGATOR)) {
    validateNumMessages(0, inputMessages);
    // The aggregator's own message comes from its store, not from the inputs. The result is not
    // used, as no key material travels in it.
    receiveMessageFromMyself();
  } else {
    if (!validateNumMessages(1, inputMessages))
      return false;
    // The count check above has to come first: with no message yet the round returns false, and
    // front() is not called on an empty vector.
    validateSender(inputMessages.front(), getMultiPartyConfig().aggregatorId, MP_AGGREGATOR);
  }
  ProtocolMessage message = newMessage(MP_AGGREGATOR, getCurrentRound() + 1);
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(message);
  // Here, unlike in round two, the aggregator's message goes to the output as well as to its
  // store. Round five still counts the other key owners only.
  outputMessages.push_back(std::move(message));
  return true;
}

bool MockupInitProtocol::executeRoundFive(std::vector<ProtocolMessage>& outputMessages,
                                          const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_AGGREGATOR)) {
    validateNumMessages(0, inputMessages);
    return true;
  }
  if (!validateNumMessages(numOtherKeyOwners(), inputMessages))
    return false;
  validateMessagesFromAllKeyOwners(inputMessages);
  if (isRole(MP_KEY_OWNER))
    receiveMessageFromMyself();
  // No copy is stored, even if the aggregator is a key owner, because it does not act in round
  // six.
  outputMessages.push_back(newMessage(MP_KEY_OWNER, getCurrentRound() + 1));
  return true;
}

bool MockupInitProtocol::executeRoundSix(std::vector<ProtocolMessage>& outputMessages,
                                         const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  // An aggregator that is also a key owner is left out here: it sent the message that the others
  // are waiting for.
  if (!isRole(MP_KEY_OWNER) || isRole(MP_AGGREGATOR)) {
    validateNumMessages(0, inputMessages);
    return true;
  }
  if (!validateNumMessages(1, inputMessages))
    return false;
  validateSender(inputMessages.front(), getMultiPartyConfig().aggregatorId, MP_AGGREGATOR);
  return true;
}

} // namespace orvane
