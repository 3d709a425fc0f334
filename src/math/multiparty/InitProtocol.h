#pragma once

#include "math/multiparty/Protocol.h"

namespace orvane {

/// InitProtocol is a participant's side of key generation: after its last round every
/// participant's context has the same new context id (MockupInitProtocol on the mockup). It
/// changes the context while it runs, so it takes a modifiable one. The multi-party protocols and
/// homomorphic AES run on the simulation backends only (the protocols model the messages and roles;
/// a mockup context holds values in the clear, so they give no threshold security).
class InitProtocol : public Protocol
{
public:
  /// The key-generation protocol of this participant on he.
  /// @throws std::runtime_error "This HeContext cannot provide MultiPartyUtils" for a context type
  ///         without multi-party protocols (every type but the mockup), "This HE context is not
  ///         multi-party"; std::invalid_argument "Initiator must be a key-owner.", and addRole's refusal for an
  ///         initiator that is not a key owner.
  explicit InitProtocol(HeContext& he);
  ~InitProtocol() override;
};

} // namespace orvane
