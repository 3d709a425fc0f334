#pragma once

#include <cstdint>

namespace orvane {

/// MultiPartyRole is a role a participant of a multi-party protocol holds, and the destination of
/// a protocol message (every participant holding the role receives it). Saved as a 32-bit integer.
enum MultiPartyRole : uint32_t
{
  /// Holds a share of the secret key.
  MP_KEY_OWNER = 0,
  /// Starts key generation; must be a key owner.
  MP_INITIATOR = 1,
  /// Collects the key owners' contributions during key generation.
  MP_AGGREGATOR = 2,
  /// Owns the ciphertext to decrypt jointly.
  MP_CIPHERTEXT_HOLDER = 3,
  /// Receives the result of a joint decryption; must be a key owner.
  MP_PLAINTEXT_AGGREGATOR = 4,
};

/// ProtocolType is the kind of a multi-party protocol and of its messages. Saved as a 32-bit
/// integer.
enum ProtocolType : uint32_t
{
  /// Joint key generation: the participants agree on one context id.
  PROTOCOL_INIT = 0,
  /// Joint decryption for one key owner.
  PROTOCOL_DECRYPT = 1,
};

} // namespace orvane
