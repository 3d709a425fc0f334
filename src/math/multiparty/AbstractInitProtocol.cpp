/*
 * Wraps the backend's rounds of key generation with the agreement on one context id. The
 * constructor settles the roles; executeNextRound then repeats the base driver's sequence with two
 * extra steps, stampContextId after round 1 on the initiator and adoptContextId before round 2 on
 * every participant. The id travels between the two inside messages, one of which the initiator
 * stores for itself, so no field of this class holds it.
 */
#include "math/multiparty/AbstractInitProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/AssertError.h"
#include "math/multiparty/AbstractProtocolMessage.h"
#include "math/multiparty/ProtocolMessage.h"

#include <limits>
#include <random>
#include <stdexcept>

namespace orvane {

namespace {

// drawNewContextId draws a non-negative id other than the current one from the system's random
// device: setups started at the same moment draw independent ids, and no other user of a
// process-wide generator is disturbed.
int drawNewContextId(int currentId)
{
  std::random_device rd;
  std::uniform_int_distribution<int> dist(0, std::numeric_limits<int>::max());
  int id = dist(rd);
  while (id == currentId)
    id = dist(rd);
  return id;
}

} // namespace

AbstractInitProtocol::AbstractInitProtocol(HeContext& he, int totalRounds)
    : AbstractProtocol(he, PROTOCOL_INIT, totalRounds), mutableHe(he)
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  if (!config.isIdKeyOwner(config.initiatorId))
    throw std::invalid_argument("Initiator must be a key-owner.");
  if (config.isAggregator())
    addRole(MP_AGGREGATOR);
}

AbstractInitProtocol::~AbstractInitProtocol() = default;

bool AbstractInitProtocol::executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                            const std::vector<ProtocolMessage>& inputMessages)
{
  validateBeforeRound(outputMessages, inputMessages);
  const int round = getCurrentRound();
  // Adoption comes before the backend's round 2, so that round already works under the new id;
  // stamping waits until round 1 has filled the outputs it writes into.
  if (round == 2)
    adoptContextId(inputMessages);
  const bool res = executeRound(round, outputMessages, inputMessages);
  if (round == 1 && isRole(MP_INITIATOR))
    stampContextId(outputMessages);
  // Must follow the stamping, which can append a message for the aggregator; added later, that
  // message would miss the run identifier the others get.
  settleRun(outputMessages, inputMessages);
  advanceRound();
  return res;
}

void AbstractInitProtocol::adoptContextId(const std::vector<ProtocolMessage>& inputMessages)
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  int id = 0;
  if (isRole(MP_INITIATOR)) {
    id = receiveMessageFromMyself().getImpl().getContextId();
  } else {
    always_assert_msg(inputMessages.size() == 1,
                      "Init protocol first round output is not of the expected form. Number of messages: " +
                          std::to_string(inputMessages.size()) + ". Expected: 1.");
    const ProtocolMessage& message = inputMessages.front();
    validateSender(message, config.initiatorId, MP_INITIATOR);
    id = message.getImpl().getContextId();
    if (id < 0)
      invalidMessage(message, "The context id of the message is negative: " + std::to_string(id));
  }
  mutableHe.setContextId(id, ContextIdChange());
}

void AbstractInitProtocol::stampContextId(std::vector<ProtocolMessage>& outputMessages)
{
  const int id = drawNewContextId(getHeContext().getContextId());
  always_assert_msg(outputMessages.size() == 1, "Init protocol first round output is not of the expected form.");
  outputMessages.front().getImpl().setContextId(id);
  // The backend may already have stored a message for round 2, and sendMessageToMyself throws for
  // a taken round, so that message is changed in place.
  if (existsMessageFromMyself(2)) {
    storedMessageFromMyself(2).getImpl().setContextId(id);
  } else {
    ProtocolMessage toMyself(getHeContext(), getProtocolType(), MP_AGGREGATOR, 2);
    toMyself.getImpl().setContextId(id);
    sendMessageToMyself(toMyself);
  }
  const MultiPartyConfig& config = getMultiPartyConfig();
  // An aggregator that owns no key lacks MP_KEY_OWNER, so its validateInputMessage would refuse a
  // message addressed to that role. It gets its own, raising the output count from one to two.
  if (!config.isIdKeyOwner(config.aggregatorId)) {
    ProtocolMessage toAggregator(getHeContext(), getProtocolType(), MP_AGGREGATOR, 2);
    toAggregator.getImpl().setContextId(id);
    outputMessages.push_back(std::move(toAggregator));
  }
}

} // namespace orvane
