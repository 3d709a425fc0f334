#include "PsiTestUtils.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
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
    // Six answers over tables of 54, 78 and 96 bins.
    ASSERT_EQ(seen.size(), 2u * (54 + 78 + 96));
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

// ---- Messages bound to their parties and run ----

// PsiRunParts holds one run of three parties up to the aggregator: every party's table and mapping
// as the aggregator holds them, and the contexts.
struct PsiRunParts
{
  std::vector<PartyInput> parties;
  AggregatorContexts agg;
  std::vector<PartyMachine> machines;
  std::vector<PsiMessage> tables;
  std::vector<PsiMessage> mappings;
};

PsiRunParts psiRunParts(const AggregatorContexts& agg, const std::vector<uint64_t>& secret)
{
  PsiRunParts r{threeParties(41, 16), agg, {}, {}, {}};
  for (const PartyInput& p : r.parties) {
    r.machines.push_back(partyMachine(r.agg, p, secret, 16));
    PsiMessage t(*r.machines.back().psi);
    r.machines.back().manager->insertToHash(t);
    r.tables.push_back(cross(t, *r.agg.psi));
    r.mappings.push_back(cross(r.machines.back().manager->getUidsMappingMessage(), *r.agg.psi));
  }
  return r;
}

// psiAnswers returns, at the aggregator, the answers of party j over the table (for party s).
PsiMessage psiAnswers(const PsiRunParts& r, std::size_t j, const PsiMessage& table, uint8_t s)
{
  PsiMessage answer(*r.machines[j].psi);
  r.machines[j].manager->generateIndicatorVector(s, answer, cross(table, *r.machines[j].psi));
  return cross(answer, *r.agg.psi);
}

// psiRearranged returns, at party s, the answers rearranged by the aggregator with the mapping.
PsiMessage psiRearranged(const PsiRunParts& r, const PsiMessage& answers, const PsiMessage& mapping, std::size_t s)
{
  PsiMessage res(*r.agg.fl);
  AggregatorPsiManager(*r.agg.psi, *r.agg.fl).rearrangeIndicatorVector(res, answers, mapping);
  return cross(res, *r.machines[s].fl);
}

