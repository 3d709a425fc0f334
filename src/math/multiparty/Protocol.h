#pragma once

#include "hebase/MultiPartyRole.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvane {

class HeContext;
class AbstractProtocol;
class ProtocolMessage;

/// Protocol is the front class of a multi-party protocol that applications hold: one
/// participant's side of key generation (InitProtocol) or of a joint decryption
/// (DecryptProtocol). Every member forwards to the backend protocol the context's multi-party
/// factory made (AbstractProtocol documents the behaviour). Run it with one executeNextRound per
/// round, carrying each output message to every other participant holding its destination role,
/// for the round it names, as saved bytes loaded into a ProtocolMessage on the receiver's context.
/// The multi-party protocols and homomorphic AES run on the simulation backends only (the protocols
/// model the messages and roles; a mockup context holds values in the clear, so they give no
/// threshold security).
class Protocol : public Printable
{
public:
  ~Protocol() override;

  /// Prints the protocol's status.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Prepares another run (AbstractProtocol::resetProtocol and the protocol's own). The object
  /// keeps refusing the runs it ended: reuse it across runs, since a new object takes the run of
  /// the first message it accepts, an old run's too.
  virtual void resetProtocol();

  /// Runs the current round (AbstractProtocol::executeNextRound). Replays of the runs this object
  /// ended are refused; a new object takes the run of the first messages it accepts.
  bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages);
  bool needsAnotherRound() const;
  int getCurrentRound() const;
  /// Returns the identifier of the current run (AbstractProtocol::getRunId), 0 until fixed.
  uint64_t getRunId() const;
  int getTotalNumberOfRounds() const;
  std::set<MultiPartyRole> getRoles() const;
  bool isRole(MultiPartyRole role) const;
  bool isInputMessageValidForCurrentRound(const ProtocolMessage& message) const;
  ProtocolType getProtocolType() const;
  void setVerbosity(Verbosity verbosity);
  const HeContext& getHeContext() const;

protected:
  /// A front holding the backend protocol impl.
  explicit Protocol(std::shared_ptr<AbstractProtocol> impl);

  std::shared_ptr<AbstractProtocol> impl;
};

} // namespace orvane
