/*
 * Checks that compaction moves the rows with an encrypted indicator of 1 to the top, fills the
 * rest with zeros and uses an exact number of levels. The sized test encrypts random indicators,
 * runs compaction, decrypts and compares with the plain selection of expectedCompaction. The
 * refusal tests pass a vector of the wrong context, length or chain index and expect an error with
 * the output left unpacked. Compaction works in the FL context; the PSI context is there to build
 * the manager and to supply a wrong context. The level counts of the sized test and of the last
 * test follow one formula and must change together.
 */
#include "PsiTestUtils.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvane::psi_test {
namespace {

struct CompactionCase
{
  const char* name;
  int n;
  int features;
  double ones;   // the probability of an indicator 1
  bool shuffled; // the UIDs not in ascending order: the rows come out in UID order
};

class RtsPsiManagerCompactionTest : public ::testing::TestWithParam<CompactionCase>
{};

TEST_P(RtsPsiManagerCompactionTest, EqualsRowSelectionPaddedWithZeros)
{
  const CompactionCase& c = GetParam();
  // The FL depth grows with n because compaction takes about one level per sample: 64 samples take
  // 65 levels of the 69 given here.
  const AggregatorContexts agg = mockupContexts(16, 8, 16, c.n + 5);
  // The seed comes from the case, so a failure repeats with the same values. UIDs, data and
  // indicators draw from this one generator in turn; reordering the draws changes the inputs.
  std::mt19937_64 rng(c.n * 31 + c.features);
  std::vector<uint64_t> uids;
  for (int i = 0; i < c.n; ++i)
    uids.push_back(1000 + 7 * i);
  if (c.shuffled) {
    std::shuffle(uids.begin(), uids.end(), rng);
    // A shuffle can return the ascending order, for two UIDs half of the time. Reversing then
    // guarantees an unsorted list, without which the extra level expected below would not be used.
    if (std::is_sorted(uids.begin(), uids.end()))
      std::reverse(uids.begin(), uids.end());
  }
  const DoubleTensor data = randomData(rng, c.n, c.features);
  const RtsPsiManager m(*agg.psi, *agg.fl, 1, uids, data, {1, 2}, 32);
  std::bernoulli_distribution coin(c.ones);
  std::vector<double> ind(c.n);
  for (double& v : ind)
    v = coin(rng) ? 1.0 : 0.0;
  DoubleTensor indT({c.n, 1});
  indT.init(ind, true);
  CTileTensor indicator(*agg.fl);
  // The vector gets the shape the aggregator gives its rearranged answers, the one compaction
  // accepts. With 16 slots, 17 samples need two tiles and 40 need three.
  TTEncoder(*agg.fl).encodeEncrypt(indicator, AggregatorPsiManager::getRearrangedShape(*agg.fl, c.n), indT);
  CTileTensor out(*agg.fl);
  m.compaction(out, indicator);
  const DoubleTensor got = TTEncoder(*agg.fl).decryptDecodeDouble(out);
  // The result keeps all n rows however many indicators are 1. The assertion stops the test before
  // elements of different shapes are compared.
  ASSERT_EQ(got.getShape(), data.getShape());
  // The rows of the samples with indicator 1, in ascending UID order, then zeros.
  const std::vector<double> expected = expectedCompaction({1, uids, data}, ind);
  const std::vector<double> flat = got.getFlattened(true);
  ASSERT_EQ(flat.size(), expected.size());
  for (std::size_t i = 0; i < flat.size(); ++i)
    EXPECT_NEAR(flat[i], expected[i], 1e-9) << "element " << i;
  // n samples take n + 1 levels (one sample takes 2), and one more to reorder the indicators.
  const int levels = (c.n == 1 ? 2 : c.n + 1) + (c.shuffled ? 1 : 0);
  // An exact match, so using fewer levels fails as well as using more. For 9 shuffled samples the
  // result lies 9 + 1 + 1 = 11 below the top.
  EXPECT_EQ(out.getChainIndex(), agg.fl->getTopChainIndex() - levels);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RtsPsiManagerCompactionTest,
    ::testing::Values(CompactionCase{"n1", 1, 3, 1.0, false}, CompactionCase{"n2", 2, 3, 0.5, false},
                      CompactionCase{"n5_allOnes", 5, 2, 1.0, false}, CompactionCase{"n7_allZeros", 7, 2, 0.0, false},
                      CompactionCase{"n16_wideRows", 16, 20, 0.5, false},
                      CompactionCase{"n17_twoTiles", 17, 3, 0.4, false}, CompactionCase{"n64", 64, 4, 0.3, false},
                      CompactionCase{"n2_shuffled", 2, 3, 1.0, true}, CompactionCase{"n9_shuffled", 9, 2, 0.6, true},
                      CompactionCase{"n17_twoTiles_shuffled", 17, 3, 0.5, true},
                      CompactionCase{"n40_threeTiles_shuffled", 40, 2, 0.5, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtsPsiManagerCompactionRefusalTest, RefusesAVectorOfAnotherContextOrLength)
{
  const AggregatorContexts agg = mockupContexts(16, 8, 16, 10);
  const RtsPsiManager m(*agg.psi, *agg.fl, 1, {1, 2, 3, 4}, DoubleTensor({4, 2}), {1, 2}, 32);
  const auto vec = [](const HeContext& he, int n) {
    CTileTensor v(he);
    // The indicators are all zero, as the refusals depend on context and shape and not on values.
    TTEncoder(he).encodeEncrypt(v, AggregatorPsiManager::getRearrangedShape(he, n), DoubleTensor({n, 1}));
    return v;
  };
  CTileTensor out(*agg.fl);
  EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { m.compaction(out, vec(*agg.psi, 4)); }),
            "RtsPsiManager.compaction: the indicator vector belongs to another context than this manager's FL "
            "context: load it into the HeContext object given to this manager as fl_he");
  EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { m.compaction(out, vec(*agg.fl, 5)); }),
            "RtsPsiManager.compaction: the tensor is not an indicator vector over this party's 4 samples");
  EXPECT_FALSE(out.getIsPacked());
}

