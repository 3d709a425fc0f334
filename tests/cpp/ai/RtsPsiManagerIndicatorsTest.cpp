/*
 * Exercises the answering half of the private set intersection on small parties: one party's
 * masked hash table crosses into another party's PSI context, that party answers with an encrypted
 * indicator vector, and the rearranged answers from the other parties are multiplied into one
 * final vector on the FL context. The refusal tests break one argument at a time and check the
 * exact message and that the output stays empty. The remaining tests run single steps or the whole
 * flow, then compare decrypted values with plaintext expectations and chain indexes with the
 * promised level counts. Every machine here is built from one shared secret, since pads and
 * permutations agree only between holders of the same one.
 */
#include "PsiTestUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orvane::psi_test {
namespace {

// Two words, the count the constructor insists on. The run tag in each message header is derived
// from it too.
const std::vector<uint64_t> kIndicatorSecret = {0x5eed, 0xfeed};

// Keeps the order of parties, so ms[s] belongs to parties[s]; the tests index both with the same
// position, which is one less than the party's id.
std::vector<PartyMachine> machinesFor(const AggregatorContexts& agg, const std::vector<PartyInput>& parties,
                                      const std::vector<uint64_t>& secret, uint8_t uidBits)
{
  std::vector<PartyMachine> res;
  for (const PartyInput& p : parties)
    res.push_back(partyMachine(agg, p, secret, uidBits));
  return res;
}

// Builds a party with two feature columns drawn from its own generator. The same seed and number
// of UIDs give the same data again, so tests that compare data pass a different seed for each
// party.
PartyInput party(uint8_t id, const std::vector<uint64_t>& uids, unsigned seed = 1)
{
  std::mt19937_64 rng(seed);
  return {id, uids, randomData(rng, static_cast<int>(uids.size()), 2)};
}

// ---- Refusals ----

TEST(RtsPsiManagerIndicatorsTest, GenerateIndicatorVectorChecksTheTableBeforeAnyWork)
{
  const AggregatorContexts agg = mockupContexts();
  const std::vector<PartyInput> parties = {party(1, {5, 6, 7}), party(2, {6, 7, 8, 9})};
  std::vector<PartyMachine> m = machinesFor(agg, parties, kIndicatorSecret, 16);
  PsiMessage table(*m[0].psi);
  m[0].manager->insertToHash(table);
  // The header names its sender but no single receiver: one table serves every other party, and
  // each of them sends back an answer of its own.
  EXPECT_EQ(table.getKind(), PSI_HASH_TABLE);
  EXPECT_EQ(table.getSourceSiteId(), 1);
  EXPECT_EQ(table.getTargetSiteId(), PsiMessage::EVERY_OTHER_PARTY);
  EXPECT_EQ(table.getRunTag(), RtsPsiManager::runTagOf(kIndicatorSecret));
  // Moves the table into party 2's own context object. The uncrossed table is kept, because a
  // table still bound to party 1's object is one of the refused inputs below.
  const PsiMessage atParty2 = cross(table, *m[1].psi);
  // Wraps a tensor in a correct header (kind, source, target, run tag), so that only the check on
  // the tensor itself can refuse it.
  const auto tableOf = [&](CTileTensor t) {
    return PsiMessage(PSI_HASH_TABLE, 1, PsiMessage::EVERY_OTHER_PARTY, table.getRunTag(),
                      std::make_shared<CTileTensor>(std::move(t)));
  };
  // A table on the FL context: the same layout and values, under the other context.
  CTileTensor onFl(*m[1].fl);
  // The aggregator's PSI contexts can decrypt, so the values are read there and encrypted again
  // with the table's own shape. Only the context then differs from a valid table.
  TTEncoder(*m[1].fl).encodeEncrypt(onFl, table.getTensor().getShape(),
                                    TTEncoder(*agg.psi).decryptDecodeDouble(cross(table, *agg.psi).getTensor()));
  // A tensor that is not a table: bins not interleaved.
  CTileTensor flat(*m[1].psi);
  // Has the 6 by 16 size of the real table (3 UIDs at 2 bins each, 16 bits), so the missing
  // interleaving is what gives it away.
  TTEncoder(*m[1].psi).encodeEncrypt(flat, TTShape({16, 1}), DoubleTensor({6, 16}));
  // A party of another UID width.
  const PartyMachine wide = partyMachine(agg, party(3, {1, 2}), kIndicatorSecret, 20);
  // Each call receives its output message from the loop, which can then check that a refused call
  // left it alone.
  struct Row
  {
    const char* name;
    std::function<void(PsiMessage&)> call;
    std::string message;
  };
  const RtsPsiManager& p2 = *m[1].manager;
  const std::string who = "RtsPsiManager.generate_indicator_vector: ";
  // The first row also fixes an order of checks: it passes id 2 with a table whose source is party
  // 1, and the complaint must be about the party's own id, not about the source. The uncrossed
  // table shows that a context is matched by object: being a PSI context of the same setup is not
  // enough.
  const std::vector<Row> rows = {
      {"own id", [&](PsiMessage& out) { p2.generateIndicatorVector(2, out, atParty2); },
       who + "the source party must be another party, not this one (2)"},
      {"FL context", [&](PsiMessage& out) { p2.generateIndicatorVector(1, out, tableOf(onFl)); },
       who + "the hash table of party 1 belongs to another context than this manager's PSI context: load it "
             "into the HeContext object given to this manager as psi_he"},
      {"another party's context object", [&](PsiMessage& out) { p2.generateIndicatorVector(1, out, table); },
       who + "the hash table of party 1 belongs to another context than this manager's PSI context: load it "
             "into the HeContext object given to this manager as psi_he"},
      {"not a table", [&](PsiMessage& out) { p2.generateIndicatorVector(1, out, tableOf(flat)); },
       who + "the tensor is not a party's hash table"},
      {"empty message", [&](PsiMessage& out) { p2.generateIndicatorVector(1, out, PsiMessage(*m[1].psi)); },
       who + "the message is an empty message, not the hash table of party 1"},
      {"another source", [&](PsiMessage& out) { p2.generateIndicatorVector(3, out, atParty2); },
       who + "the message is the hash table of party 1, not the hash table of party 3"},
      {"a mapping", [&](PsiMessage& out) { p2.generateIndicatorVector(1, out, m[0].manager->getUidsMappingMessage()); },
       who + "the message is the UID mapping of party 1, not the hash table of party 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new message for each row, so an output filled by one call cannot be mistaken for the
    // result of the next.
    PsiMessage out(*m[1].psi);
    const std::string msg = test::errorOf<std::invalid_argument>([&] { r.call(out); });
    EXPECT_EQ(msg, r.message);
    // A refusal must leave nothing that a caller could send on by mistake.
    EXPECT_EQ(out.getKind(), PSI_EMPTY_MESSAGE);
  }
  // The table is crossed into the wide party's own context first; otherwise the context check
  // would refuse it before the widths, 16 against 20, are compared.
  PsiMessage out(*wide.psi);
  EXPECT_EQ(test::errorOf<std::invalid_argument>(
                [&] { wide.manager->generateIndicatorVector(1, out, cross(table, *wide.psi)); }),
            who + "the hash table of party 1 holds UIDs of 16 bits, this party's of 20: every party must use the "
                  "same uid_bits");
  EXPECT_EQ(out.getKind(), PSI_EMPTY_MESSAGE);
}

TEST(RtsPsiManagerIndicatorsTest, MultiplyIndicatorVectorsChecksItsArguments)
{
  const AggregatorContexts agg = mockupContexts();
  const PartyMachine m = partyMachine(agg, party(1, {5, 6, 7, 8}), kIndicatorSecret, 16);
  // Makes a message that passes as rearranged answers for party 1, with the right target and run
  // tag. The caller picks the source, the context and the length, which are the parts the rows
  // below get wrong.
  const auto answersFrom = [&](int party, const HeContext& he, int n) {
    auto t = std::make_shared<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(*t, AggregatorPsiManager::getRearrangedShape(he, n), DoubleTensor({n, 1}));
    return PsiMessage(PSI_REARRANGED_INDICATORS, party, 1, m.manager->getRunTag(), t);
  };
  const PsiMessage good2 = answersFrom(2, *m.fl, 4), good3 = answersFrom(3, *m.fl, 4), good4 = answersFrom(4, *m.fl, 4);
  const PsiMessage shorter3 = answersFrom(3, *m.fl, 3);
  const PsiMessage onPsi = answersFrom(2, *m.psi, 4);
  struct Row
  {
    const char* name;
    std::vector<uint8_t> ids;
    std::vector<PsiMessage> vectors;
    std::string message;
  };
  const std::string who = "RtsPsiManager.multiply_indicator_vectors: ";
  // Some rows are wrong in two ways and so fix the order of checks. With ids {2, 3, 2} the third
  // vector comes from party 4, and with {2, 1} the second comes from party 3, yet the expected
  // message is about the ids. The id list is therefore judged before each vector is matched to its
  // sender.
  const std::vector<Row> rows = {
      {"no vectors", {}, {}, who + "no indicator vectors given"},
      {"more ids", {2, 3}, {good2}, who + "2 site ids for 1 indicator vectors"},
      {"fewer ids", {2}, {good2, good3}, who + "1 site ids for 2 indicator vectors"},
      {"repeated id", {2, 3, 2}, {good2, good3, good4}, who + "site id 2 is given twice"},
      {"own id", {2, 1}, {good2, good3}, who + "the site ids include this party's own id (1)"},
      {"PSI context",
       {2},
       {onPsi},
       who + "the indicator vector belongs to another context than this manager's FL context: load it "
             "into the HeContext object given to this manager as fl_he"},
      {"another length",
       {2, 3},
       {good2, shorter3},
       "RtsPsiManager.multiply_indicator_vectors: the tensor is not an indicator vector over this party's 4 samples"},
      {"an empty message",
       {2},
       {PsiMessage(*m.fl)},
       who + "the message is an empty message, not rearranged answers for party 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CTileTensor out(*m.fl);
    EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { m.manager->multiplyIndicatorVectors(out, r.ids, r.vectors); }),
              r.message);
    // The output is still unpacked, so the arguments were refused before a product was written to
    // it.
    EXPECT_FALSE(out.getIsPacked());
  }
}

// The flag decides whether the length must equal this party's number of samples: the shape over 5
// samples passes with false and is refused with true, as the party holds 4.
TEST(RtsPsiManagerIndicatorsTest, ValidateIndicatorVectorShapeAcceptsOnlyInterleavedVectors)
{
  const AggregatorContexts agg = mockupContexts();
  const PartyMachine m = partyMachine(agg, party(1, {5, 6, 7, 8}), kIndicatorSecret, 16);
  const TTShape good = AggregatorPsiManager::getRearrangedShape(*m.fl, 4);
  EXPECT_NO_THROW(m.manager->validateIndicatorVectorShape(good, true));
  const TTShape longer = AggregatorPsiManager::getRearrangedShape(*m.fl, 5);
  EXPECT_NO_THROW(m.manager->validateIndicatorVectorShape(longer, false));
  // Describes the right 4 by 1 vector, but without interleaving its first dimension, so size alone
  // must not be enough to pass.
  TTShape flat({16, 1});
  flat.setOriginalSizes({4, 1});
  // Copies the valid shape and changes only the second dimension, giving two columns where an
  // indicator vector has one.
  TTShape wide = good;
  wide.getDim(1).setOriginalSize(2);
  for (const TTShape* bad : std::vector<const TTShape*>{&longer, &flat, &wide}) {
    // This check throws runtime_error, unlike the argument checks in the tests above, which throw
    // invalid_argument.
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { m.manager->validateIndicatorVectorShape(*bad, true); }),
              "RtsPsiManager.validate_indicator_vector_shape: shape is not valid");
  }
}

