#include "PsiTestUtils.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane::psi_test {
namespace {

// vectorOf returns an encryption of vals as a masked indicator vector [T, 1] on he.
CTileTensor vectorOf(const HeContext& he, const std::vector<double>& vals)
{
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

TEST(AggregatorPsiManagerTest, RearrangesByTheMappingUnderTheFlContext)
{
  const AggregatorContexts agg = mockupContexts(8, 4, 16, 4);
  const AggregatorPsiManager aggregator(*agg.psi, *agg.fl);
  EXPECT_EQ(aggregator.getVerbosity(), VERBOSITY_NONE);
  std::vector<double> vals(20);
  for (int b = 0; b < 20; ++b)
    vals[b] = b % 3 == 0 ? 1.0 : 0.0;
  const std::vector<uint64_t> mapping = {19, 0, 3, 3, 7, 12, 18, 1, 9, 15};
  CTileTensor out(*agg.fl);
  aggregator.rearrangeIndicatorVector(out, vectorOf(*agg.psi, vals), mapping);
  EXPECT_EQ(&out.getHeContext(), agg.fl.get());
  EXPECT_EQ(out.getShape(), AggregatorPsiManager::getRearrangedShape(*agg.fl, 10));
  const std::vector<double> got = decryptFlat(out);
  ASSERT_EQ(got.size(), mapping.size());
  for (std::size_t i = 0; i < mapping.size(); ++i)
    EXPECT_EQ(got[i], vals[mapping[i]]) << i;
}

TEST(AggregatorPsiManagerTest, RefusesWhatCannotBeRearranged)
{
  const AggregatorContexts agg = mockupContexts(8, 4, 16, 4);
  const AggregatorPsiManager aggregator(*agg.psi, *agg.fl);
  const CTileTensor v = vectorOf(*agg.psi, std::vector<double>(12, 1.0));
  const CTileTensor onFl = vectorOf(*agg.fl, std::vector<double>(12, 1.0));
  CTileTensor wide(*agg.psi);
  TTEncoder(*agg.psi).encodeEncrypt(wide, TTShape({8, 1}), DoubleTensor({12, 2}));
  // A party's copy of the PSI context has no secret key.
  const std::shared_ptr<HeContext> publicOnly = loadContext(agg.name, bytesOf(*agg.psi));
  ASSERT_FALSE(publicOnly->hasSecretKey());
  const AggregatorPsiManager keyless(*publicOnly, *agg.fl);
  const CTileTensor atKeyless = cross(v, *publicOnly);
  const std::vector<uint64_t> good = {0, 1, 2, 3, 4, 11};
  const std::string who = "AggregatorPsiManager::rearrangeIndicatorVector - ";
  struct Row
  {
    const char* name;
    std::function<void(CTileTensor&)> call;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"FL context", [&](CTileTensor& out) { aggregator.rearrangeIndicatorVector(out, onFl, good); },
       "operand belongs to another context"},
      {"short mapping",
       [&](CTileTensor& out) {
         aggregator.rearrangeIndicatorVector(out, v, {0, 1, 2, 3, 4});
       },
       who + "the mapping has 5 entries, while a table of 12 bins has 2 to 16 bins per sample: it is not the "
             "mapping of this table's party"},
      {"long mapping",
       [&](CTileTensor& out) {
         aggregator.rearrangeIndicatorVector(out, v, {0, 1, 2, 3, 4, 5, 6});
       },
       who + "the mapping has 7 entries, while a table of 12 bins has 2 to 16 bins per sample: it is not the "
             "mapping of this table's party"},
      {"one bin per entry",
       [&](CTileTensor& out) { aggregator.rearrangeIndicatorVector(out, v, std::vector<uint64_t>(12, 0)); },
       who + "the mapping has 12 entries, while a table of 12 bins has 2 to 16 bins per sample: it is not the "
             "mapping of this table's party"},
      {"entry beyond the table",
       [&](CTileTensor& out) {
         aggregator.rearrangeIndicatorVector(out, v, {0, 1, 2, 12, 4, 5});
       },
       who + "mapping entry 3 (12) is not a bin of a table of 12 bins"},
      {"not an indicator vector", [&](CTileTensor& out) { aggregator.rearrangeIndicatorVector(out, wide, good); },
       who + "the tensor is not an indicator vector over a party's table"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CTileTensor out(*agg.fl);
    EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { r.call(out); }), r.message);
    EXPECT_FALSE(out.getIsPacked());
  }
  CTileTensor out(*agg.fl);
  EXPECT_EQ(test::errorOf<std::runtime_error>([&] { keyless.rearrangeIndicatorVector(out, atKeyless, good); }),
            who + "the PSI context has no secret key");
}

} // namespace
} // namespace orvane::psi_test
