#include "PsiTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace orvane::psi_test {
namespace {

const std::vector<uint64_t> kFlowSecret = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};

// expectedCompaction returns the rows of data whose indicator is 1, in order, padded with zero rows.
std::vector<double> expectedCompaction(const DoubleTensor& data, const std::vector<double>& indicator)
{
  const int n = data.getDimSize(0);
  const int f = data.getDimSize(1);
  DoubleTensor res({n, f});
  int r = 0;
  for (int i = 0; i < n; ++i) {
    if (indicator[i] < 0.5)
      continue;
    for (int c = 0; c < f; ++c)
      res.at(r, c) = data.at(i, c);
    ++r;
  }
  return res.getFlattened(true);
}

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
  const auto expected = expectedIndicators(parties, machines);
  for (std::size_t s = 0; s < parties.size(); ++s) {
    SCOPED_TRACE("party " + std::to_string(parties[s].id));
    const std::vector<double> got = decryptFlat(res.finals[s]);
    ASSERT_EQ(got.size(), expected[s].size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected[s][i], 1e-9) << "sample " << i;
    const std::vector<double> compacted = decryptFlat(res.compacted[s]);
    const std::vector<double> rows = expectedCompaction(parties[s].data, expected[s]);
    ASSERT_EQ(compacted.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_NEAR(compacted[i], rows[i], 1e-9) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, PsiFlowTest, ::testing::Values(FlowCase{"bits16", 16, 11}, FlowCase{"bits32", 32, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PsiFlowSealTest, IndicatorsWithinToleranceOnASmallInsecureRing)
{
  // 16-bit UIDs: the answers take 3 + 4 levels of the PSI context; the final indicators 1 + 1 (two
  // other parties) + 1 (the mask of UIDs without a bin) of the FL context.
  const std::vector<PartyInput> parties = threeParties(13, 16);
  const AggregatorContexts agg = sealContexts(32, 7, 64, 3);
  std::vector<PartyMachine> machines;
  for (const PartyInput& p : parties)
    machines.push_back(partyMachine(agg, p, kFlowSecret, 16));
  ASSERT_FALSE(machines[0].psi->hasSecretKey());
  const FlowResult res = runFlow(agg, parties, machines, false);
  const auto expected = expectedIndicators(parties, machines);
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
