#pragma once

#include "hebase/MultiPartyRole.h"
#include "hebase/utils/Saveable.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

namespace orvane {

class HeContext;
class AbstractProtocolMessage;

/// ProtocolMessage is a message of a multi-party protocol (InitProtocol, DecryptProtocol): each
/// round consumes a list of them and fills another, and the application saves, carries and loads
/// them between the participants (to a stream, a file or a byte buffer). It holds a backend part
/// (AbstractProtocolMessage) made by the context's multi-party factory; copies deep-copy it,
/// moves take it over. The message keeps its context alive.
///
/// Saved form: the saved-object header (class name "ProtocolMessage", the id of the message's
/// context, so a message loads only into a context with the same id), then the backend part's
/// body, which carries the run identifier (AbstractProtocolMessage). Registered with the loaders
/// that take a context.
class ProtocolMessage : public Saveable
{
public:
  /// An empty message on the context, to be filled by load.
  /// @throws std::runtime_error "This HeContext cannot provide MultiPartyUtils" for a context
  ///         type without multi-party protocols; "This HE context is not multi-party" for a
  ///         context made without a multi-party configuration.
  explicit ProtocolMessage(const HeContext& he);
  /// A message of the protocol type for the participants holding destinationRole in the given
  /// round, sent by this participant (the participant id of the context's configuration).
  /// @throws as the constructor above.
  ProtocolMessage(const HeContext& he, ProtocolType type, MultiPartyRole destinationRole, int round);
  /// A message sharing the backend part impl (not a copy): loading into either changes both.
  /// @throws std::invalid_argument "ProtocolMessage: the backend part is null" for a null impl.
  explicit ProtocolMessage(std::shared_ptr<AbstractProtocolMessage> impl);
  /// Deep-copies the backend part.
  ProtocolMessage(const ProtocolMessage& src);
  /// Takes the backend part over; src is left without one.
  ProtocolMessage(ProtocolMessage&& src) noexcept;
  ProtocolMessage& operator=(const ProtocolMessage& src);
  ProtocolMessage& operator=(ProtocolMessage&& src) noexcept;
  ~ProtocolMessage() override;

  /// Prints "ProtocolMessage", the title and the multi-line metadata; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The members below (and the saved form) need the backend part:
  /// @throws std::logic_error "ProtocolMessage: the message was moved from" after a move.
  ProtocolType getProtocolType() const;
  int getSourceParticipantId() const;
  MultiPartyRole getDestinationRole() const;
  int getToBeReceivedOnRound() const;
  /// Returns the identifier of the protocol run that sent the message (0: none).
  uint64_t getRunId() const;
  /// Returns the routing fields as text (AbstractProtocolMessage::getMetadataAsString).
  std::string getMetadataAsString(bool singleLine) const;
  const HeContext& getHeContext() const;

  /// Returns the backend part.
  AbstractProtocolMessage& getImpl();
  const AbstractProtocolMessage& getImpl() const;
  /// Returns the shared backend part (null after a move).
  const std::shared_ptr<AbstractProtocolMessage>& getImplPtr() const { return impl; }

  /// Returns the id of the message's context (not the context id carried as data).
  int getContextId() const override;
  void saveImpl(std::ostream& stream) const override;
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "ProtocolMessage"; }

private:
  std::shared_ptr<AbstractProtocolMessage> impl;
};

} // namespace orvane
