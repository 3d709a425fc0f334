#pragma once

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "math/multiparty/Protocol.h"
#include "math/multiparty/ProtocolMessage.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {

/// MultiPartySetup names the participants of one multi-party setup.
struct MultiPartySetup
{
  const char* name;
  std::vector<int> keyOwners;
  int initiator;
  int aggregator;
  /// Every participant, key owners first.
  std::vector<int> participants;
};

/// The two setups of the tests: (a) two key owners, the second also the aggregator; (b) three key
/// owners and an aggregator that is not one of them.
inline const std::vector<MultiPartySetup>& multiPartySetups()
{
  static const std::vector<MultiPartySetup> all = {
      {"twoOwners", {1, 2}, 1, 2, {1, 2}},
      {"threeOwnersOutsideAggregator", {1, 2, 3}, 1, 4, {1, 2, 3, 4}},
  };
  return all;
}

/// Returns the mockup context of one participant (4 slots unless asked otherwise).
inline std::shared_ptr<HeContext> makeParticipantContext(const std::vector<int>& owners, int initiator, int aggregator,
                                                         int participant, int slots = 4)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 3, 20, 10);
  MultiPartyConfig config;
  config.participantId = participant;
  config.keyOwnersIds = owners;
  config.initiatorId = initiator;
  config.aggregatorId = aggregator;
  req.setMultiPartyConfig(config);
  return HeContext::create("Mockup_Mockup", req);
}

/// Returns the contexts of every participant of a setup, in its order.
inline std::vector<std::shared_ptr<HeContext>> makeSetupContexts(const MultiPartySetup& setup, int slots = 4)
{
  std::vector<std::shared_ptr<HeContext>> res;
  for (int p : setup.participants)
    res.push_back(makeParticipantContext(setup.keyOwners, setup.initiator, setup.aggregator, p, slots));
  return res;
}

/// Returns the saved bytes of a message.
inline std::string messageBytes(const ProtocolMessage& message)
{
  std::ostringstream out(std::ios::binary);
  message.save(out);
  return std::move(out).str();
}

/// Returns a new message on the context loaded from bytes.
inline ProtocolMessage messageFromBytes(const HeContext& he, const std::string& bytes)
{
  ProtocolMessage res(he);
  std::istringstream in(bytes, std::ios::binary);
  res.load(in);
  return res;
}

/// MessageRouter runs one protocol per participant the way separate processes would: after every
/// participant ran a round, each output travels as its saved bytes, loaded into a fresh message on
/// the context of every other participant that holds its destination role, into that
/// participant's inputs for the round it names. It never delivers a message to its source.
class MessageRouter
{
public:
  /// protocols[i] runs for participant ids[i].
  MessageRouter(std::vector<Protocol*> protocols, std::vector<int> ids)
      : protocols(std::move(protocols)), ids(std::move(ids))
  {}

  /// Runs the current round on every participant; returns each call's result.
  std::vector<bool> runRound()
  {
    std::vector<bool> results;
    std::vector<std::pair<std::size_t, std::vector<ProtocolMessage>>> sent;
    for (std::size_t p = 0; p < protocols.size(); ++p) {
      const int round = protocols[p]->getCurrentRound();
      std::vector<ProtocolMessage> out;
      results.push_back(protocols[p]->executeNextRound(out, inbox[{p, round}]));
      inbox.erase({p, round});
      sent.emplace_back(p, std::move(out));
    }
    for (auto& [source, messages] : sent)
      for (const ProtocolMessage& m : messages)
        deliver(source, m);
    return results;
  }

  /// Runs every remaining round; returns whether every call returned true.
  bool runAll()
  {
    bool ok = true;
    while (protocols.front()->needsAnotherRound())
      for (bool r : runRound())
        ok = ok && r;
    return ok;
  }

  /// Returns the messages waiting for participant p in a round.
  std::vector<ProtocolMessage>& inputsOf(std::size_t p, int round) { return inbox[{p, round}]; }

  /// Returns how many messages were delivered so far.
  int numDelivered() const { return delivered; }

private:
  std::vector<Protocol*> protocols;
  std::vector<int> ids;
  std::map<std::pair<std::size_t, int>, std::vector<ProtocolMessage>> inbox;
  int delivered = 0;

  void deliver(std::size_t source, const ProtocolMessage& m)
  {
    const std::string bytes = messageBytes(m);
    for (std::size_t q = 0; q < protocols.size(); ++q) {
      if (q == source || ids[q] == m.getSourceParticipantId() || !protocols[q]->isRole(m.getDestinationRole()))
        continue;
      inbox[{q, m.getToBeReceivedOnRound()}].push_back(messageFromBytes(protocols[q]->getHeContext(), bytes));
      ++delivered;
    }
  }
};

} // namespace orvane::test