// An indicator vector of too few levels is refused before any work, saying what compaction takes
// (it used to fail deep inside with "Given chain index is out of range ... CI= -1"); one level
// more runs. The levels are those the compaction test above measures.
TEST(RtsPsiManagerCompactionRefusalTest, RefusesAVectorOfTooFewLevelsSayingWhatItTakes)
{
  struct Row
  {
    const char* name;
    std::vector<uint64_t> uids;
    // The levels compaction takes for this row, which is also the lowest chain index it accepts.
    int levels;
    std::string takes;
  };
  const std::vector<Row> rows = {
      {"one sample", {7}, 2, "1 sample takes 2: n + 1 = 2"},
      {"4 samples in UID order", {1, 2, 3, 4}, 5, "4 samples takes 5: n + 1 = 5"},
      {"4 samples in another order",
       {3, 1, 4, 2},
       6,
       "4 samples takes 6: n + 1 = 5, and 1 to put the samples in ascending UID order"},
  };
  const AggregatorContexts agg = mockupContexts(16, 8, 16, 10);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int n = static_cast<int>(r.uids.size());
    const RtsPsiManager m(*agg.psi, *agg.fl, 1, r.uids, DoubleTensor({n, 2}), {1, 2}, 32);
    const auto vec = [&](int chainIndex) {
      CTileTensor v(*agg.fl);
      // Encrypting at a chosen chain index sets how many levels the vector has left.
      TTEncoder(*agg.fl).encodeEncrypt(v, AggregatorPsiManager::getRearrangedShape(*agg.fl, n), DoubleTensor({n, 1}),
                                       chainIndex);
      return v;
    };
    CTileTensor out(*agg.fl);
    EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { m.compaction(out, vec(r.levels - 1)); }),
              "RtsPsiManager.compaction: the final indicator vector is at chain index " + std::to_string(r.levels - 1) +
                  ", and compacting " + r.takes +
                  "; give the FL context that many levels more than multiply_indicator_vectors takes (1 + "
                  "ceil(log2 k) for k other parties)");
    // This must come before the successful run, which fills the same out.
    EXPECT_FALSE(out.getIsPacked());
    // With exactly the needed levels the result ends at chain index 0. For the UIDs {3, 1, 4, 2},
    // index 5 is refused and index 6 is used up completely.
    m.compaction(out, vec(r.levels));
    EXPECT_EQ(out.getChainIndex(), 0);
  }
}

} // namespace
} // namespace orvane::psi_test