// ---- Results ----

TEST(RtsPsiManagerIndicatorsTest, IdenticalSetsGiveOnesAndKeepTheDataDisjointSetsGiveZeros)
{
  const AggregatorContexts agg = mockupContexts(16, 10, 16, 20);
  std::mt19937_64 rng(5);
  // Shared by both draws of UIDs, so that the second can avoid the first; the disjoint case
  // depends on the two sets having no UID in common.
  std::set<uint64_t> taken;
  const std::vector<uint64_t> uids = freshUids(rng, 9, 32, taken);
  for (bool identical : {true, false}) {
    SCOPED_TRACE(identical ? "identical" : "disjoint");
    const std::vector<uint64_t> other = identical ? uids : freshUids(rng, 9, 32, taken);
    // Different data seeds let the comparison below notice if one party were given the other's
    // rows.
    const std::vector<PartyInput> parties = {party(1, uids, 4), party(2, other, 5)};
    std::vector<PartyMachine> ms = machinesFor(agg, parties, kIndicatorSecret, 32);
    // The last argument asks for the compaction step as well, whose results are read from
    // res.compacted below.
    const FlowResult res = runFlow(agg, parties, ms, true);
    for (std::size_t s = 0; s < 2; ++s) {
      for (double v : decryptFlat(res.finals[s]))
        EXPECT_NEAR(v, identical ? 1.0 : 0.0, 1e-9);
      // Identical sets: the whole data, in ascending UID order.
      const std::vector<double> data =
          expectedCompaction(parties[s], std::vector<double>(parties[s].uids.size(), identical ? 1.0 : 0.0));
      const std::vector<double> got = decryptFlat(res.compacted[s]);
      // Stops the test on a mismatch, because the loop after it indexes both vectors by the length
      // of the first.
      ASSERT_EQ(got.size(), data.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], data[i], 1e-9);
    }
  }
}

