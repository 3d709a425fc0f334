/*
 * Wraps the backend's key-generation protocol, obtained from the modifiable context's
 * MultiPartyUtils, as a Protocol.
 */
#include "math/multiparty/InitProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyUtils.h"
#include "math/multiparty/AbstractInitProtocol.h"

namespace orvane {

InitProtocol::InitProtocol(HeContext& he) : Protocol(he.getMultiPartyUtils()->createAbstractInitProtocol()) {}

InitProtocol::~InitProtocol() = default;

} // namespace orvane
