#pragma once

#include "math/multiparty/AbstractInitProtocol.h"

#include <vector>

namespace orvane {

/// MockupInitProtocol is the key generation of the mockup backend: six rounds of messages without
/// key material (the mockup context encrypts and decrypts without keys), so what it leaves in the
/// context is the agreed context id. With N key owners and k = 1 for a key owner (0 otherwise):
///
/// | round | who acts | inputs | sends |
/// |---|---|---|---|
/// | 1 | the initiator | none | to the key owners for round 2 (a copy stored for itself) |
/// | 2 | key owners | the initiator: none; others: the initiator's message | to the aggregator for round 3 (the
/// aggregator stores its own) | | 3 | the aggregator | N - k, one from every other key owner | to the key owners for
/// round 4 | | 4 | key owners | the aggregator: none; others: the aggregator's message | to the aggregator for round 5
/// | | 5 | the aggregator | N - k, one from every other key owner | to the key owners for round 6 | | 6 | key owners
/// but the aggregator | the aggregator's message | nothing |
///
/// A round with fewer inputs than it needs returns false and sends nothing; a participant that
/// does not act in a round takes no input and returns true.
class MockupInitProtocol : public AbstractInitProtocol
{
public:
  /// The protocol of this participant on its modifiable context.
  /// @throws as AbstractInitProtocol's construction.
  explicit MockupInitProtocol(HeContext& he);
  ~MockupInitProtocol() override;

protected:
  /// @throws std::runtime_error "Invalid round number." outside
  ///         1..6; the message checks of each round.
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

private:
  bool executeRoundOne(std::vector<ProtocolMessage>& outputMessages, const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundTwo(std::vector<ProtocolMessage>& outputMessages, const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                         const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundFour(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundFive(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundSix(std::vector<ProtocolMessage>& outputMessages, const std::vector<ProtocolMessage>& inputMessages);

  // newMessage returns a message of this protocol from this participant.
  ProtocolMessage newMessage(MultiPartyRole destinationRole, int round) const;
  // numOtherKeyOwners returns N - k.
  int numOtherKeyOwners() const;
};

} // namespace orvane
