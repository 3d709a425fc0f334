#include "BootstrapTestUtils.h"
#include "hebase/mockup/RunStats.h"
#include "math/bootstrap/FFTUtils.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::BootstrapTest;
using test::bsConfig;
using test::bsDecrypt;
using test::bsEncrypt;
using test::bsMockup;
using test::bsValues;

bool isPowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

TEST(RotationDependencyMapTest, EightSlots)
{
  const auto map = SealBootstrapUtils::computeRotationDependencyMap(8);
  const std::vector<std::vector<int32_t>> byDepth = {{0}, {1, 2, 4, 6, 7}, {3, 5}};
  EXPECT_EQ(map.byDepth, byDepth);
  // 1, 2, 4, 6, 7 directly from the input; 3 and 5 from 1 by +2 and +4.
  EXPECT_EQ(map.parent, (std::vector<int32_t>{0, 0, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(map.step, (std::vector<int32_t>{0, 1, 2, 2, 4, 4, -2, -1}));
  const auto one = SealBootstrapUtils::computeRotationDependencyMap(1);
  EXPECT_EQ(one.byDepth, std::vector<std::vector<int32_t>>{{0}});
  EXPECT_THROW(SealBootstrapUtils::computeRotationDependencyMap(0), std::invalid_argument);
}

// The depth of the map is its longest chain of rotations; every step is one rotation by +-2^j
// from the parent, one depth below.
TEST(RotationDependencyMapTest, DepthsAndSteps)
{
  struct Case
  {
    int n;
    int depth;
  };
  for (const Case c : {Case{16, 2}, Case{256, 4}, Case{1024, 5}, Case{16384, 7}, Case{32768, 8}}) {
    const auto map = SealBootstrapUtils::computeRotationDependencyMap(c.n);
    EXPECT_EQ(static_cast<int>(map.byDepth.size()) - 1, c.depth) << "n = " << c.n;
    for (int t = 1; t < c.n; ++t) {
      const int p = map.parent[t], s = map.step[t];
      ASSERT_TRUE(isPowerOfTwo(std::abs(s))) << t;
      ASSERT_EQ(((p + s) % c.n + c.n) % c.n, t);
      ASSERT_EQ(map.depth[t], map.depth[p] + 1);
    }
  }
}

class AllRotationsTest : public BootstrapTest
{};

// n - 1 rotations, each by +2^j or -2^j (an amount n - 2^j uses the -2^j key), equal to the
// direct rotations on 1 and 4 threads.
TEST_F(AllRotationsTest, PowerOfTwoStepsOnly)
{
  const int n = 16;
  auto he = bsMockup(n, 20);
  const SealBootstrapUtils u(*he, bsConfig(true, true, true, false), 0);
  const auto x = bsValues(n, true);
  const int saved = omp_get_max_threads();
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    he->startOperationCountTrack();
    std::vector<CTile> out;
    u.getAllRotationsOf(bsEncrypt(*he, x, 10), out);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE), n - 1);
    for (int r : he->getRunStats()->getRotations())
      EXPECT_TRUE(isPowerOfTwo(std::abs(r))) << r;
    ASSERT_EQ(out.size(), static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      CTile direct = bsEncrypt(*he, x, 10);
      direct.rotate(k);
      EXPECT_EQ(bsDecrypt(out[static_cast<std::size_t>(k)]), bsDecrypt(direct)) << "k = " << k;
    }
  }
  omp_set_num_threads(saved);
}

// Without rotation keys job 0 (the copy) succeeds and every other fails: the call rethrows the
// first failure instead of leaving the other workers polling, and out stays as it was.
TEST_F(AllRotationsTest, FailingWorkersRethrow)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 16, 40, 20);
  req.publicFunctions.rotate = NO_ROTATIONS;
  auto he = HeContext::create("SEAL_CKKS", req);
  BootstrapConfig config = bsConfig(true, true, true, false);
  config.targetChainIndex = 0;
  const SealBootstrapUtils u(*he, config, 0);
  const CTile c = bsEncrypt(*he, bsValues(16), -1);
  const int saved = omp_get_max_threads();
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    std::vector<CTile> out(2, c);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(u.getAllRotationsOf(c, out), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(out.size(), 2U);
    // The layers' workers and the matrix product stop the same way.
    CTile t(c);
    EXPECT_THROW(u.coef2slot(t), std::runtime_error);
  }
  omp_set_num_threads(saved);
}

} // namespace
} // namespace orvane