TEST(RtsPsiManagerIndicatorsTest, ProductTreeDepthIsLogarithmicInTheOtherParties)
{
  // One to four other parties, all holding five of party 1's six UIDs.
  const AggregatorContexts agg = mockupContexts();
  std::mt19937_64 rng(8);
  std::set<uint64_t> taken;
  const std::vector<uint64_t> placeable = freshUids(rng, 6, 32, taken);
  // The first five UIDs are common to all the parties and the sixth stays with party 1. The
  // expected result for party 1 is therefore 1 at positions 0 to 4 and 0 at position 5.
  const std::vector<uint64_t> common(placeable.begin(), placeable.begin() + 5);
  for (int others : {1, 2, 3, 4}) {
    SCOPED_TRACE(std::to_string(others) + " other parties");
    std::vector<PartyInput> parties;
    for (int p = 0; p <= others; ++p) {
      std::vector<uint64_t> uids = common;
      // The sixth UID differs from party to party (1001, 1002 and so on for the others), which
      // keeps every set at six UIDs without adding a match.
      uids.push_back(p == 0 ? placeable[5] : 1000 + p);
      parties.push_back(party(static_cast<uint8_t>(p + 1), uids, p + 1));
    }
    std::vector<PartyMachine> ms = machinesFor(agg, parties, kIndicatorSecret, 32);
    const FlowResult res = runFlow(agg, parties, ms, false);
    const std::vector<double> got = decryptFlat(res.finals[0]);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], i < common.size() ? 1.0 : 0.0, 1e-9) << i;
    // One level is spent even for a single vector, and the tree adds ceil(log2(others)). For 1, 2,
    // 3 and 4 other parties this gives 1, 2, 3 and 3 levels; multiplying one after another would
    // need a fourth for the last case.
    const int levels = 1 + static_cast<int>(std::ceil(std::log2(others)));
    EXPECT_EQ(res.finals[0].getChainIndex(), agg.fl->getTopChainIndex() - levels);
  }
}

