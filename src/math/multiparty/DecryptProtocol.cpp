/*
 * Gives callers the decryption protocol of whichever backend their context belongs to. The
 * constructor asks the context's MultiPartyUtils for the backend object and hands it to Protocol;
 * the other methods pass their arguments and results through getImpl unchanged, so state and
 * checks live in the backend object.
 */
#include "math/multiparty/DecryptProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyUtils.h"
#include "math/multiparty/AbstractDecryptProtocol.h"

namespace orvane {

DecryptProtocol::DecryptProtocol(const HeContext& he)
    : Protocol(he.getMultiPartyUtils()->createAbstractDecryptProtocol())
{}

DecryptProtocol::~DecryptProtocol() = default;

// The base class keeps the object as impl under a more general type. The cast is to a reference,
// so an object of another kind would raise std::bad_cast rather than give a null pointer.
AbstractDecryptProtocol& DecryptProtocol::getImpl() const { return dynamic_cast<AbstractDecryptProtocol&>(*impl); }

void DecryptProtocol::resetProtocol() { getImpl().resetProtocol(); }

void DecryptProtocol::setPlaintextAggregatorId(int id) { getImpl().setPlaintextAggregatorId(id); }

int DecryptProtocol::getPlaintextAggregatorId() const { return getImpl().getPlaintextAggregatorId(); }

void DecryptProtocol::setInput(const EncryptedData& input) { getImpl().setInput(input); }

void DecryptProtocol::setInput(const CTileTensor& input) { getImpl().setInput(input); }

void DecryptProtocol::setInput(const CTile& input) { getImpl().setInput(input); }

const std::vector<std::shared_ptr<const DoubleTensor>>& DecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  return getImpl().getOutputVectorDoubleTensorCPtr();
}

DoubleTensor DecryptProtocol::getOutputDoubleTensor() const { return getImpl().getOutputDoubleTensor(); }

std::vector<double> DecryptProtocol::getOutputVectorDouble() const { return getImpl().getOutputVectorDouble(); }

} // namespace orvane
