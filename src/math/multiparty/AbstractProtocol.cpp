/*
 * Drives a participant through the rounds of a protocol and refuses messages that do not fit its
 * state. A call passes through validateBeforeRound, the backend's executeRound, settleRun and
 * advanceRound, in that order, so state changes only after the checks have passed. The checks read
 * the roles, the round counter and the run identifier, which settleRun fixes and resetProtocol
 * retires. Messages a participant keeps for itself bypass these checks and wait in a map keyed by
 * round.
 */
#include "math/multiparty/AbstractProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "math/multiparty/AbstractProtocolMessage.h"
#include "math/multiparty/ProtocolMessage.h"

#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// NOT_MULTI_PARTY is the refusal of every protocol operation on a context without a multi-party
// configuration.
const char* const NOT_MULTI_PARTY = "This HE context is not multi-party";

// joinRoles returns the texts of the roles, ascending, with the separator between them.
std::string joinRoles(const std::set<MultiPartyRole>& roles, const std::string& separator)
{
  std::string res;
  for (MultiPartyRole role : roles)
    res += (res.empty() ? "" : separator) + AbstractProtocol::protocolRoleToString(role);
  return res;
}

// runText returns a run identifier as sixteen hexadecimal digits after "0x".
std::string runText(uint64_t id)
{
  std::ostringstream out;
  // The width applies only to the next value written, so it has to be set after the prefix; 255
  // becomes 0x00000000000000ff.
  out << "0x" << std::hex << std::setw(16) << std::setfill('0') << id;
  return std::move(out).str();
}

// drawRunId draws a non-zero run identifier from the system's random device, none of the ended
// runs.
uint64_t drawRunId(const std::set<uint64_t>& ended)
{
  std::random_device rd;
  uint64_t id = 0;
  // Zero is excluded because it stands for "no run yet" in runId and for a missing identifier in
  // validateRun. Each attempt joins two 32-bit draws as the high and low halves.
  while (id == 0 || ended.count(id) > 0)
    id = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return id;
}

} // namespace

// The shared owner keeps the context alive for as long as the reference he is used. MP_KEY_OWNER
// has to be added before MP_INITIATOR, because addRole refuses an initiator that does not yet hold
// it.
AbstractProtocol::AbstractProtocol(const HeContext& heVal, ProtocolType type, int totalRounds)
    : he(heVal), heOwner(heVal.getSharedOwner()), protocolType(type), totalNumberOfRounds(totalRounds)
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  if (config.isKeyOwner())
    addRole(MP_KEY_OWNER);
  if (config.isInitiator())
    addRole(MP_INITIATOR);
}

AbstractProtocol::~AbstractProtocol() = default;

const MultiPartyConfig& AbstractProtocol::getMultiPartyConfig() const
{
  if (!he.isMultiParty())
    throw std::runtime_error(NOT_MULTI_PARTY);
  return he.getMultiPartyConfig();
}

// ---- Roles ----

void AbstractProtocol::addRole(MultiPartyRole role)
{
  if (isRole(role))
    return;
  if (role == MP_INITIATOR && !isRole(MP_KEY_OWNER))
    throw std::invalid_argument("The participant is not a key-owner and therefore cannot be the initiator.");
  if (role == MP_PLAINTEXT_AGGREGATOR && !isRole(MP_KEY_OWNER))
    throw std::invalid_argument("Plaintext-aggregator which is a non-key-owner is not supported.");
  roles.insert(role);
}

void AbstractProtocol::removeRole(MultiPartyRole role)
{
  // This test comes first, so asking a participant without MP_KEY_OWNER to remove that role does
  // nothing instead of throwing.
  if (!isRole(role))
    return;
  if (role == MP_KEY_OWNER)
    throw std::invalid_argument("Cannot remove key-owner role.");
  roles.erase(role);
}

