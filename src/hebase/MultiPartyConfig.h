#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <string>
#include <vector>

namespace orvane {

class JsonWrapper;

/// MultiPartyConfig is one participant's view of a multi-party HE setup: its own id,
/// the ids of the key owners, the initiator of the protocols and the aggregator of
/// decryption shares. A context initialised with one takes as its context id a hash of the
/// key owners' ids and the parameters (HeContext::deriveMultiPartyContextId), which every
/// participant derives alike without exchanging it.
class MultiPartyConfig : public SaveableBasic
{
public:
  int participantId = -1;
  std::vector<int> keyOwnersIds;
  int initiatorId = 0;
  int aggregatorId = 0;

  MultiPartyConfig() = default;
  ~MultiPartyConfig() override = default;
  MultiPartyConfig(const MultiPartyConfig&) = default;
  MultiPartyConfig& operator=(const MultiPartyConfig&) = default;

  /// Returns the number of entries of keyOwnersIds.
  int numKeyOwners() const { return static_cast<int>(keyOwnersIds.size()); }

  /// Returns whether participantId is among the key owners.
  bool isKeyOwner() const { return isIdKeyOwner(participantId); }

  /// Returns whether id is among the key owners.
  bool isIdKeyOwner(int id) const;

  /// Returns whether this participant is the initiator.
  bool isInitiator() const { return initiatorId == participantId; }

  /// Returns whether this participant is the aggregator.
  bool isAggregator() const { return aggregatorId == participantId; }

  /// Equal key-owner lists (same order) and equal ids.
  bool operator==(const MultiPartyConfig& other) const;
  bool operator!=(const MultiPartyConfig& other) const { return !(*this == other); }

  /// Writes participantId, keyOwnersIds, aggregatorId, initiatorId; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads the binary form (at most 100000 key owners); returns the bytes read.
  /// @throws std::runtime_error on a corrupt stream; the object is then unchanged.
  std::streamoff load(std::istream& stream) override;

  /// Writes the JSON form under the key prefix.
  /// @throws assert_error when jw is not initialised.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the JSON form under the key prefix, replacing every member.
  /// @throws assert_error when jw is not initialised; std::runtime_error for a missing key
  ///         (nothing is replaced then).
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Prints the ids and roles, one per line.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
};

} // namespace orvane
