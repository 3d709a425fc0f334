// The completely random forest's training memory: the estimate covers what fit holds, and a fit
// that the process cannot hold is refused before any work, naming the trees, depth and samples.

#include "CrfTestUtils.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/MemoryRefusal.h"
#include "hebase/utils/MemoryUtils.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvane;
using namespace orvane::test;

namespace {

struct CrfMemoryCase
{
  const char* name;
  int slots;
  int trees;
  int depth;
  int samples;
  bool twice; // a second fit, while the forest keeps its counts
};

class CrfMemoryCaseTest : public ::testing::TestWithParam<CrfMemoryCase>
{};

// The held ciphertexts are every leaf's counters; held and working together cover the most
// ciphertexts alive at once while fit counts (the mockup counts them), the inputs aside.
TEST_P(CrfMemoryCaseTest, EstimateCoversWhatFitHolds)
{
  const CrfMemoryCase& c = GetParam();
  const CrfData d = crfData(c.samples);
  auto he = crfMockup(c.slots, 6);
  const auto& tracking = dynamic_cast<const TrackingContext&>(*he);
  Crf crf(*he);
  crf.setHyperParams(c.trees, c.depth, crfPredictors(), 5);
  CTileTensor x(*he);
  CTileTensor y(*he);
  crf.encodeEncryptInput(x, y, d.x, d.y);
  if (c.twice)
    crf.fit(x, y);
  const CiphertextMemory estimate = crf.estimateFitMemory(c.samples);
  const int64_t counters = 2 * (static_cast<int64_t>(c.trees) << c.depth);
  EXPECT_EQ(estimate.getHeldCount(), c.twice ? 2 * counters : counters);
  const int64_t before = tracking.getLiveCiphertexts();
  tracking.resetPeakLiveCiphertexts();
  crf.fit(x, y);
  EXPECT_LE(tracking.getPeakLiveCiphertexts() - before, estimate.getHeldCount() + estimate.getWorkingCount());
}

INSTANTIATE_TEST_SUITE_P(Cases, CrfMemoryCaseTest,
                         ::testing::Values(CrfMemoryCase{"oneTileDepth3", 64, 3, 3, 64, false},
                                           CrfMemoryCase{"fourTilesDepth4", 16, 2, 4, 64, false},
                                           CrfMemoryCase{"depth1", 64, 4, 1, 40, false},
                                           CrfMemoryCase{"depth6SecondFit", 16, 2, 6, 50, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

// On a ring that prices its ciphertexts, a fit beyond what the process may take is refused before
// any work, by encodeEncryptInput (the outputs unchanged) and by fit (the forest unchanged).
TEST(CrfMemoryTest, AFitBeyondTheUsableMemoryIsRefusedUpFront)
{
  const CrfData d = crfData();
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(64, 4, 40, 20));
  Crf crf(*he);
  crf.setHyperParams(100, 8, crfPredictors(), 3);
  CTileTensor x(*he);
  CTileTensor y(*he);
  const UsableMemory tight{50, "a test limit of 50 MiB"};
  crf.encodeEncryptInput(x, y, d.x, d.y);
  const std::string msg = errorOf<MemoryRefusal>([&] { crf.checkFitMemory(x, tight, "fit"); });
  EXPECT_EQ(msg.rfind("Can't fit: training 100 trees of depth 8 (25600 leaves) on 64 samples would take about ", 0), 0u)
      << msg;
  for (const char* part : {" (51200 ciphertexts held with 137.5 MiB of the objects that hold them, up to ",
                           " more at once while the trees count the samples",
                           "more than the 50 MiB this process may still take (a test limit of 50 MiB). Train at most "})
    EXPECT_NE(msg.find(part), std::string::npos) << msg;
  EXPECT_EQ(msg.find("fewer slots"), std::string::npos) << msg;
  EXPECT_NO_THROW(crf.checkFitMemory(x, UsableMemory{-1, ""}, "fit"));
  // The advised tree count, applied once, fits; one tree more does not.
  const std::string atMost = "Train at most ";
  const int advised = std::stoi(msg.substr(msg.find(atMost) + atMost.size()));
  ASSERT_GT(advised, 0) << msg;
  ASSERT_LT(advised, 100) << msg;
  EXPECT_NE(msg.find("num_trees=" + std::to_string(advised)), std::string::npos) << msg;
  crf.setHyperParams(advised, 8, crfPredictors(), 3);
  EXPECT_NO_THROW(crf.checkFitMemory(x, tight, "fit"));
  crf.setHyperParams(advised + 1, 8, crfPredictors(), 3);
  EXPECT_THROW(crf.checkFitMemory(x, tight, "fit"), MemoryRefusal);
  // Where not even one tree of the depth fits, the advice says so and names the most trees of the
  // deepest depth that fit, which fit applied once.
  const UsableMemory tiny{1, "a test limit of 1 MiB"};
  const std::string deep = errorOf<MemoryRefusal>([&] { crf.checkFitMemory(x, tiny, "fit"); });
  EXPECT_NE(deep.find("as even one tree of depth 8 does not fit"), std::string::npos) << deep;
  const std::string numTrees = "num_trees=";
  const std::string depthIs = " and depth=";
  ASSERT_NE(deep.find(depthIs), std::string::npos) << deep;
  const int deepTrees = std::stoi(deep.substr(deep.find(numTrees) + numTrees.size()));
  const int deepDepth = std::stoi(deep.substr(deep.find(depthIs) + depthIs.size()));
  ASSERT_GE(deepTrees, 1) << deep;
  ASSERT_LT(deepDepth, 8) << deep;
  EXPECT_NE(deep.find("Train at most " + std::to_string(deepTrees) + (deepTrees == 1 ? " tree" : " trees") +
                      " of depth " + std::to_string(deepDepth) + " at a time"),
            std::string::npos)
      << deep;
  crf.setHyperParams(deepTrees, deepDepth, crfPredictors(), 3);
  EXPECT_NO_THROW(crf.checkFitMemory(x, tiny, "fit"));
  crf.setHyperParams(deepTrees, deepDepth + 1, crfPredictors(), 3);
  EXPECT_THROW(crf.checkFitMemory(x, tiny, "fit"), MemoryRefusal);
  // 3 trees of depth 3 take 48 counters of 2 KiB: they fit.
  crf.setHyperParams(3, 3, crfPredictors(), 3);
  EXPECT_NO_THROW(crf.checkFitMemory(x, tight, "fit"));
}