TEST(RtsPsiManagerIndicatorsTest, AnswersTakeThreePlusLog2WidthLevelsForEveryWidth)
{
  // The bits are compared in groups of eight; the groups' products join in a balanced tree.
  const AggregatorContexts agg = mockupContexts(16, 10);
  // The widths 7, 8 and 9 lie on both sides of a full group of eight bits. The largest, 64, takes
  // 3 + 6 = 9 levels, which fits the depth of 10 given to the contexts above.
  for (int width : {2, 7, 8, 9, 20, 64}) {
    SCOPED_TRACE("width " + std::to_string(width));
    std::mt19937_64 rng(width);
    std::set<uint64_t> taken;
    // Width 2 holds UIDs 1 to 3 only.
    std::vector<uint64_t> u1 = {1, 2}, u2 = {1, 3};
    if (width > 2) {
      // The bit count is capped at 63, so at width 64 the table has 64 bit columns while the UIDs
      // drawn stay below the top bit.
      const auto shared = freshUids(rng, 6, std::min(width, 63), taken);
      const auto own = freshUids(rng, 4, std::min(width, 63), taken);
      u1 = shared;
      // Party 2 gets three of party 1's six UIDs and four of its own, so the vectors hold both
      // ones and zeros and the two parties differ in length.
      u2.assign(shared.begin(), shared.begin() + 3);
      u2.insert(u2.end(), own.begin(), own.end());
    }
    const std::vector<PartyInput> parties = {party(1, u1), party(2, u2)};
    std::vector<PartyMachine> ms = machinesFor(agg, parties, kIndicatorSecret, static_cast<uint8_t>(width));
    // The table and answer are first made by hand, because the level count has to be read from the
    // raw answer. The full flow then runs on the same machines to check the values.
    PsiMessage table(*ms[0].psi), answer(*ms[1].psi);
    ms[0].manager->insertToHash(table);
    ms[1].manager->generateIndicatorVector(1, answer, cross(table, *ms[1].psi));
    const int log2Width = static_cast<int>(std::ceil(std::log2(width)));
    // The fraction is rounded up: width 9 needs 4 levels beyond the fixed 3, and width 20 needs 5.
    EXPECT_EQ(answer.getTensor().getChainIndex(), agg.psi->getTopChainIndex() - 3 - log2Width);
    const FlowResult res = runFlow(agg, parties, ms, false);
    const auto expected = expectedIndicators(parties);
    for (std::size_t s = 0; s < 2; ++s) {
      const std::vector<double> got = decryptFlat(res.finals[s]);
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], expected[s][i], 1e-9) << "party " << s + 1 << " sample " << i;
    }
  }
  // Width 1 leaves UID 1 only: no dummy can fill the empty bin of a table that holds it where UID 1
  // could sit too, so the table is refused rather than let the aggregator see counts.
  EXPECT_EQ(test::errorOf<std::invalid_argument>([&] {
              // One UID at the default factor gives 2 bins, one of them empty. The bin number in
              // the message depends on the placement, so only the start of the text is compared:
              // rfind from position 0 returns 0 exactly when the message begins with it.
              partyMachine(agg, party(1, {1}), kIndicatorSecret, 1);
            }).rfind("RtsPsiManager: no UID of 1 bits can fill empty bin ", 0),
            0U);
}

