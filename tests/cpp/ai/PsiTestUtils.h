#pragma once

#include "ai/psi_federated_learning/AggregatorPsiManager.h"
#include "ai/psi_federated_learning/PsiMessage.h"
#include "ai/psi_federated_learning/RtsPsiManager.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::psi_test {

/// One client party's input.
struct PartyInput
{
  uint8_t id;
  std::vector<uint64_t> uids;
  DoubleTensor data;
};

/// Returns n distinct random UIDs in [1, 2^uidBits), none of them in taken (which receives them).
inline std::vector<uint64_t> freshUids(std::mt19937_64& rng, int n, int uidBits, std::set<uint64_t>& taken)
{
  const uint64_t top = uidBits == 64 ? ~uint64_t(0) : (uint64_t(1) << uidBits) - 1;
  std::uniform_int_distribution<uint64_t> dist(1, top);
  std::vector<uint64_t> res;
  while (static_cast<int>(res.size()) < n) {
    const uint64_t u = dist(rng);
    if (taken.insert(u).second)
      res.push_back(u);
  }
  return res;
}

/// Returns a samples-by-features matrix of small random values.
inline DoubleTensor randomData(std::mt19937_64& rng, int n, int features)
{
  std::uniform_int_distribution<int> dist(-40, 40);
  std::vector<double> vals(static_cast<std::size_t>(n) * features);
  for (double& v : vals)
    v = dist(rng) / 8.0;
  DoubleTensor t({n, features});
  t.init(vals, false);
  return t;
}

/// Returns parties 1, 2 and 3 with planned overlaps: 8 UIDs all hold, 5 only 1 and 2, 4 only 1
/// and 3, 6 only 2 and 3, and 10, 20, 30 of their own. Sizes 27, 39, 48, in a shuffled order.
inline std::vector<PartyInput> threeParties(unsigned seed, int uidBits, int features = 3)
{
  std::mt19937_64 rng(seed);
  std::set<uint64_t> taken;
  const auto all = freshUids(rng, 8, uidBits, taken);
  const auto p12 = freshUids(rng, 5, uidBits, taken);
  const auto p13 = freshUids(rng, 4, uidBits, taken);
  const auto p23 = freshUids(rng, 6, uidBits, taken);
  std::vector<std::vector<uint64_t>> lists(3);
  for (int p = 0; p < 3; ++p)
    lists[p] = all;
  const auto append = [](std::vector<uint64_t>& to, const std::vector<uint64_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  append(lists[0], p12);
  append(lists[1], p12);
  append(lists[0], p13);
  append(lists[2], p13);
  append(lists[1], p23);
  append(lists[2], p23);
  for (int p = 0; p < 3; ++p)
    append(lists[p], freshUids(rng, 10 * (p + 1), uidBits, taken));
  std::vector<PartyInput> res;
  for (int p = 0; p < 3; ++p) {
    std::shuffle(lists[p].begin(), lists[p].end(), rng);
    const int n = static_cast<int>(lists[p].size());
    res.push_back({static_cast<uint8_t>(p + 1), lists[p], randomData(rng, n, features)});
  }
  return res;
}

/// Returns the saved bytes of a saveable object.
template <class T>
std::string bytesOf(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

/// Returns the tensor that the bytes of t load into on the context he.
inline CTileTensor cross(const CTileTensor& t, const HeContext& he)
{
  std::istringstream in(bytesOf(t));
  CTileTensor res(he);
  res.load(in);
  return res;
}

/// Returns the message that the bytes of m load into on the context he: what crosses between the
/// machines.
inline PsiMessage cross(const PsiMessage& m, const HeContext& he)
{
  std::istringstream in(bytesOf(m));
  PsiMessage res(he);
  res.load(in);
  return res;
}

/// Returns a context loaded from saved bytes (public material only).
inline std::shared_ptr<HeContext> loadContext(const std::string& name, const std::string& bytes)
{
  std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(name);
  std::istringstream in(bytes);
  he->load(in);
  return he;
}

/// The aggregator's contexts: the PSI context and the FL context, with their secret keys.
struct AggregatorContexts
{
  std::string name;
  std::shared_ptr<HeContext> psi;
  std::shared_ptr<HeContext> fl;
};

inline AggregatorContexts mockupContexts(int psiSlots = 16, int psiDepth = 10, int flSlots = 16, int flDepth = 8)
{
  return {"Mockup_Mockup",
          HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(psiSlots, psiDepth, 40, 10)),
          HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(flSlots, flDepth, 40, 10))};
}

inline AggregatorContexts sealContexts(int psiSlots, int psiDepth, int flSlots, int flDepth)
{
  return {"SEAL_CKKS", HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(psiSlots, psiDepth, 40, 10)),
          HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(flSlots, flDepth, 40, 10))};
}

/// One party's machine: its own copies of the aggregator's contexts (without secret keys) and its
/// manager.
struct PartyMachine
{
  std::shared_ptr<HeContext> psi;
  std::shared_ptr<HeContext> fl;
  std::unique_ptr<RtsPsiManager> manager;
};

