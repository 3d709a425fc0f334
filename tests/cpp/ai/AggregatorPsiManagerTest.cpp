/*
 * Exercises the aggregator's rearrangement step: from encrypted per-bin answers under the PSI
 * context and a list of bin numbers, it expects a new encrypted tensor under the FL context whose
 * entry i is the answer of bin mapping[i]. The helpers build the two input messages, answers from
 * party 2 over party 1's table and party 1's mapping, with one shared run tag so that they belong
 * together. One test decrypts the result and compares it slot by slot; the other feeds mismatched
 * inputs and checks the exact error text and that the output message stays empty.
 */
#include "PsiTestUtils.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane::psi_test {
namespace {

// Both helpers stamp this tag, so their messages count as one run; the result must carry it too.
constexpr uint64_t kAggregatorTag = 0x7a6;

// vectorOf returns an encryption of vals as a masked indicator vector [T, 1] on he.
CTileTensor vectorOf(const HeContext& he, const std::vector<double>& vals)
{
  // The bins dimension takes the whole slot count as its tile size, which leaves tile size 1 for
  // the second dimension.
  TTDim bins(static_cast<int>(vals.size()), he.slotCount());
  bins.setInterleaved(true, 1);
  TTShape shape;
  shape.addDim(bins);
  shape.addDim(TTDim(1, 1));
  DoubleTensor t({static_cast<int>(vals.size()), 1});
  t.init(vals, true);
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, t);
  return res;
}

// aggAnswersOf returns the tensor as the answers of party 2 over the table of party 1.
PsiMessage aggAnswersOf(const CTileTensor& t)
{
  // The message gets its own copy of the tensor, so a temporary may be passed in.
  return PsiMessage(PSI_INDICATORS, 2, 1, kAggregatorTag, std::make_shared<CTileTensor>(t));
}

// aggMappingOf returns the entries as the mapping of party 1.
PsiMessage aggMappingOf(const HeContext& he, const std::vector<uint64_t>& mapping)
{
  // Party 1 is also the target of the answers above; the two must agree for a rearrangement to be
  // accepted.
  return PsiMessage(he, 1, kAggregatorTag, mapping);
}

TEST(AggregatorPsiManagerTest, RearrangesByTheMappingUnderTheFlContext)
{
  const AggregatorContexts agg = mockupContexts(8, 4, 16, 4);
  const AggregatorPsiManager aggregator(*agg.psi, *agg.fl);
  EXPECT_EQ(aggregator.getVerbosity(), VERBOSITY_NONE);
  std::vector<double> vals(20);
  // Bins 0, 3, 6, ... 18 hold 1 and the others 0.
  for (int b = 0; b < 20; ++b)
    vals[b] = b % 3 == 0 ? 1.0 : 0.0;
  // Ten entries over 20 bins, 2 bins per entry. The list is unordered, repeats bin 3 and reaches
  // both end bins, 0 and 19. Expected output: 0, 1, 1, 1, 0, 1, 1, 0, 1, 1.
  const std::vector<uint64_t> mapping = {19, 0, 3, 3, 7, 12, 18, 1, 9, 15};
  PsiMessage res(*agg.fl);
  aggregator.rearrangeIndicatorVector(res, aggAnswersOf(vectorOf(*agg.psi, vals)), aggMappingOf(*agg.psi, mapping));
  // The rearranged answers of party 2 for party 1, of the answers' run.
  EXPECT_EQ(res.getKind(), PSI_REARRANGED_INDICATORS);
  EXPECT_EQ(res.getSourceSiteId(), 2);
  EXPECT_EQ(res.getTargetSiteId(), 1);
  EXPECT_EQ(res.getRunTag(), kAggregatorTag);
  const CTileTensor& out = res.getTensor();
  // Compares addresses: the result must sit on the very FL context object given to the manager,
  // not on an equal one.
  EXPECT_EQ(&out.getHeContext(), agg.fl.get());
  EXPECT_EQ(out.getShape(), AggregatorPsiManager::getRearrangedShape(*agg.fl, 10));
  const std::vector<double> got = decryptFlat(out);
  // One value per mapping entry (10), not one per bin (20).
  ASSERT_EQ(got.size(), mapping.size());
  for (std::size_t i = 0; i < mapping.size(); ++i)
    EXPECT_EQ(got[i], vals[mapping[i]]) << i;
}