// This also drops an MP_AGGREGATOR role taken at construction, and resetProtocol does not add it
// back.
void AbstractProtocol::removeAllTempRoles()
{
  removeRole(MP_AGGREGATOR);
  removeRole(MP_CIPHERTEXT_HOLDER);
  removeRole(MP_PLAINTEXT_AGGREGATOR);
}

// ---- Texts and printing ----

std::string AbstractProtocol::protocolRoleToString(MultiPartyRole role)
{
  switch (role) {
  case MP_KEY_OWNER: return "KEY-OWNER";
  case MP_INITIATOR: return "INITIATOR";
  case MP_AGGREGATOR: return "AGGREGATOR";
  case MP_CIPHERTEXT_HOLDER: return "CIPHERTEXT-HOLDER";
  case MP_PLAINTEXT_AGGREGATOR: return "PLAINTEXT-AGGREGATOR";
  }
  return "INVALID-ROLE-TYPE";
}

std::string AbstractProtocol::protocolTypeToString(ProtocolType type)
{
  switch (type) {
  case PROTOCOL_INIT: return "INIT";
  case PROTOCOL_DECRYPT: return "DECRYPT";
  }
  return "INVALID-PROTOCOL-TYPE";
}

void AbstractProtocol::debugPrint(const std::string& title, Verbosity v, std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  out << (title.empty() ? std::string("Protocol:") : title) << std::endl;
  out << "Current round: ";
  // The counter moves one past the total after the last round: with two rounds it ends at 3, which
  // is the finished state.
  if (currentRound > totalNumberOfRounds)
    out << "the protocol already finished";
  else
    out << currentRound << " out of " << totalNumberOfRounds;
  out << std::endl;
  if (v > VERBOSITY_LOW) {
    out << "Protocol type: " << protocolTypeToString(protocolType) << std::endl;
    out << "Participant roles: " << joinRoles(roles, ", ") << std::endl;
    out << "Participant ID: " << getMultiPartyConfig().participantId << std::endl;
  }
  out << std::endl;
}

void AbstractProtocol::reportCurrentState(std::ostream& out) const { debugPrint("", verbosity, out); }

// ---- The round driver ----

void AbstractProtocol::validateBeforeRound(const std::vector<ProtocolMessage>& outputMessages,
                                           const std::vector<ProtocolMessage>& inputMessages) const
{
  // The round clears its outputs first: one list for both would lose the inputs.
  if (&outputMessages == &inputMessages)
    throw std::invalid_argument("The output and input message lists must be different lists");
  // The status is printed before the checks, so a round that is about to be refused still shows up
  // in the output. Validation then completes before executeRound clears the outputs, which leaves
  // the caller's list untouched on a refusal.
  reportCurrentState(std::cout);
  validateRoundNumber();
  validateInputMessages(inputMessages);
}

bool AbstractProtocol::executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                        const std::vector<ProtocolMessage>& inputMessages)
{
  validateBeforeRound(outputMessages, inputMessages);
  // An exception here skips the two steps below, so the run stays unfixed and the same round can
  // be called again. A false result does not skip them: the round counts as done.
  const bool res = executeRound(currentRound, outputMessages, inputMessages);
  settleRun(outputMessages, inputMessages);
  advanceRound();
  return res;
}

void AbstractProtocol::settleRun(std::vector<ProtocolMessage>& outputMessages,
                                 const std::vector<ProtocolMessage>& inputMessages)
{
  // Inputs take precedence over drawing, so a participant that answers joins the sender's run. The
  // first input is enough, because validateInputMessages has shown that all of them share one
  // identifier. With neither inputs nor outputs runId stays 0, and a later round fixes it.
  if (runId == 0 && !inputMessages.empty())
    runId = inputMessages.front().getRunId();
  if (runId == 0 && !outputMessages.empty())
    runId = drawRunId(endedRuns);
  for (ProtocolMessage& message : outputMessages)
    message.getImpl().setRunId(runId);
}