// The PSI context's depth is checked at construction, before the table leaves the party. Before,
// a context one level short was accepted, the table crossed, and the other party's answer failed:
// "Given chain index is out of range ... CI= -1" on the mockup, a square refused at chain index 0 on
// "SEAL_CKKS", naming no level count.
TEST(RtsPsiManagerIndicatorsTest, ConstructionRefusesAPsiContextShortOfTheAnswersLevels)
{
  struct Row
  {
    int width;
    int levels;
    const char* serves; // by a depth one short
  };
  // The levels are 3 + log2(width), so width 8 needs 6. One level less leaves 2 for the tree,
  // which serves 2^2 = 4 bits, hence the last column.
  const std::vector<Row> rows = {{8, 6, "4"}, {16, 7, "8"}, {32, 8, "16"}, {64, 9, "32"}};
  const std::vector<PartyInput> parties = {party(1, {5, 6, 7}), party(2, {6, 7, 8, 9})};
  for (const bool seal : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(seal ? "SEAL_CKKS" : "mockup") + ", width " + std::to_string(row.width));
      EXPECT_EQ(RtsPsiManager::psiLevels(row.width), row.levels);
      // Builds new contexts on every call, so the depth that is refused and the depth that is
      // accepted are tried on separate setups that otherwise match.
      const auto contexts = [&](int depth) {
        return seal ? sealContexts(32, depth, 32, 2) : mockupContexts(16, depth);
      };
      const std::string w = std::to_string(row.width);
      const std::string l = std::to_string(row.levels);
      // Holds the whole depth of the context that falls short, such as 5 for width 8, and not the
      // number of levels missing.
      const std::string shortBy = std::to_string(row.levels - 1);
      EXPECT_EQ(test::errorOf<std::invalid_argument>(
                    [&] { partyMachine(contexts(row.levels - 1), parties[0], kIndicatorSecret, row.width); }),
                "RtsPsiManager: the PSI context has " + shortBy +
                    " levels (its top chain index), and the answers "
                    "over a table of " +
                    w + "-bit UIDs take 3 + ceil(log2 " + w + ") = " + l +
                    ": create the PSI context with a multiplication depth of " + l +
                    " or more, or set uid_bits to the width of the UIDs (a depth of " + shortBy +
                    " serves UIDs of up to " + row.serves + " bits)");
      // At the depth needed, the answers use it up and the aggregator decrypts masked bits.
      const AggregatorContexts agg = contexts(row.levels);
      std::vector<PartyMachine> ms = machinesFor(agg, parties, kIndicatorSecret, static_cast<uint8_t>(row.width));
      PsiMessage table(*ms[0].psi), answer(*ms[1].psi);
      ms[0].manager->insertToHash(table);
      ms[1].manager->generateIndicatorVector(1, answer, cross(table, *ms[1].psi));
      // At width 8 the answer spends 3 + 3 of the 6 levels, ending at index 0. An extra
      // multiplication level in the answer would break the minimum depth stated in the
      // constructor's message.
      EXPECT_EQ(answer.getTensor().getChainIndex(), 0);
      // A masked indicator is still a bit, so each value must lie near 0 or near 1; which of the
      // two is not checked here. CKKS arithmetic is approximate, hence the wider tolerance on
      // SEAL.
      for (double v : TTEncoder(*agg.psi).decryptDecodeDouble(cross(answer, *agg.psi).getTensor()).getFlattened())
        EXPECT_NEAR(std::min(std::abs(v), std::abs(v - 1)), 0.0, seal ? 1e-3 : 1e-9);
    }
  }
  // No width fits a depth below 3.
  EXPECT_EQ(test::errorOf<std::invalid_argument>([&] {
              // Width 1 adds nothing for the tree, so 3 levels is the least that any width needs.
              // A depth of 2 thus serves none, and the message ends with a different hint from the
              // rows above.
              partyMachine(mockupContexts(16, 2), parties[0], kIndicatorSecret, 1);
            }).substr(std::string("RtsPsiManager: the PSI context has 2 levels").size()),
            " (its top chain index), and the answers over a table of 1-bit UIDs take 3 + ceil(log2 1) = 3: create "
            "the PSI context with a multiplication depth of 3 or more, or set uid_bits to the width of the UIDs (no "
            "UID width fits a depth below 3)");
  // The party's own setting is refused before the context's depth, naming its value and the fix.
  for (const int factor : {1, 17})
    EXPECT_EQ(test::errorOf<std::invalid_argument>(
                  [&] { partyMachine(mockupContexts(16, 2), parties[0], kIndicatorSecret, 8, factor); }),
              "RtsPsiManager: table_size_factor must lie in [2, 16]: it is " + std::to_string(factor) +
                  "; give a number of bins per UID from 2 to 16 (the default is 2)")
        << factor;
}