TEST(AggregatorPsiManagerTest, RefusesWhatCannotBeRearranged)
{
  const AggregatorContexts agg = mockupContexts(8, 4, 16, 4);
  const AggregatorPsiManager aggregator(*agg.psi, *agg.fl);
  const PsiMessage v = aggAnswersOf(vectorOf(*agg.psi, std::vector<double>(12, 1.0)));
  // Same values as v, but encrypted under the FL context, so only the context differs.
  const PsiMessage onFl = aggAnswersOf(vectorOf(*agg.fl, std::vector<double>(12, 1.0)));
  CTileTensor wideTensor(*agg.psi);
  // Two columns instead of one, so it is not of the form [T, 1].
  TTEncoder(*agg.psi).encodeEncrypt(wideTensor, TTShape({8, 1}), DoubleTensor({12, 2}));
  const PsiMessage wide = aggAnswersOf(wideTensor);
  // A party's copy of the PSI context has no secret key.
  const std::shared_ptr<HeContext> publicOnly = loadContext(agg.name, bytesOf(*agg.psi));
  // The last check depends on this: with a secret key present, the call would have no missing key
  // to report.
  ASSERT_FALSE(publicOnly->hasSecretKey());
  const AggregatorPsiManager keyless(*publicOnly, *agg.fl);
  // Carries the answers over to the keyless context, so that they belong to that manager's own PSI
  // context and the refusal is about the key.
  const PsiMessage atKeyless = aggAnswersOf(cross(v.getTensor(), *publicOnly));
  // A valid mapping for 12 bins: 6 entries give 12 / 6 = 2 bins per entry, and 11 is the last bin.
  const PsiMessage good = aggMappingOf(*agg.psi, {0, 1, 2, 3, 4, 11});
  const auto mapping = [&](const std::vector<uint64_t>& entries) { return aggMappingOf(*agg.psi, entries); };
  const std::string who = "AggregatorPsiManager.rearrange_indicator_vector: ";
  struct Row
  {
    const char* name;
    std::function<void(PsiMessage&)> call;
    std::string message;
  };
  // Each row departs from a valid call in one respect. The lambdas hold references to the locals
  // above, so they must run within this test.
  const std::vector<Row> rows = {
      {"FL context", [&](PsiMessage& out) { aggregator.rearrangeIndicatorVector(out, onFl, good); },
       who + "the answers of party 2 over the table of party 1 belong to another context than this manager's PSI "
             "context: load them into the HeContext object given to this manager as psi_he"},
      {"short mapping",
       [&](PsiMessage& out) {
         // 12 / 5 = 2.4 lies between 2 and 16, so it is the uneven division that rules this length
         // out.
         aggregator.rearrangeIndicatorVector(out, v, mapping({0, 1, 2, 3, 4}));
       },
       who + "the mapping has 5 entries, while a table of 12 bins has 2 to 16 bins per sample: it is not the "
             "mapping of this table's party"},
      {"long mapping",
       [&](PsiMessage& out) {
         // 12 / 7 is below 2 and uneven as well.
         aggregator.rearrangeIndicatorVector(out, v, mapping({0, 1, 2, 3, 4, 5, 6}));
       },
       who + "the mapping has 7 entries, while a table of 12 bins has 2 to 16 bins per sample: it is not the "
             "mapping of this table's party"},
      {"one bin per entry",
       [&](PsiMessage& out) { aggregator.rearrangeIndicatorVector(out, v, mapping(std::vector<uint64_t>(12, 0))); },
       who + "the mapping has 12 entries, while a table of 12 bins has 2 to 16 bins per sample: it is not the "
             "mapping of this table's party"},
      {"entry beyond the table",
       [&](PsiMessage& out) {
         // Right length, but bins run from 0 to 11, so 12 at position 3 is the first value out of
         // range.
         aggregator.rearrangeIndicatorVector(out, v, mapping({0, 1, 2, 12, 4, 5}));
       },
       who + "mapping entry 3 (12) is not a bin of a table of 12 bins"},
      {"not an indicator vector", [&](PsiMessage& out) { aggregator.rearrangeIndicatorVector(out, wide, good); },
       who + "the tensor is not an indicator vector over a party's table"},
      {"a mapping in place of the answers",
       [&](PsiMessage& out) { aggregator.rearrangeIndicatorVector(out, good, good); },
       who + "the message is the UID mapping of party 1, not answers over a party's table"},
      {"answers in place of the mapping", [&](PsiMessage& out) { aggregator.rearrangeIndicatorVector(out, v, v); },
       who + "the message is the answers of party 2 over the table of party 1, not a party's UID mapping"},
      {"an empty message",
       [&](PsiMessage& out) { aggregator.rearrangeIndicatorVector(out, PsiMessage(*agg.psi), good); },
       who + "the message is an empty message, not answers over a party's table"},
      {"the mapping of the answering party",
       [&](PsiMessage& out) {
         // Same entries and tag as good; only the party differs, 2 instead of 1.
         aggregator.rearrangeIndicatorVector(out, v, PsiMessage(*agg.psi, 2, kAggregatorTag, {0, 1, 2, 3, 4, 11}));
       },
       who + "the answers of party 2 over the table of party 1 do not go with the UID mapping of party 2: it is the "
             "mapping of another party than the table's (party 1)"},
      {"a mapping of another run",
       [&](PsiMessage& out) {
         // Same entries and party as good; only the run tag differs.
         aggregator.rearrangeIndicatorVector(out, v, PsiMessage(*agg.psi, 1, kAggregatorTag + 1, {0, 1, 2, 3, 4, 11}));
       },
       who +
           "the answers of party 2 over the table of party 1 and the UID mapping of party 1 belong to different runs"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh output per row, so the emptiness check below cannot be affected by an earlier row.
    PsiMessage out(*agg.fl);
    EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { r.call(out); }), r.message);
    EXPECT_EQ(out.getKind(), PSI_EMPTY_MESSAGE);
  }
  PsiMessage out(*agg.fl);
  // Kept out of the table because a missing key is reported as std::runtime_error, while the rows
  // expect std::invalid_argument.
  EXPECT_EQ(test::errorOf<std::runtime_error>([&] { keyless.rearrangeIndicatorVector(out, atKeyless, good); }),
            who + "the PSI context has no secret key");
}

} // namespace
} // namespace orvane::psi_test
