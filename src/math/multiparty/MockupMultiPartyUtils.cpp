/*
 * Makes the mockup's protocols and messages for a context, and registers itself so that such
 * contexts can find it. The context is held by plain pointer, either modifiable or read-only;
 * decryption and messages work with both, key generation only with the first.
 */
#include "math/multiparty/MockupMultiPartyUtils.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyUtilsHook.h"
#include "math/multiparty/MockupDecryptProtocol.h"
#include "math/multiparty/MockupInitProtocol.h"
#include "math/multiparty/MockupProtocolMessage.h"

#include <stdexcept>

namespace orvane {

namespace {

// The modifiable context is preferred when given, since only it allows key generation. If he is
// null, constHe must not be.
std::shared_ptr<MultiPartyUtils> makeMockupMultiPartyUtils(HeContext* he, const HeContext* constHe)
{
  if (he != nullptr)
    return std::make_shared<MockupMultiPartyUtils>(*he);
  return std::make_shared<MockupMultiPartyUtils>(*constHe);
}

// The variable exists for its initializer, which registers the maker during static initialization,
// before any explicit call.
const bool mockupMultiPartyUtilsInstalled = installMultiPartyUtilsMaker("Mockup_Mockup", &makeMockupMultiPartyUtils);

} // namespace

MockupMultiPartyUtils::MockupMultiPartyUtils(HeContext& he) : mutableHe(&he) {}

MockupMultiPartyUtils::MockupMultiPartyUtils(const HeContext& he) : constHe(&he) {}

MockupMultiPartyUtils::~MockupMultiPartyUtils() = default;

const HeContext& MockupMultiPartyUtils::context() const { return constHe != nullptr ? *constHe : *mutableHe; }

std::shared_ptr<AbstractInitProtocol> MockupMultiPartyUtils::createAbstractInitProtocol()
{
  // Checked before the dereference below: a factory made on a const context never sets mutableHe.
  if (mutableHe == nullptr)
    throw std::logic_error("Key generation changes the context, "
                           "which this factory holds read-only");
  return std::make_shared<MockupInitProtocol>(*mutableHe);
}

std::shared_ptr<AbstractDecryptProtocol> MockupMultiPartyUtils::createAbstractDecryptProtocol() const
{
  return std::make_shared<MockupDecryptProtocol>(context());
}

std::shared_ptr<AbstractProtocolMessage> MockupMultiPartyUtils::createAbstractProtocolMessage() const
{
  return std::make_shared<MockupProtocolMessage>(context());
}

} // namespace orvane