void AbstractProtocol::resetProtocol()
{
  // Roles and endedRuns survive the reset. The set of ended runs only grows, since each reset
  // after a fixed run adds one identifier and nothing removes any.
  currentRound = 1;
  // Messages stored in an earlier run would take the rounds this run stores into.
  messagesToMyself.clear();
  // The run ends: a message of it arriving later is stale.
  if (runId != 0)
    endedRuns.insert(runId);
  runId = 0;
}

// ---- Validation ----

void AbstractProtocol::invalidMessage(const ProtocolMessage& message, const std::string& reason)
{
  std::string text = "The given message is invalid.";
  if (!reason.empty())
    text += "\n Error message: " + reason;
  throw std::invalid_argument(text + message.getMetadataAsString(false));
}

// Once the last round has advanced the counter past the total, every further call fails here until
// resetProtocol sets it back to 1.
void AbstractProtocol::validateRoundNumber() const
{
  if (currentRound < 1 || currentRound > totalNumberOfRounds)
    throw std::runtime_error("The current round number is out of range. The protocol has already finished or an "
                             "unexpected error occurred. Current round number: " +
                             std::to_string(currentRound) +
                             ", total number of rounds in the protocol: " + std::to_string(totalNumberOfRounds));
}

bool AbstractProtocol::isInputMessageValidForCurrentRound(const ProtocolMessage& message) const
{
  // Any exception counts as a refusal, and the reason is lost. The answer holds only for the
  // current state: a message for round 3 gives false in round 2 and can give true one round later.
  try {
    validateInputMessage(message);
  } catch (...) {
    return false;
  }
  return true;
}

void AbstractProtocol::validateInputMessage(const ProtocolMessage& message) const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  if (message.getSourceParticipantId() == config.participantId)
    invalidMessage(message, "The message was created by the participant "
                            "of this protocol. It should not receive it.");
  if (message.getProtocolType() != protocolType)
    invalidMessage(message, "The protocol type of the message does not "
                            "match the protocol type of the protocol. Protocol type of message: " +
                                protocolTypeToString(message.getProtocolType()) +
                                ", protocol type of the protocol: " + protocolTypeToString(protocolType));
  if (!isRole(message.getDestinationRole()))
    invalidMessage(message, "The destination role of the message does not match the roles of the current "
                            "participant. Message destination role: " +
                                protocolRoleToString(message.getDestinationRole()) +
                                ", roles of the current participant: " + joinRoles(roles, "; "));
  // Equality is required, so a message that comes early is refused just like a late one; the
  // caller has to hold it until its round.
  if (message.getToBeReceivedOnRound() != currentRound)
    invalidMessage(message, "The round number in which this message is to be received by the destination does not "
                            "match the current round number. The message should be received on round: " +
                                std::to_string(message.getToBeReceivedOnRound()) +
                                ", the current round number:" + std::to_string(currentRound));
  validateRun(message);
}

void AbstractProtocol::validateRun(const ProtocolMessage& message) const
{
  const uint64_t id = message.getRunId();
  if (id == 0)
    invalidMessage(message, "The message carries no run identifier.");
  // Tested before the comparison with the current run, so a message left over from a reset run is
  // reported as such and is also refused while runId is still 0.
  if (endedRuns.count(id) > 0)
    invalidMessage(message, "The message belongs to an earlier run of this protocol "
                            "(run " +
                                runText(id) + "), which a reset ended.");
  // While runId is 0, any other identifier passes. Nothing is adopted here; settleRun does that
  // after the round has run.
  if (runId != 0 && id != runId)
    invalidMessage(message, "The message belongs to another run or another protocol "
                            "instance (run " +
                                runText(id) + "); the current run of this participant is " + runText(runId) + ".");
}