TEST(RtsPsiManagerIndicatorsTest, AnswersForTwoTargetsAreMaskedWithDifferentPads)
{
  // Party 1 answers over the tables of parties 2 and 3 (same size). The aggregator decrypts both;
  // on the bins that hold a sample in both tables, the masked answer XOR the true answer is the
  // pad, which must differ between the targets.
  const AggregatorContexts agg = mockupContexts();
  std::mt19937_64 rng(21);
  std::set<uint64_t> taken;
  const std::vector<uint64_t> u1 = freshUids(rng, 30, 32, taken);
  // Each of the two sets takes ten of party 1's UIDs, overlapping in five, and is filled up to 20
  // with UIDs of its own. Equal sizes give both tables 40 bins, so their pads can be compared bin
  // by bin.
  std::vector<uint64_t> u2(u1.begin(), u1.begin() + 10), u3(u1.begin() + 5, u1.begin() + 15);
  const auto e2 = freshUids(rng, 10, 32, taken), e3 = freshUids(rng, 10, 32, taken);
  u2.insert(u2.end(), e2.begin(), e2.end());
  u3.insert(u3.end(), e3.begin(), e3.end());
  const std::vector<PartyInput> parties = {party(1, u1), party(2, u2), party(3, u3)};
  std::vector<PartyMachine> ms = machinesFor(agg, parties, kIndicatorSecret, 32);
  const TTEncoder aggregatorView(*agg.psi);
  // The value -1 marks a bin without a sample. The true answer is worked out only for samples, so
  // the pad is recovered only there.
  std::vector<std::vector<double>> pads(2, std::vector<double>(40, -1));
  for (int t = 0; t < 2; ++t) {
    PsiMessage table(*ms[t + 1].psi), answer(*ms[0].psi);
    ms[t + 1].manager->insertToHash(table);
    ms[0].manager->generateIndicatorVector(parties[t + 1].id, answer, cross(table, *ms[0].psi));
    // Flattened in storage order, the single column is indexed directly by bin, which is how the
    // sample-to-bin mapping below is used.
    const std::vector<double> masked =
        aggregatorView.decryptDecodeDouble(cross(answer, *agg.psi).getTensor()).getFlattened(true);
    const auto& mapping = ms[t + 1].manager->getUidsMapping();
    for (std::size_t i = 0; i < parties[t + 1].uids.size(); ++i) {
      const uint64_t u = parties[t + 1].uids[i];
      const double truth = std::find(u1.begin(), u1.end(), u) != u1.end() ? 1.0 : 0.0;
      // For bits, the absolute difference equals XOR: masked 0 with truth 1 gives a pad bit of 1,
      // and masked 1 with truth 1 gives 0.
      pads[t][mapping[i]] = std::fabs(masked[mapping[i]] - truth);
    }
  }
  int both = 0, differ = 0;
  for (int b = 0; b < 40; ++b) {
    if (pads[0][b] < 0 || pads[1][b] < 0)
      continue;
    ++both;
    differ += pads[0][b] != pads[1][b];
  }
  // Each table has samples in 20 of its 40 bins, so about 10 bins would be shared on average. The
  // lower bound makes sure the comparison rests on several bins, since equal bits in one or two
  // would say little.
  EXPECT_GE(both, 6);
  EXPECT_GT(differ, 0);
}

