/*
 * Answers role questions about one participant and moves its configuration to and from a binary
 * stream, JSON and printed text. Roles are not stored: they follow from comparing participantId
 * with the other ids at each call. Both readers fill local variables first and assign the members
 * last, and each must match the layout its writer produces.
 */
#include "hebase/MultiPartyConfig.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>

namespace orvane {

// A linear search, so an empty list gives false for every id and a duplicate entry changes nothing
// here, though numKeyOwners counts it.
bool MultiPartyConfig::isIdKeyOwner(int id) const
{
  return std::find(keyOwnersIds.begin(), keyOwnersIds.end(), id) != keyOwnersIds.end();
}

bool MultiPartyConfig::operator==(const MultiPartyConfig& other) const
{
  // The vectors compare element by element, so owners 1,2 and 2,1 make two configurations unequal.
  return keyOwnersIds == other.keyOwnersIds && initiatorId == other.initiatorId && aggregatorId == other.aggregatorId &&
         participantId == other.participantId;
}

std::streamoff MultiPartyConfig::save(std::ostream& stream) const
{
  // The size is the difference of two stream positions, so it is meaningful only on a stream that
  // can report its position.
  const std::streampos start = stream.tellp();
  // The format has no field names: load must read in exactly this order, and a change here breaks
  // data already saved.
  BinIoUtils::writeInt32(stream, participantId);
  BinIoUtils::writeInt32Vector(stream, keyOwnersIds);
  BinIoUtils::writeInt32(stream, aggregatorId);
  BinIoUtils::writeInt32(stream, initiatorId);
  return stream.tellp() - start;
}

std::streamoff MultiPartyConfig::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  // Read every field first, so a failed read leaves the object unchanged.
  const int participant = BinIoUtils::readInt32(stream);
  // The limit bounds the list length taken from the stream, so a corrupt count cannot ask for a
  // huge allocation.
  std::vector<int> owners = BinIoUtils::readInt32Vector(stream, 100000);
  const int aggregator = BinIoUtils::readInt32(stream);
  const int initiator = BinIoUtils::readInt32(stream);
  // Nothing from here on can throw, since the vector is moved and the rest are integers, so the
  // four members change together.
  participantId = participant;
  keyOwnersIds = std::move(owners);
  aggregatorId = aggregator;
  initiatorId = initiator;
  return stream.tellg() - start;
}

void MultiPartyConfig::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  // The prefix is joined as it stands, so any separator must be part of it: "mp." gives
  // "mp.key_owners_ids".
  jw.setIntArray(prefix + "key_owners_ids", keyOwnersIds);
  jw.setInt(prefix + "participant_id", participantId);
  jw.setInt(prefix + "aggregator_id", aggregatorId);
  jw.setInt(prefix + "initiator_id", initiatorId);
}

void MultiPartyConfig::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // An empty list writes no key at all, so a missing array reads as empty. Every key is
  // read before anything is replaced.
  std::vector<int> owners =
      jw.doesKeyExist(prefix + "key_owners_ids") ? jw.getIntArray(prefix + "key_owners_ids") : std::vector<int>();
  // Unlike the list, the three ids have no fallback for a missing key.
  const int participant = jw.getInt(prefix + "participant_id");
  const int aggregator = jw.getInt(prefix + "aggregator_id");
  const int initiator = jw.getInt(prefix + "initiator_id");
  keyOwnersIds = std::move(owners);
  participantId = participant;
  aggregatorId = aggregator;
  initiatorId = initiator;
}

void MultiPartyConfig::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  // Silences the title as well as the body.
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  out << "Participant Id: " << participantId << std::endl;
  out << "Is key-owner: " << PrintUtils::boolToString(isKeyOwner()) << std::endl;
  out << "Is initiator: " << PrintUtils::boolToString(isInitiator()) << std::endl;
  out << "Is aggregator: " << PrintUtils::boolToString(isAggregator()) << std::endl;
  out << "Number of key-owners: " << numKeyOwners() << std::endl;
  out << "Key-owners IDs: [";
  // The comma goes before each entry but the first, so owners 3 and 5 print as [3,5] and an empty
  // list as [].
  for (size_t i = 0; i < keyOwnersIds.size(); ++i)
    out << (i > 0 ? "," : "") << keyOwnersIds[i];
  out << "]" << std::endl;
  out << "Initiator ID: " << initiatorId << std::endl;
  out << "Aggregator ID: " << aggregatorId << std::endl;
}

} // namespace orvane
