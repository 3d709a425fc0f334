#pragma once

#include <memory>

namespace orvane {

class AbstractInitProtocol;
class AbstractDecryptProtocol;
class AbstractProtocolMessage;

/// MultiPartyUtils is the factory of a backend's multi-party protocols and protocol messages,
/// handed out by HeContext::getMultiPartyUtils. The protocols and messages carry tile tensors and
/// encrypted data, so they and the factories that make them live above the HE layer
/// (math/multiparty); a context reaches its factory through MultiPartyUtilsHook.
class MultiPartyUtils
{
public:
  virtual ~MultiPartyUtils();

  /// Returns a new key-generation protocol on the factory's modifiable context.
  virtual std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() = 0;
  /// Returns a new decryption protocol on the factory's context.
  virtual std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol() const = 0;
  /// Returns a new, empty protocol message on the factory's context.
  virtual std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage() const = 0;

protected:
  MultiPartyUtils() = default;
  MultiPartyUtils(const MultiPartyUtils&) = default;
  MultiPartyUtils& operator=(const MultiPartyUtils&) = default;
};

} // namespace orvane