TEST(PsiMessageBindingTest, MisdirectedMessagesAreMatchedOrRefusedNamingBothParties)
{
  // Before, the tensors named nothing: answers given in the other order gave random bits, and a
  // table or mapping of another party or run gave a wrong intersection without any error. Every
  // row is party 1's intersection with parties 2 and 3.
  // The earlier run: the same aggregator contexts and parties, another clients' secret.
  const AggregatorContexts agg = mockupContexts(16, 10, 16, 8);
  const PsiRunParts run = psiRunParts(agg, kFlowSecret);
  const PsiRunParts earlier = psiRunParts(agg, {7, 8});
  const std::vector<double> truth = expectedIndicators(run.parties)[0];
  const auto finalOf = [&](const std::vector<uint8_t>& ids, const std::vector<PsiMessage>& answers) {
    CTileTensor fin(*run.machines[0].fl);
    run.machines[0].manager->multiplyIndicatorVectors(fin, ids, answers);
    return decryptFlat(cross(fin, *run.agg.fl));
  };
  const auto rearrangedFrom = [&](std::size_t j, const PsiRunParts& r) {
    return psiRearranged(r, psiAnswers(r, j, r.tables[0], 1), r.mappings[0], 0);
  };
  const PsiMessage from2 = rearrangedFrom(1, run);
  const PsiMessage from3 = rearrangedFrom(2, run);
  const std::vector<uint64_t>& uids1 = run.parties[0].uids;
  struct Row
  {
    const char* name;
    std::function<std::vector<double>()> call;
    std::string refusal; // empty: the call gives the true intersection
  };
  const std::string gen = "RtsPsiManager.generate_indicator_vector: ";
  const std::string mul = "RtsPsiManager.multiply_indicator_vectors: ";
  const std::vector<Row> rows = {
      {"answers in the other order",
       [&] {
         return finalOf({2, 3}, {from3, from2});
       },
       ""},
      {"answers in the order of the ids",
       [&] {
         return finalOf({3, 2}, {from3, from2});
       },
       ""},
      {"table under another party's id",
       [&] {
         psiAnswers(run, 1, run.tables[2], 1);
         return std::vector<double>();
       },
       gen + "the message is the hash table of party 3, not the hash table of party 1"},
      {"answers in place of a table",
       [&] {
         psiAnswers(run, 1, psiAnswers(run, 2, run.tables[0], 1), 1);
         return std::vector<double>();
       },
       gen + "the message is the answers of party 3 over the table of party 1, not the hash table of party 1"},
      {"mapping of another party",
       [&] {
         psiRearranged(run, psiAnswers(run, 1, run.tables[0], 1), run.mappings[2], 0);
         return std::vector<double>();
       },
       "AggregatorPsiManager.rearrange_indicator_vector: the answers of party 2 over the table of party 1 do not go "
       "with the UID mapping of party 3: it is the mapping of another party than the table's (party 1)"},
      {"mapping of an earlier run",
       [&] {
         psiRearranged(run, psiAnswers(run, 1, run.tables[0], 1), earlier.mappings[0], 0);
         return std::vector<double>();
       },
       "AggregatorPsiManager.rearrange_indicator_vector: the answers of party 2 over the table of party 1 and the UID "
       "mapping of party 1 belong to different runs"},
      {"table of an earlier run",
       [&] {
         psiAnswers(run, 1, earlier.tables[0], 1);
         return std::vector<double>();
       },
       gen + "the hash table of party 1 belongs to another run: it was made with another clients' secret than this "
             "party's"},
      {"answers of an earlier run",
       [&] {
         return finalOf({2, 3}, {rearrangedFrom(1, earlier), from3});
       },
       mul + "the rearranged answers of party 2 for party 1 belong to another run: they were made with another "
             "clients' secret than this party's"},
      {"answers for another party",
       [&] {
         return finalOf({2, 3}, {psiRearranged(run, psiAnswers(run, 1, run.tables[2], 3), run.mappings[2], 0), from3});
       },
       mul + "the message is the rearranged answers of party 2 for party 3, not the rearranged answers of party 2 for "
             "party 1"},
      {"answers of one party twice",
       [&] {
         return finalOf({2, 3}, {from2, from2});
       },
       mul + "the rearranged answers of party 2 for party 1 are given twice"},
      {"answers of a party not among the ids",
       [&] {
         return finalOf({2, 4}, {from2, from3});
       },
       mul + "the rearranged answers of party 3 for party 1 come from none of the site ids (2, 4)"},
      {"duplicated UID",
       [&] {
         std::vector<uint64_t> uids = uids1;
         uids.push_back(uids1[4]);
         partyMachine(run.agg, {1, uids, DoubleTensor({static_cast<int>(uids.size()), 3})}, kFlowSecret, 16);
         return std::vector<double>();
       },
       "RtsPsiManager: UID " + std::to_string(uids1[4]) + " is given twice; every sample needs a UID of its own"},
      {"UID wider than uid_bits",
       [&] {
         std::vector<uint64_t> uids = uids1;
         uids[2] = uint64_t(1) << 16;
         partyMachine(run.agg, {1, uids, run.parties[0].data}, kFlowSecret, 16);
         return std::vector<double>();
       },
       "RtsPsiManager: UID 65536 does not fit into uid_bits (16) bits; raise uid_bits"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.refusal.empty()) {
      EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { r.call(); }), r.refusal);
      continue;
    }
    const std::vector<double> got = r.call();
    ASSERT_EQ(got.size(), truth.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], truth[i], 1e-9) << "sample " << i;
  }
  // The parties go on to the true intersection with the right messages.
  const std::vector<double> got = finalOf({2, 3}, {from2, from3});
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], truth[i], 1e-9) << "sample " << i;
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