inline PartyMachine partyMachine(const AggregatorContexts& agg, const PartyInput& in,
                                 const std::vector<uint64_t>& secret, uint8_t uidBits,
                                 int tableSizeFactor = RtsPsiManager::DEFAULT_TABLE_SIZE_FACTOR)
{
  PartyMachine m;
  m.psi = loadContext(agg.name, bytesOf(*agg.psi));
  m.fl = loadContext(agg.name, bytesOf(*agg.fl));
  m.manager = std::make_unique<RtsPsiManager>(*m.psi, *m.fl, in.id, in.uids, in.data, secret, uidBits, tableSizeFactor);
  return m;
}

/// Returns, per party, the expected final indicators (plain set intersection): sample i is 1
/// exactly when every other party holds its UID.
inline std::vector<std::vector<double>> expectedIndicators(const std::vector<PartyInput>& parties)
{
  std::vector<std::vector<double>> res;
  for (std::size_t s = 0; s < parties.size(); ++s) {
    std::vector<double> exp;
    for (uint64_t uid : parties[s].uids) {
      bool all = true;
      for (std::size_t p = 0; p < parties.size(); ++p) {
        const auto& other = parties[p].uids;
        if (p != s && std::find(other.begin(), other.end(), uid) == other.end())
          all = false;
      }
      exp.push_back(all ? 1.0 : 0.0);
    }
    res.push_back(exp);
  }
  return res;
}

/// Returns the rows of data whose indicator is 1, in ascending UID order, padded with zero rows:
/// what compaction encrypts.
inline std::vector<double> expectedCompaction(const PartyInput& party, const std::vector<double>& indicator)
{
  const int n = party.data.getDimSize(0);
  const int f = party.data.getDimSize(1);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return party.uids[a] < party.uids[b]; });
  DoubleTensor res({n, f});
  int r = 0;
  for (int i : order) {
    if (indicator[i] < 0.5)
      continue;
    for (int c = 0; c < f; ++c)
      res.at(r, c) = party.data.at(i, c);
    ++r;
  }
  return res.getFlattened(true);
}

/// The result of a whole run: per party, the final indicator vector and the compacted data, both
/// loaded onto the aggregator's FL context (which holds the key to read them in a test).
struct FlowResult
{
  std::vector<CTileTensor> finals;
  std::vector<CTileTensor> compacted;
};

/// Runs the whole protocol in one process; every message crosses as saved bytes. With
/// aggregatorView, every value the aggregator decrypts (every bin of every answer) is appended to
/// it.
inline FlowResult runFlow(const AggregatorContexts& agg, const std::vector<PartyInput>& parties,
                          std::vector<PartyMachine>& machines, bool compact,
                          std::vector<double>* aggregatorView = nullptr)
{
  const AggregatorPsiManager aggregator(*agg.psi, *agg.fl);
  const std::size_t k = parties.size();
  // Step 1: tables, through the aggregator to every other party; mappings to the aggregator.
  std::vector<PsiMessage> tables;
  std::vector<PsiMessage> mappings;
  for (std::size_t s = 0; s < k; ++s) {
    PsiMessage t(*machines[s].psi);
    machines[s].manager->insertToHash(t);
    tables.push_back(cross(t, *agg.psi));
    mappings.push_back(cross(machines[s].manager->getUidsMappingMessage(), *agg.psi));
  }
  FlowResult res;
  for (std::size_t s = 0; s < k; ++s) {
    std::vector<uint8_t> ids;
    std::vector<PsiMessage> rearranged;
    for (std::size_t j = 0; j < k; ++j) {
      if (j == s)
        continue;
      // Step 2: party j answers over s's table; step 3: the aggregator reorders the answers.
      PsiMessage answer(*machines[j].psi);
      machines[j].manager->generateIndicatorVector(parties[s].id, answer, cross(tables[s], *machines[j].psi));
      const PsiMessage atAggregator = cross(answer, *agg.psi);
      if (aggregatorView != nullptr) {
        const std::vector<double> seen =
            TTEncoder(*agg.psi).decryptDecodeDouble(atAggregator.getTensor()).getFlattened(true);
        aggregatorView->insert(aggregatorView->end(), seen.begin(), seen.end());
      }
      PsiMessage r(*agg.fl);
      aggregator.rearrangeIndicatorVector(r, atAggregator, mappings[s]);
      ids.push_back(parties[j].id);
      rearranged.push_back(cross(r, *machines[s].fl));
    }
    // Steps 4 and 5 on party s.
    CTileTensor fin(*machines[s].fl);
    machines[s].manager->multiplyIndicatorVectors(fin, ids, rearranged);
    res.finals.push_back(cross(fin, *agg.fl));
    if (compact) {
      CTileTensor c(*machines[s].fl);
      machines[s].manager->compaction(c, fin);
      res.compacted.push_back(cross(c, *agg.fl));
    }
  }
  return res;
}

/// Returns the decrypted values of t, flattened in storage order.
inline std::vector<double> decryptFlat(const CTileTensor& t)
{
  return TTEncoder(t.getHeContext()).decryptDecodeDouble(t).getFlattened(true);
}

} // namespace orvane::psi_test
