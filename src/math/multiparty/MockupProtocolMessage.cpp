/*
 * Clones, fills and loads the mockup's message so that its in-memory ciphertext shares follow a
 * copy but are dropped by a successful load.
 */
#include "math/multiparty/MockupProtocolMessage.h"

namespace orvane {

MockupProtocolMessage::MockupProtocolMessage(const HeContext& he) : AbstractProtocolMessage(he) {}

MockupProtocolMessage::~MockupProtocolMessage() = default;

std::shared_ptr<AbstractProtocolMessage> MockupProtocolMessage::doClone() const
{
  return std::shared_ptr<MockupProtocolMessage>(new MockupProtocolMessage(*this));
}

std::streamoff MockupProtocolMessage::load(std::istream& stream)
{
  const std::streamoff res = AbstractProtocolMessage::load(stream);
  // Reached only when the base load returns, so a load that throws leaves the old shares in place.
  ciphertextsShares.clear();
  return res;
}

void MockupProtocolMessage::setCiphertextsShares(const std::vector<CTile>& shares)
{
  if (&shares != &ciphertextsShares)
    ciphertextsShares = shares;
}

void MockupProtocolMessage::setCiphertextsShares(std::vector<CTile>&& shares)
{
  // Moving a vector onto itself would leave its contents unspecified.
  if (&shares != &ciphertextsShares)
    ciphertextsShares = std::move(shares);
}

} // namespace orvane
