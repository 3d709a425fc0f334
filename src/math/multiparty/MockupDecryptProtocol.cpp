/*
 * Runs the rounds of a mockup decryption, choosing what to do in each from the participant's
 * roles. Round one comes from the base class; round two turns the input into ciphertext tiles and
 * addresses them to the plaintext aggregator; round three decrypts the tiles that the aggregator
 * stored for itself in round two. The rounds therefore have to run in order on the same object.
 */
#include "math/multiparty/MockupDecryptProtocol.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PTile.h"
#include "math/multiparty/MockupProtocolMessage.h"
#include "math/multiparty/ProtocolMessage.h"
#include "math/tile/TileLoop.h"

#include <stdexcept>

namespace orvane {

// The 3 matches the last round that executeRound accepts; change them together.
MockupDecryptProtocol::MockupDecryptProtocol(const HeContext& he) : AbstractDecryptProtocol(he, 3) {}

MockupDecryptProtocol::~MockupDecryptProtocol() = default;

bool MockupDecryptProtocol::executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                                         const std::vector<ProtocolMessage>& inputMessages)
{
  switch (round) {
  case 1: return executeRoundOne(outputMessages, inputMessages);
  case 2: return executeRoundTwo(outputMessages, inputMessages);
  case 3: return executeRoundThree(outputMessages, inputMessages);
  default: throw std::runtime_error("Invalid round number.");
  }
}

bool MockupDecryptProtocol::executeRoundTwo(std::vector<ProtocolMessage>& outputMessages,
                                            const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_KEY_OWNER)) {
    validateNumMessages(0, inputMessages);
    return true;
  }
  // A key owner that also holds the ciphertext already has its input set, so it waits for nothing.
  // The others load theirs from the holder's message first, as the shares are made from it.
  if (isRole(MP_CIPHERTEXT_HOLDER)) {
    validateNumMessages(0, inputMessages);
  } else {
    if (!validateNumMessages(1, inputMessages))
      return false;
    loadInputFromMessages(inputMessages);
  }
  std::vector<CTile> shares;
  transformInputToCTileVector(shares);
  ProtocolMessage message(getHeContext(), getProtocolType(), MP_PLAINTEXT_AGGREGATOR, getCurrentRound() + 1);
  dynamic_cast<MockupProtocolMessage&>(message.getImpl()).setCiphertextsShares(std::move(shares));
  // The aggregator's copy is stored before push_back moves the message away.
  if (isRole(MP_PLAINTEXT_AGGREGATOR))
    sendMessageToMyself(message);
  outputMessages.push_back(std::move(message));
  return true;
}

bool MockupDecryptProtocol::executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_PLAINTEXT_AGGREGATOR)) {
    validateNumMessages(0, inputMessages);
    return true;
  }
  // The aggregator's own share is not among the inputs: with 3 key owners it waits for 2 messages,
  // and with 1 key owner for none.
  if (!validateNumMessages(getMultiPartyConfig().numKeyOwners() - 1, inputMessages))
    return false;
  validateMessagesFromAllKeyOwners(inputMessages);
  const auto& stored = dynamic_cast<const MockupProtocolMessage&>(receiveMessageFromMyself().getImpl());
  const std::vector<CTile>& shares = stored.getCiphertextsShares();
  const HeContext& he = getHeContext();
  const Encoder encoder(he);
  // All slots exist before the loop starts, so step i touches only plaintexts[i] and shares[i] and
  // no step depends on another.
  std::vector<PTile> plaintexts(shares.size(), PTile(he));
  detail::runTileLoop(static_cast<int>(shares.size()), shares.size() > 1,
                      [&](int i) { encoder.decrypt(plaintexts[i], shares[i]); });
  transformPTileVectorToOutput(plaintexts);
  return true;
}

} // namespace orvane
