#pragma once

#include "hebase/MultiPartyRole.h"
#include "hebase/utils/Printable.h"

#include <climits>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

namespace orvane {

class HeContext;
class CTile;
class CTileTensor;
class EncryptedData;

/// AbstractProtocolMessage is the backend part of a protocol message (ProtocolMessage): the four
/// routing fields (protocol type, source participant, destination role, round of the receiver),
/// up to three payloads (encrypted data, a tile tensor, a tile), a context id carried as data
/// (key generation distributes the shared id in it; 0 in a new message) and the identifier of the
/// protocol run that sent it (0 in a new message; the sending protocol stamps it). Backends derive
/// from it and make it through their MultiPartyUtils.
///
/// The setters share the caller's payload (no copy); copies made by doClone get their own copies
/// of the payloads. The message shares ownership of its context, as tiles do.
///
/// Saved body (after the ProtocolMessage header): FORM_MARKER (int32) and the form version
/// FORM_WITH_RUN_ID (uint32); protocol type, source id, destination role, round (int32 each); for
/// encrypted data, tile tensor and tile in turn a presence flag (1 byte) followed, when present, by
/// the payload's complete saved form; the context-id field (int32); last the run identifier
/// (uint64). An empty message's body is 39 bytes. The first form, without marker and run
/// identifier, is refused.
class AbstractProtocolMessage : public Printable
{
public:
  /// Stands where the first form has its protocol type (never a protocol type): a form version
  /// follows.
  static constexpr int32_t FORM_MARKER = INT32_MIN;
  /// The form version that carries the run identifier.
  static constexpr uint32_t FORM_WITH_RUN_ID = 2;

  ~AbstractProtocolMessage() override;

  /// Prints "ProtocolMessage", the title and the multi-line metadata; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns a deep copy: the fields, and copies of the payloads (and of a backend's own data).
  virtual std::shared_ptr<AbstractProtocolMessage> doClone() const = 0;

  /// Writes the body; returns the number of bytes written.
  virtual std::streamoff save(std::ostream& stream) const;

  /// Reads a body into a temporary and replaces every field and payload with it once all of it
  /// loaded (a payload saved as absent leaves the message without one); a failed load leaves the
  /// message unchanged. Each payload loads on the message's context with its header checks.
  /// Returns the number of bytes read.
  /// @throws std::runtime_error on a truncated stream; "ProtocolMessage: the message was saved in
  ///         the first form, without a run identifier, which is no longer accepted: save it again
  ///         with this version of the library" for a body without the marker; "ProtocolMessage:
  ///         unsupported saved form version <v>"; the header and body errors of the payloads.
  virtual std::streamoff load(std::istream& stream);

  /// Returns the context the message was made on.
  const HeContext& getHeContext() const { return he; }

  void setProtocolType(ProtocolType type) { protocolType = type; }
  ProtocolType getProtocolType() const { return protocolType; }
  void setSourceParticipantId(int id) { sourceParticipantId = id; }
  int getSourceParticipantId() const { return sourceParticipantId; }
  void setDestinationRole(MultiPartyRole role) { destinationRole = role; }
  MultiPartyRole getDestinationRole() const { return destinationRole; }
  void setToBeReceivedOnRound(int round) { toBeReceivedOnRound = round; }
  int getToBeReceivedOnRound() const { return toBeReceivedOnRound; }

  void setEncryptedData(std::shared_ptr<const EncryptedData> data) { encryptedData = std::move(data); }
  const std::shared_ptr<const EncryptedData>& getEncryptedData() const { return encryptedData; }
  void setCTileTensor(std::shared_ptr<const CTileTensor> tensor) { cTileTensor = std::move(tensor); }
  const std::shared_ptr<const CTileTensor>& getCTileTensor() const { return cTileTensor; }
  void setCTile(std::shared_ptr<const CTile> tile) { cTile = std::move(tile); }
  const std::shared_ptr<const CTile>& getCTile() const { return cTile; }

  /// Sets the context id carried as data (not the id of the message's context).
  void setContextId(int id) { contextId = id; }
  int getContextId() const { return contextId; }

  /// Sets the identifier of the protocol run the message belongs to (0: none).
  void setRunId(uint64_t id) { runId = id; }
  uint64_t getRunId() const { return runId; }

  /// Returns the routing fields as text: on one line "source_id_<id>_dest_role_<role>_protocol_
  /// type_<type>_for_round_<round>_" (no blank, no path separator: usable as a file name), else
  /// "\nMessage metadata:\nSource ID: <id>\nDestination role: <role>\nProtocol type: <type>\nTo be
  /// received on round #: <round>".
  std::string getMetadataAsString(bool singleLine) const;

protected:
  /// An empty message on the context.
  explicit AbstractProtocolMessage(const HeContext& he);
  /// Copies the fields and gives the copy its own copies of the payloads.
  AbstractProtocolMessage(const AbstractProtocolMessage& src);
  AbstractProtocolMessage& operator=(const AbstractProtocolMessage&) = delete;

private:
  const HeContext& he;
  std::shared_ptr<const HeContext> heOwner;
  ProtocolType protocolType = PROTOCOL_INIT;
  int sourceParticipantId = -1;
  MultiPartyRole destinationRole = MP_KEY_OWNER;
  int toBeReceivedOnRound = 0;
  std::shared_ptr<const EncryptedData> encryptedData;
  std::shared_ptr<const CTileTensor> cTileTensor;
  std::shared_ptr<const CTile> cTile;
  int contextId = 0;
  uint64_t runId = 0;
};

} // namespace orvane
