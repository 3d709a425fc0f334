#pragma once

#include "hebase/CTile.h"
#include "math/multiparty/AbstractProtocolMessage.h"

#include <memory>
#include <vector>

namespace orvane {

/// MockupProtocolMessage is the protocol message of the mockup backend. Besides the common fields
/// it carries ciphertext shares (the mockup's decryption shares: plain copies of ciphertext
/// tiles), which live in memory only: they are never saved, and a loaded message has none. They
/// serve in the copy of a message a participant stores for itself.
class MockupProtocolMessage : public AbstractProtocolMessage
{
public:
  /// An empty message on the context: no payloads, no shares, context-id field 0.
  explicit MockupProtocolMessage(const HeContext& he);
  ~MockupProtocolMessage() override;

  /// Returns a deep copy, shares included.
  std::shared_ptr<AbstractProtocolMessage> doClone() const override;

  /// Loads the common fields (AbstractProtocolMessage::load); the message then has no shares.
  std::streamoff load(std::istream& stream) override;

  /// Returns the ciphertext shares.
  const std::vector<CTile>& getCiphertextsShares() const { return ciphertextsShares; }
  /// Replaces the shares with copies of shares.
  void setCiphertextsShares(const std::vector<CTile>& shares);
  /// Replaces the shares with shares, taken over.
  void setCiphertextsShares(std::vector<CTile>&& shares);

private:
  MockupProtocolMessage(const MockupProtocolMessage& src) = default;

  std::vector<CTile> ciphertextsShares;
};

} // namespace orvane