TEST(RtsPsiManagerIndicatorsTest, PrintsOnlyWhenAskedAndNeverThePads)
{
  const AggregatorContexts agg = mockupContexts();
  const std::vector<PartyInput> parties = {party(1, {5, 6, 7}), party(2, {6, 7, 8})};
  std::vector<PartyMachine> ms = machinesFor(agg, parties, kIndicatorSecret, 8);
  // The same machines run the whole flow at each level, so the setting must take effect on
  // managers that have already been used.
  for (Verbosity v : {VERBOSITY_NONE, VERBOSITY_LOW, VERBOSITY_DETAILED}) {
    SCOPED_TRACE(static_cast<int>(v));
    ms[0].manager->setVerbosity(v);
    ms[1].manager->setVerbosity(v);
    EXPECT_EQ(ms[0].manager->getVerbosity(), v);
    testing::internal::CaptureStdout();
    // Compaction is included, so all four of the manager steps named below get a chance to print.
    runFlow(agg, parties, ms, true);
    const std::string out = testing::internal::GetCapturedStdout();
    if (v == VERBOSITY_NONE) {
      // The captured text covers the whole flow and must be empty, not merely lack the lines
      // searched for below.
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_NE(out.find("Running RtsPsiManager::insertToHash..."), std::string::npos);
    EXPECT_NE(out.find("Running RtsPsiManager::generateIndicatorVector..."), std::string::npos);
    EXPECT_NE(out.find("Running RtsPsiManager::multiplyIndicatorVectors..."), std::string::npos);
    EXPECT_NE(out.find("Running RtsPsiManager::compaction..."), std::string::npos);
    if (v == VERBOSITY_DETAILED) {
      // The line gives the pad's dimensions: 3 UIDs at 2 bins each make 6 rows, with one column
      // for each of the 8 bits.
      EXPECT_NE(out.find("Generated OTP [6,8]"), std::string::npos);
      EXPECT_NE(out.find("Final indicators vector"), std::string::npos);
    }
  }
}

} // namespace
} // namespace orvane::psi_test
