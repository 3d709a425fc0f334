#pragma once

#include "hebase/MultiPartyUtils.h"

#include <memory>

namespace orvane {

class HeContext;

/// MockupMultiPartyUtils is the multi-party factory of the mockup context: MockupInitProtocol,
/// MockupDecryptProtocol and MockupProtocolMessage. MockupContext::getMultiPartyUtils returns a new
/// one on every call, through the maker this folder installs in MultiPartyUtilsHook: bound to the
/// modifiable context (the mutable form) or to the read-only one (the const form, which makes no
/// key-generation protocol).
class MockupMultiPartyUtils : public MultiPartyUtils
{
public:
  /// A factory on the modifiable context.
  explicit MockupMultiPartyUtils(HeContext& he);
  /// A factory on the read-only context.
  explicit MockupMultiPartyUtils(const HeContext& he);
  ~MockupMultiPartyUtils() override;

  /// @throws std::logic_error "Key generation
  ///         changes the context, which this factory holds read-only" for the read-only form;
  ///         the protocol's construction errors.
  std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() override;
  std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol() const override;
  std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage() const override;

private:
  const HeContext* constHe = nullptr;
  HeContext* mutableHe = nullptr;

  // context returns the context, whichever form the factory holds.
  const HeContext& context() const;
};

} // namespace orvane
