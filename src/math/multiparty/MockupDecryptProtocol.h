#pragma once

#include "math/multiparty/AbstractDecryptProtocol.h"

#include <vector>

namespace orvane {

/// MockupDecryptProtocol is the joint decryption of the mockup backend, in three rounds. A key
/// owner's decryption share is a copy of the input's ciphertext tiles (the mockup holds no keys),
/// and the plaintext aggregator decrypts its own copy with its context. N is the number of key
/// owners.
///
/// | round | who acts | inputs | does |
/// |---|---|---|---|
/// | 1 | the ciphertext holder | none | sends its input to the key owners for round 2 |
/// | 2 | key owners | the holder: none; others: the holder's message | sends its share to the plaintext aggregator for
/// round 3 (which stores its own) | | 3 | the plaintext aggregator | N - 1, one from every other key owner | decrypts
/// its stored share and fills the output |
///
/// The other key owners' round-3 messages are validated and counted only: shares are never saved.
class MockupDecryptProtocol : public AbstractDecryptProtocol
{
public:
  /// The protocol of this participant on its context.
  /// @throws as AbstractProtocol's construction.
  explicit MockupDecryptProtocol(const HeContext& he);
  ~MockupDecryptProtocol() override;

protected:
  /// @throws std::runtime_error "Invalid round number."
  ///         outside 1..3; the message checks of each round.
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

private:
  bool executeRoundTwo(std::vector<ProtocolMessage>& outputMessages, const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                         const std::vector<ProtocolMessage>& inputMessages);
};

} // namespace orvane
