#pragma once

#include "math/multiparty/AbstractProtocol.h"

#include <vector>

namespace orvane {

/// AbstractInitProtocol is the key-generation protocol without its backend: the agreement on one
/// context id. In round 1 the initiator draws a new id from the system's random device and sends
/// it in the context-id field of its messages; in round 2 every participant writes it into its
/// context (the initiator from the message it stored for itself, everyone else from the
/// initiator's message), so round-1 messages carry the old id in their header and every later
/// message the new one. The backend's rounds carry the key material (none in the mockup).
///
/// A participant accepts the id only from the configured initiator; a backend accepts what a round
/// expects from the aggregator only from the configured aggregator.
class AbstractInitProtocol : public AbstractProtocol
{
public:
  ~AbstractInitProtocol() override;

  /// The round driver of key generation: as AbstractProtocol's, with the id agreement of rounds 1
  /// and 2 around the backend's round.
  /// @throws assert_error "inputMessages.size() == 1" ("Init protocol first round output is not of
  ///         the expected form. ...") for a participant other than the initiator without exactly
  ///         one input in round 2; std::invalid_argument (invalidMessage) when that input does not
  ///         come from the initiator, or carries a negative id; assert_error
  ///         "outputMessages.size() == 1" when the initiator's round 1 did not produce one message;
  ///         AbstractProtocol::executeNextRound's errors.
  bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages) override;

protected:
  /// The common construction, then: the configured initiator must be a key owner (checked by every
  /// participant), and the configured aggregator takes MP_AGGREGATOR.
  /// @throws std::invalid_argument "Initiator must be
  ///         a key-owner."; AbstractProtocol's construction errors.
  AbstractInitProtocol(HeContext& he, int totalNumberOfRounds);

private:
  HeContext& mutableHe;

  // adoptContextId writes the agreed id into the context in round 2.
  void adoptContextId(const std::vector<ProtocolMessage>& inputMessages);
  // stampContextId draws the new id after the initiator's round 1 and stamps it into its messages.
  void stampContextId(std::vector<ProtocolMessage>& outputMessages);
};

} // namespace orvane
