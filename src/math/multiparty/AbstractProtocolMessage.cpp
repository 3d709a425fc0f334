/*
 * Copies, saves, loads and prints the fields and payloads that protocol messages of the backends
 * have in common. save and load are a pair: both go through the fields in the same order, and load
 * accepts one form version, so a change of layout has to be made in both and needs a new version
 * number. An absent payload is a null pointer in memory and a false flag in the stream.
 */
#include "math/multiparty/AbstractProtocolMessage.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/multiparty/AbstractProtocol.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// copyPayload returns a new copy of a payload made with its copy constructor, or an empty pointer.
template <class T>
std::shared_ptr<const T> copyPayload(const std::shared_ptr<const T>& src)
{
  return src ? std::make_shared<const T>(*src) : nullptr;
}

// savePayload writes the presence flag and, when present, the payload's complete saved form.
template <class T>
void savePayload(std::ostream& stream, const std::shared_ptr<const T>& payload)
{
  // The flag is written for an absent payload too, because loadPayload reads one before it knows
  // whether a payload follows.
  BinIoUtils::writeBool(stream, payload != nullptr);
  if (payload)
    payload->save(stream);
}

// loadPayload reads the presence flag and, when present, a payload of type T on the context
// (Saveable::load checks its header: class name and context id).
template <class T>
std::shared_ptr<const T> loadPayload(std::istream& stream, const HeContext& he)
{
  if (!BinIoUtils::readBool(stream))
    return nullptr;
  // Made as a non-const T because load has to fill it; the return turns it into a pointer to
  // const. If load throws, the half-read payload is released here and the caller gets nothing.
  auto payload = std::make_shared<T>(he);
  payload->load(stream);
  return payload;
}

} // namespace

// The reference alone would not keep the context alive; heOwner, taken from the same context,
// holds the share of ownership.
AbstractProtocolMessage::AbstractProtocolMessage(const HeContext& heVal) : he(heVal), heOwner(heVal.getSharedOwner()) {}

// Members are listed by hand, so a new field must be added here too or copies silently get its
// default value. The context is shared with the source, not copied, and the copy keeps the run
// identifier.
AbstractProtocolMessage::AbstractProtocolMessage(const AbstractProtocolMessage& src)
    : Printable(src), he(src.he), heOwner(src.heOwner), protocolType(src.protocolType),
      sourceParticipantId(src.sourceParticipantId), destinationRole(src.destinationRole),
      toBeReceivedOnRound(src.toBeReceivedOnRound), encryptedData(copyPayload(src.encryptedData)),
      cTileTensor(copyPayload(src.cTileTensor)), cTile(copyPayload(src.cTile)), contextId(src.contextId),
      runId(src.runId)
{}

AbstractProtocolMessage::~AbstractProtocolMessage() = default;

void AbstractProtocolMessage::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  // The text holds the routing fields alone: payloads, context id and run identifier are not
  // shown, and a higher verbosity adds nothing.
  PrintUtils::printTitle(out, "ProtocolMessage", title);
  out << getMetadataAsString(false) << std::endl;
}

std::streamoff AbstractProtocolMessage::save(std::ostream& stream) const
{
  // The result is the difference of two stream positions, so it includes the payloads without
  // asking for their sizes. With no payloads the parts are 4 + 4 for marker and version, 16 for
  // the routing fields, 3 flags, 4 and 8: 39 bytes.
  const std::streampos start = stream.tellp();
  BinIoUtils::writeInt32(stream, FORM_MARKER);
  BinIoUtils::writeUint32(stream, FORM_WITH_RUN_ID);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(protocolType));
  BinIoUtils::writeInt32(stream, sourceParticipantId);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(destinationRole));
  BinIoUtils::writeInt32(stream, toBeReceivedOnRound);
  savePayload(stream, encryptedData);
  savePayload(stream, cTileTensor);
  savePayload(stream, cTile);
  BinIoUtils::writeInt32(stream, contextId);
  BinIoUtils::writeUint64(stream, runId);
  return stream.tellp() - start;
}

std::streamoff AbstractProtocolMessage::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  // The first form starts with the protocol type and ends without a run identifier: a peer that
  // sends it cannot tell its runs apart, so its messages are refused.
  if (BinIoUtils::readInt32(stream) != FORM_MARKER)
    throw std::runtime_error("ProtocolMessage: the message was saved in the first form, without a run identifier, "
                             "which is no longer accepted: save it again with this version of the library");
  // The test is for equality, so a newer form is refused as well: version 3 throws before any
  // field is read, since its layout is unknown here.
  const uint32_t version = BinIoUtils::readUint32(stream);
  if (version != FORM_WITH_RUN_ID)
    throw std::runtime_error("ProtocolMessage: unsupported saved form version " + std::to_string(version));
  // Values go into locals because each later read can throw. The assignments at the end only copy
  // scalars and move pointers, which cannot fail halfway.
  const auto type = static_cast<ProtocolType>(BinIoUtils::readInt32(stream));
  const int source = BinIoUtils::readInt32(stream);
  const auto role = static_cast<MultiPartyRole>(BinIoUtils::readInt32(stream));
  const int round = BinIoUtils::readInt32(stream);
  // The order must be that of save: a flag tells whether a payload follows, not which kind it is.
  auto data = loadPayload<EncryptedData>(stream, he);
  auto tensor = loadPayload<CTileTensor>(stream, he);
  auto tile = loadPayload<CTile>(stream, he);
  const int id = BinIoUtils::readInt32(stream);
  const uint64_t run = BinIoUtils::readUint64(stream);
  // Everything loaded: take it.
  protocolType = type;
  sourceParticipantId = source;
  destinationRole = role;
  toBeReceivedOnRound = round;
  encryptedData = std::move(data);
  cTileTensor = std::move(tensor);
  cTile = std::move(tile);
  contextId = id;
  runId = run;
  return stream.tellg() - start;
}

std::string AbstractProtocolMessage::getMetadataAsString(bool singleLine) const
{
  const std::string role = AbstractProtocol::protocolRoleToString(destinationRole);
  const std::string type = AbstractProtocol::protocolTypeToString(protocolType);
  std::ostringstream out;
  // A new message gives source_id_-1_dest_role_, the role, _protocol_type_, the type, and
  // _for_round_0_ with the closing underscore.
  if (singleLine)
    out << "source_id_" << sourceParticipantId << "_dest_role_" << role << "_protocol_type_" << type << "_for_round_"
        << toBeReceivedOnRound << "_";
  else
    out << "\nMessage metadata:\nSource ID: " << sourceParticipantId << "\nDestination role: " << role
        << "\nProtocol type: " << type << "\nTo be received on round #: " << toBeReceivedOnRound;
  // From C++20 on, str() on an rvalue stream moves the text out instead of copying it; under older
  // standards the result is the same.
  return std::move(out).str();
}

} // namespace orvane
