#include "PsiTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orvane::psi_test {
namespace {

const std::vector<uint64_t> kFlowSecret = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};

struct FlowCase
{
  const char* name;
  int uidBits;
  unsigned seed;
};

class PsiFlowTest : public ::testing::TestWithParam<FlowCase>
{};

TEST_P(PsiFlowTest, MockupMatchesPlainIntersectionAndRowSelection)
{
  const FlowCase& c = GetParam();
  const std::vector<PartyInput> parties = threeParties(c.seed, c.uidBits);
  // The FL context is deep enough for the compaction of 48 samples.
  const AggregatorContexts agg = mockupContexts(16, 10, 16, 60);
  std::vector<PartyMachine> machines;
  for (const PartyInput& p : parties)
    machines.push_back(partyMachine(agg, p, kFlowSecret, static_cast<uint8_t>(c.uidBits)));
  const FlowResult res = runFlow(agg, parties, machines, true);
  const auto expected = expectedIndicators(parties);
  for (std::size_t s = 0; s < parties.size(); ++s) {
    SCOPED_TRACE("party " + std::to_string(parties[s].id));
    EXPECT_TRUE(machines[s].manager->getUninsertedUids().empty());
    const std::vector<double> got = decryptFlat(res.finals[s]);
    ASSERT_EQ(got.size(), expected[s].size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected[s][i], 1e-9) << "sample " << i;
    const std::vector<double> compacted = decryptFlat(res.compacted[s]);
    const std::vector<double> rows = expectedCompaction(parties[s], expected[s]);
    ASSERT_EQ(compacted.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_NEAR(compacted[i], rows[i], 1e-9) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, PsiFlowTest, ::testing::Values(FlowCase{"bits16", 16, 11}, FlowCase{"bits32", 32, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Random sets: the intersection is complete and every party lists it alike ----

struct RandomSetsCase
{
  const char* name;
  int n;        // UIDs of each party
  double all;   // fraction of a party's UIDs that every party holds
  double pairs; // fraction it shares with one other party (half with each)
  unsigned seed;
  bool compact; // also run compaction (its cost grows with n^2, its depth with n)
};

// RandomSets holds three parties of n distinct UIDs each, their samples in shuffled orders, and
// per UID its index in a common list; a sample's only feature is that index plus 1, so the rows of
// a compacted set name their UIDs.
struct RandomSets
{
  std::vector<PartyInput> parties;
  std::map<uint64_t, int> indexOf;
  std::vector<uint64_t> uidOf;
};

RandomSets randomSets(const RandomSetsCase& c, int uidBits)
{
  std::mt19937_64 rng(c.seed);
  std::set<uint64_t> taken;
  const int numAll = static_cast<int>(std::lround(c.all * c.n));
  const int numPair = static_cast<int>(std::lround(c.pairs * c.n / 2));
  const int numOwn = c.n - numAll - 2 * numPair;
  const std::vector<uint64_t> all = freshUids(rng, numAll, uidBits, taken);
  // pair[k] is shared by parties k and k + 1 (mod 3).
  std::vector<std::vector<uint64_t>> pair, own;
  for (int k = 0; k < 3; ++k) {
    pair.push_back(freshUids(rng, numPair, uidBits, taken));
    own.push_back(freshUids(rng, numOwn, uidBits, taken));
  }
  RandomSets res;
  for (int p = 0; p < 3; ++p) {
    std::vector<uint64_t> uids = all;
    uids.insert(uids.end(), pair[p].begin(), pair[p].end());
    uids.insert(uids.end(), pair[(p + 2) % 3].begin(), pair[(p + 2) % 3].end());
    uids.insert(uids.end(), own[p].begin(), own[p].end());
    std::shuffle(uids.begin(), uids.end(), rng);
    res.parties.push_back({static_cast<uint8_t>(p + 1), uids, DoubleTensor({c.n, 1})});
  }
  for (uint64_t u : taken) {
    res.indexOf[u] = static_cast<int>(res.uidOf.size());
    res.uidOf.push_back(u);
  }
  for (PartyInput& p : res.parties)
    for (int i = 0; i < c.n; ++i)
      p.data.at(i, 0) = res.indexOf[p.uids[i]] + 1;
  return res;
}

class PsiRandomSetsTest : public ::testing::TestWithParam<RandomSetsCase>
{};

TEST_P(PsiRandomSetsTest, EveryPartyMarksTheWholeIntersectionAndListsItInOneOrder)
{
  const RandomSetsCase& c = GetParam();
  const int uidBits = 24;
  const RandomSets sets = randomSets(c, uidBits);
  // One tile per bit column (PSI) and per indicator vector (FL). Depths: the answers take 3 +
  // log2(24) levels; the final indicators 1 + 1, the reordering 1, compaction n + 1.
  const int psiSlots = std::max(16, static_cast<int>(std::bit_ceil(2u * c.n)));
  const int flSlots = std::max(16, static_cast<int>(std::bit_ceil(static_cast<unsigned>(c.n))));
  const AggregatorContexts agg = mockupContexts(psiSlots, 9, flSlots, c.compact ? c.n + 5 : 4);
  std::vector<PartyMachine> machines;
  for (const PartyInput& p : sets.parties)
    machines.push_back(partyMachine(agg, p, kFlowSecret, uidBits));
  const FlowResult res = runFlow(agg, sets.parties, machines, c.compact);

  // The true intersection in ascending UID order.
  std::vector<uint64_t> intersection;
  for (uint64_t u : sets.parties[0].uids) {
    const auto holds = [&](const PartyInput& p) { return std::find(p.uids.begin(), p.uids.end(), u) != p.uids.end(); };
    if (holds(sets.parties[1]) && holds(sets.parties[2]))
      intersection.push_back(u);
  }
  std::sort(intersection.begin(), intersection.end());
  ASSERT_EQ(intersection.size(), static_cast<std::size_t>(std::lround(c.all * c.n)));

  for (std::size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE("party " + std::to_string(s + 1));
    const PartyInput& party = sets.parties[s];
    EXPECT_TRUE(machines[s].manager->getUninsertedUids().empty());
    // The final indicators mark exactly the true intersection.
    const std::vector<double> got = decryptFlat(res.finals[s]);
    ASSERT_EQ(got.size(), party.uids.size());
    std::vector<uint64_t> marked;
    int wrong = 0;
    for (int i = 0; i < c.n; ++i) {
      const bool in = std::binary_search(intersection.begin(), intersection.end(), party.uids[i]);
      wrong += std::fabs(got[i] - (in ? 1.0 : 0.0)) > 1e-9;
      if (got[i] > 0.5)
        marked.push_back(party.uids[i]);
    }
    EXPECT_EQ(wrong, 0);
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(marked, intersection);
    if (!c.compact)
      continue;
    // The compacted set: the intersection's UIDs in ascending order, then rows of zeros.
    const std::vector<double> rows = decryptFlat(res.compacted[s]);
    ASSERT_EQ(rows.size(), party.uids.size());
    std::vector<uint64_t> listed;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const long v = std::lround(rows[r]);
      ASSERT_NEAR(rows[r], static_cast<double>(v), 1e-6) << "row " << r;
      if (r < intersection.size())
        listed.push_back(v >= 1 && v <= static_cast<long>(sets.uidOf.size()) ? sets.uidOf[v - 1] : 0);
      else
        EXPECT_EQ(v, 0) << "row " << r;
    }
    EXPECT_EQ(listed, intersection);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PsiRandomSetsTest,
                         ::testing::Values(RandomSetsCase{"n40_none_seed1", 40, 0.0, 0.0, 1, true},
                                           RandomSetsCase{"n40_some_seed2", 40, 0.3, 0.4, 2, true},
                                           RandomSetsCase{"n40_all_seed3", 40, 1.0, 0.0, 3, true},
                                           RandomSetsCase{"n100_none_seed4", 100, 0.0, 0.0, 4, false},
                                           RandomSetsCase{"n100_pairsOnly_seed5", 100, 0.0, 1.0, 5, false},
                                           RandomSetsCase{"n100_some_seed6", 100, 0.1, 0.3, 6, false},
                                           RandomSetsCase{"n100_half_seed7", 100, 0.5, 0.2, 7, false},
                                           RandomSetsCase{"n100_most_seed8", 100, 0.9, 0.1, 8, false},
                                           RandomSetsCase{"n100_all_seed9", 100, 1.0, 0.0, 9, false},
                                           RandomSetsCase{"n100_some_seed10", 100, 0.3, 0.3, 10, false},
                                           RandomSetsCase{"n100_some_seed11", 100, 0.3, 0.3, 11, false},
                                           RandomSetsCase{"n1000_none_seed12", 1000, 0.0, 0.0, 12, false},
                                           RandomSetsCase{"n1000_some_seed13", 1000, 0.4, 0.2, 13, false},
                                           RandomSetsCase{"n1000_all_seed14", 1000, 1.0, 0.0, 14, false},
                                           RandomSetsCase{"n10000_some_seed15", 10000, 0.5, 0.2, 15, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What the aggregator sees ----

TEST(PsiAggregatorViewTest, EveryValueTheAggregatorDecryptsIsABit)
{
  // Tables of 2n bins keep n bins empty. An empty bin of a table used to match every layer of the
  // answering party whose bin was empty too, so the aggregator decrypted counts (4, 9, ...) there.
  for (unsigned seed : {31u, 32u, 33u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<PartyInput> parties = threeParties(seed, 16);
    const AggregatorContexts agg = mockupContexts(16, 10, 16, 8);
    std::vector<PartyMachine> machines;
    for (const PartyInput& p : parties)
      machines.push_back(partyMachine(agg, p, kFlowSecret, 16));
    std::vector<double> seen;
    const FlowResult res = runFlow(agg, parties, machines, false, &seen);
    // Six answers over tables of 56, 78 and 96 bins.
    ASSERT_EQ(seen.size(), 2u * (56 + 78 + 96));
    int nonBits = 0;
    for (double v : seen)
      nonBits += std::fabs(v) > 1e-9 && std::fabs(v - 1.0) > 1e-9;
    EXPECT_EQ(nonBits, 0);
    const auto expected = expectedIndicators(parties);
    for (std::size_t s = 0; s < parties.size(); ++s) {
      const std::vector<double> got = decryptFlat(res.finals[s]);
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], expected[s][i], 1e-9) << "party " << s + 1 << " sample " << i;
    }
  }
}

TEST(PsiFlowSealTest, IndicatorsWithinToleranceOnASmallInsecureRing)
{
  // 16-bit UIDs: the answers take 3 + 4 levels of the PSI context; the final indicators 1 + 1 (two
  // other parties) of the FL context.
  const std::vector<PartyInput> parties = threeParties(13, 16);
  const AggregatorContexts agg = sealContexts(32, 7, 64, 3);
  std::vector<PartyMachine> machines;
  for (const PartyInput& p : parties)
    machines.push_back(partyMachine(agg, p, kFlowSecret, 16));
  ASSERT_FALSE(machines[0].psi->hasSecretKey());
  const FlowResult res = runFlow(agg, parties, machines, false);
  const auto expected = expectedIndicators(parties);
  for (std::size_t s = 0; s < parties.size(); ++s) {
    SCOPED_TRACE("party " + std::to_string(parties[s].id));
    const std::vector<double> got = decryptFlat(res.finals[s]);
    ASSERT_EQ(got.size(), expected[s].size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected[s][i], 1e-3) << "sample " << i;
  }
}

} // namespace
} // namespace orvane::psi_test