void AbstractProtocol::validateInputMessages(const std::vector<ProtocolMessage>& inputMessages) const
{
  for (const ProtocolMessage& message : inputMessages)
    validateInputMessage(message);
  // Needed while runId is 0, when validateRun accepts messages of two different runs one by one.
  // An empty list skips both loops, so front() is not reached without an element.
  for (const ProtocolMessage& message : inputMessages)
    if (message.getRunId() != inputMessages.front().getRunId())
      invalidMessage(message, "The input messages belong to different runs (" +
                                  runText(inputMessages.front().getRunId()) + " and " + runText(message.getRunId()) +
                                  ").");
}

bool AbstractProtocol::validateNumMessages(int expected, const std::vector<ProtocolMessage>& inputMessages) const
{
  // The signed 64-bit type keeps the comparison with the int correct, where a size_t would turn a
  // negative value into a huge one. With 2 expected, 1 message gives false, 2 give true and 3
  // throw.
  const auto received = static_cast<long long>(inputMessages.size());
  if (received > expected)
    throw std::invalid_argument("Too many input messages received. Expected: " + std::to_string(expected) +
                                ", received: " + std::to_string(received));
  return received == expected;
}

// Works by striking senders off the set of key owners, so repeated senders and senders outside the
// set have no effect. With key owners 0, 1 and 2, participant 0 holding two messages from 1 is
// told that 2 is missing.
void AbstractProtocol::validateMessagesFromAllKeyOwners(const std::vector<ProtocolMessage>& inputMessages) const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  std::set<int> missing(config.keyOwnersIds.begin(), config.keyOwnersIds.end());
  for (const ProtocolMessage& message : inputMessages)
    missing.erase(message.getSourceParticipantId());
  const bool keyOwner = config.isKeyOwner();
  // A participant's own message could not be among the inputs, as validateInputMessage refuses it.
  if (keyOwner)
    missing.erase(config.participantId);
  if (missing.empty())
    return;
  std::string ids;
  for (int id : missing)
    ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  throw std::invalid_argument(std::string("The input messages does not contain "
                                          "messages from all") +
                              (keyOwner ? " other" : "") + " key-owners. Missing key-owners: " + ids);
}

// The comparison uses the participant id alone; the role only supplies the wording of the error.
void AbstractProtocol::validateSender(const ProtocolMessage& message, int expectedId, MultiPartyRole expectedRole) const
{
  if (message.getSourceParticipantId() != expectedId)
    invalidMessage(message, "The message must come from the " + protocolRoleToString(expectedRole) + " (participant " +
                                std::to_string(expectedId) + "), not from participant " +
                                std::to_string(message.getSourceParticipantId()) + ".");
}

// ---- Messages stored for oneself ----

void AbstractProtocol::sendMessageToMyself(const ProtocolMessage& message, int round)
{
  if (round == -1)
    round = message.getToBeReceivedOnRound();
  if (round < 1 || round > totalNumberOfRounds)
    throw std::runtime_error("Round number is invalid.");
  // emplace would silently keep the older message for a taken round, so the clash is turned into
  // an error first.
  if (existsMessageFromMyself(round))
    throw std::runtime_error("There is already exist a message from the "
                             "participant to itself for the given round.");
  messagesToMyself.emplace(round, std::make_shared<ProtocolMessage>(message));
}

// Uses find because indexing the map would insert an empty pointer for a missing round. The
// returned reference stays valid when other rounds are stored, and ends when resetProtocol clears
// the map.
const std::shared_ptr<ProtocolMessage>& AbstractProtocol::storedMessage(int round) const
{
  const auto it = messagesToMyself.find(round == -1 ? currentRound : round);
  if (it == messagesToMyself.end())
    throw std::runtime_error("There doesn't exist a message from the "
                             "participant to itself for the current round.");
  return it->second;
}

const ProtocolMessage& AbstractProtocol::receiveMessageFromMyself(int round) const { return *storedMessage(round); }

// Gives access to the same object that receiveMessageFromMyself returns, so a change made here is
// what the later round reads.
ProtocolMessage& AbstractProtocol::storedMessageFromMyself(int round) { return *storedMessage(round); }

} // namespace orvane
