#include "BootstrapTestUtils.h"
#include "math/bootstrap/FFTLayer.h"
#include "math/bootstrap/FFTUtils.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::bsApplyLayer;
using test::bsConfig;
using test::bsDecrypt;
using test::bsEncrypt;
using test::bsMaxDiff;
using test::bsMockup;
using test::bsValues;
using test::ScopedOutputDir;

std::set<int> amountsOf(const FFTLayer& layer)
{
  std::set<int> s;
  for (const auto& entry : layer.getCoefficients())
    s.insert(entry.first);
  return s;
}

std::vector<std::complex<double>> applyAll(const std::vector<FFTLayer>& layers, std::vector<std::complex<double>> x)
{
  for (const auto& l : layers)
    x = bsApplyLayer(l, x);
  return x;
}

class FFTLayerTest : public test::BootstrapTest
{
protected:
  static constexpr int n = 8;
  std::shared_ptr<MockupContext> he = bsMockup(n, 20);
  // Files off: the layers are computed in memory.
  SealBootstrapUtils utils{*he, bsConfig(true, true, true, false), 0};
  FFTUtils fft{utils};

  // A layer with the given amounts, diagonal r holding (r + 1) + i j / 8 at slot j.
  FFTLayer makeLayer(const std::vector<int>& amounts, int chainIndex = 10)
  {
    FFTLayer layer(utils);
    for (int r : amounts) {
      auto& d = layer.getCoefsForRot(r);
      for (int j = 0; j < n; ++j)
        d[static_cast<std::size_t>(j)] = {r + 1.0, j / 8.0};
    }
    layer.encodeLayer(chainIndex, he->getDefaultScale());
    return layer;
  }
};

TEST_F(FFTLayerTest, CoefsForRotReduceTheAmount)
{
  FFTLayer layer(utils);
  layer.getCoefsForRot(-1)[2] = 5.0;
  EXPECT_EQ(&layer.getCoefsForRot(-1), &layer.getCoefsForRot(n - 1));
  EXPECT_EQ(&layer.getCoefsForRot(n), &layer.getCoefsForRot(0));
  EXPECT_EQ(&layer.getCoefsForRot(-n - 1), &layer.getCoefsForRot(n - 1));
  EXPECT_EQ(layer.getCoefsForRot(7)[2], std::complex<double>(5.0));
  EXPECT_EQ(amountsOf(layer), (std::set<int>{0, 7}));
}

TEST_F(FFTLayerTest, AmountsJoinsAndMirror)
{
  std::vector<FFTLayer> c2s, s2c, mirror;
  fft.calculateLayersCoef2Slot(c2s, 1.0);
  fft.calculateLayersSlot2Coef(s2c, 1.0);
  fft.calculateLayersSlot2CoefMirror(mirror, 1.0);
  const std::vector<std::set<int>> c2sAmounts = {{0, 4}, {0, 2, 6}, {0, 1, 7}};
  ASSERT_EQ(c2s.size(), 3U);
  ASSERT_EQ(s2c.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(amountsOf(c2s[i]), c2sAmounts[i]);
    EXPECT_EQ(amountsOf(s2c[i]), c2sAmounts[2 - i]);
  }
  ASSERT_EQ(mirror.size(), 5U);
  EXPECT_EQ(amountsOf(mirror[0]), (std::set<int>{0}));
  EXPECT_EQ(amountsOf(mirror[4]), (std::set<int>{0}));
  EXPECT_EQ(mirror[0].getCoefficients().at(0)[0], std::complex<double>(0));
  EXPECT_EQ(mirror[0].getCoefficients().at(0)[3], std::complex<double>(0, -1));

  // Joining folds [0, k-1] and [k, L-1] (k = L / 2); the joined lists compute the same map.
  const auto x = bsValues(n, true);
  auto joinedC2s = c2s;
  fft.joinLayers(joinedC2s);
  ASSERT_EQ(joinedC2s.size(), 2U);
  EXPECT_EQ(amountsOf(joinedC2s[0]), (std::set<int>{0, 4}));
  EXPECT_EQ(amountsOf(joinedC2s[1]), (std::set<int>{0, 1, 2, 3, 5, 6, 7}));
  EXPECT_LT(bsMaxDiff(applyAll(joinedC2s, x), applyAll(c2s, x)), 1e-14);
  auto joinedMirror = mirror;
  fft.joinLayers(joinedMirror);
  ASSERT_EQ(joinedMirror.size(), 2U);
  // Groups of 2 and 3 layers: {-i off slot 0} then the block-2 butterfly; blocks 4 and 8 and the
  // roots.
  EXPECT_EQ(amountsOf(joinedMirror[0]), (std::set<int>{0, 1, 7}));
  EXPECT_LT(bsMaxDiff(applyAll(joinedMirror, x), applyAll(mirror, x)), 1e-14);
  FFTLayer firstTwo(utils);
  mirror[0].mergeWith(mirror[1], firstTwo);
  EXPECT_LT(bsMaxDiff(bsApplyLayer(joinedMirror[0], x), bsApplyLayer(firstTwo, x)), 1e-15);
  std::vector<FFTLayer> one(1, c2s[0]);
  EXPECT_THROW(fft.joinLayers(one), std::invalid_argument);
}

// The unjoined coefficient-to-slot list with scale 2 and then the slot-to-coefficient list with
// scale 1 return the vector (the inverse butterflies undo the forward ones block by block).
TEST_F(FFTLayerTest, UnjoinedCoef2SlotThenSlot2CoefIsTheIdentity)
{
  std::vector<FFTLayer> c2s, s2c;
  fft.calculateLayersCoef2Slot(c2s, 2.0);
  fft.calculateLayersSlot2Coef(s2c, 1.0);
  for (int seed = 1; seed <= 3; ++seed) {
    const auto x = bsValues(n, true, seed);
    EXPECT_LT(bsMaxDiff(applyAll(s2c, applyAll(c2s, x)), x), 1e-14);
  }
  // With scale s the round trip is scaled by s / 2.
  fft.calculateLayersCoef2Slot(c2s, 6.0);
  const auto x = bsValues(n, true);
  auto y = applyAll(s2c, applyAll(c2s, x));
  for (auto& v : y)
    v /= 3.0;
  EXPECT_LT(bsMaxDiff(y, x), 1e-14);
}

TEST_F(FFTLayerTest, MergeRules)
{
  FFTLayer identity(utils);
  identity.getCoefsForRot(0).assign(n, 1.0);
  FFTLayer layer(utils);
  for (int r : {0, 3, 6})
    for (int j = 0; j < n; ++j)
      layer.getCoefsForRot(r)[static_cast<std::size_t>(j)] = {r + j * 0.5, 1.0 - j};
  for (bool identityFirst : {true, false}) {
    FFTLayer out(utils);
    out.getCoefsForRot(5)[0] = 9.0; // cleared by the merge
    if (identityFirst)
      identity.mergeWith(layer, out);
    else
      layer.mergeWith(identity, out);
    EXPECT_EQ(out.getCoefficients(), layer.getCoefficients());
  }
  // h + h = n: two layers of amounts {0, h, n - h} with h = n / 2 merge into {0, n / 2}.
  std::vector<FFTLayer> c2s;
  fft.calculateLayersCoef2Slot(c2s, 1.0);
  FFTLayer out(utils);
  c2s[0].mergeWith(c2s[0], out);
  EXPECT_EQ(amountsOf(out), (std::set<int>{0, n / 2}));
  const auto x = bsValues(n, true);
  EXPECT_LT(bsMaxDiff(bsApplyLayer(out, x), bsApplyLayer(c2s[0], bsApplyLayer(c2s[0], x))), 1e-15);
  // An empty side leaves the result empty.
  FFTLayer empty(utils);
  empty.mergeWith(layer, out);
  EXPECT_TRUE(out.getCoefficients().empty());
}

TEST_F(FFTLayerTest, MockupEncodingScales)
{
  std::vector<FFTLayer> c2s;
  fft.calculateLayersCoef2Slot(c2s, 1.0);
  fft.joinLayers(c2s);
  fft.encodeLayers(c2s, 12, true);
  const double delta = he->getDefaultScale();
  for (const auto& [r, p] : c2s[0].getEncoded()) {
    EXPECT_EQ(p.getScale(), delta * delta);
    EXPECT_EQ(p.getChainIndex(), 12);
  }
  for (const auto& [r, p] : c2s[1].getEncoded())
    EXPECT_EQ(p.getScale(), delta);
  EXPECT_EQ(fft.getLayerScale(1, 12, false), delta);
  EXPECT_EQ(fft.getLayerScale(0, 12, false), delta);
}

TEST_F(FFTLayerTest, RotationGraphs)
{
  struct Case
  {
    std::vector<int> amounts;
    std::vector<std::array<int, 4>> expected; // amount, from, by, level
  };
  const Case cases[] = {
      {{0, 1, 3}, {{0, 0, 0, 0}, {1, 0, 1, 1}, {3, 1, 2, 2}}},
      {{0, 7}, {{0, 0, 0, 0}, {7, 0, -1, 1}}},
      {{0}, {{0, 0, 0, 0}}},
      // The search stops once the last amount is reached: 5 keeps +4 from 1.
      {{0, 1, 2, 3, 5, 6, 7},
       {{0, 0, 0, 0}, {1, 0, 1, 1}, {2, 0, 2, 1}, {3, 1, 2, 2}, {5, 1, 4, 2}, {6, 0, -2, 1}, {7, 0, -1, 1}}},
  };
  for (const Case& c : cases) {
    FFTLayer layer = makeLayer(c.amounts);
    layer.createRotationDependencyMap();
    ASSERT_EQ(layer.getRotationFrom().size(), c.expected.size());
    for (const auto& e : c.expected) {
      EXPECT_EQ(layer.getRotationFrom().at(e[0]), e[1]) << "amount " << e[0];
      EXPECT_EQ(layer.getRotationBy().at(e[0]), e[2]) << "amount " << e[0];
      EXPECT_EQ(layer.getRotationLevel().at(e[0]), e[3]) << "amount " << e[0];
    }
    // Built once: a second call keeps the graph.
    layer.createRotationDependencyMap();
    EXPECT_EQ(layer.getRotationFrom().size(), c.expected.size());
  }
}

TEST_F(FFTLayerTest, UnreachableAndRootlessLayersAreRefused)
{
  FFTLayer unreachable = makeLayer({0, 5});
  testing::internal::CaptureStdout();
  EXPECT_THROW(
      {
        try {
          unreachable.createRotationDependencyMap();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "unreachable rotations");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1 unreachable rotations in layer out of 2\n");
  EXPECT_TRUE(unreachable.getRotationFrom().empty());

  // Without amount 0 no job could start the others: refused when the graph is built.
  for (const std::vector<int>& amounts : {std::vector<int>{1, 2}, std::vector<int>{}}) {
    FFTLayer rootless = makeLayer(amounts);
    EXPECT_THROW(rootless.createRotationDependencyMap(), std::runtime_error);
    CTile c = bsEncrypt(*he, bsValues(n), 10);
    EXPECT_THROW(rootless.processCiphertextByLayer(c), std::logic_error);
  }
}

// A layer applied to a mockup ciphertext equals the layer applied in the clear, through the
// rotation graph, on 1 and 4 threads.
TEST_F(FFTLayerTest, ProcessCiphertextByLayer)
{
  std::vector<FFTLayer> c2s;
  fft.calculateLayersCoef2Slot(c2s, 1.0);
  fft.joinLayers(c2s);
  fft.encodeLayers(c2s, 12, true);
  fft.createRotationDependencyMaps(c2s);
  const auto x = bsValues(n, true);
  const int saved = omp_get_max_threads();
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    for (const auto& layer : c2s) {
      CTile c = bsEncrypt(*he, x, 12);
      layer.processCiphertextByLayer(c);
      EXPECT_EQ(c.getChainIndex(), 12);
      EXPECT_LT(bsMaxDiff(bsDecrypt(c), bsApplyLayer(layer, x)), 1e-13);
    }
    CTile c = bsEncrypt(*he, x, 12);
    fft.processCiphertextByLayers(c2s, c);
    EXPECT_LT(bsMaxDiff(bsDecrypt(c), applyAll(c2s, x)), 1e-13);
  }
  omp_set_num_threads(saved);
  // Only amount 0: one job, the input times the diagonal.
  FFTLayer single = makeLayer({0});
  single.createRotationDependencyMap();
  std::vector<std::shared_ptr<CTile>> rotations;
  single.getAllRotationsOf(bsEncrypt(*he, x, 10), rotations);
  ASSERT_EQ(rotations.size(), static_cast<std::size_t>(n));
  ASSERT_TRUE(rotations[0]);
  for (int t = 1; t < n; ++t)
    EXPECT_FALSE(rotations[static_cast<std::size_t>(t)]);
  CTile c = bsEncrypt(*he, x, 10);
  single.processCiphertextByLayer(c);
  EXPECT_LT(bsMaxDiff(bsDecrypt(c), bsApplyLayer(single, x)), 1e-13);
}

// Layers of many diagonals run baby-step giant-step: the input is rotated by the baby amounts
// only, the result still equals the layer applied in the clear, and a stored body (the plain
// diagonals) loads back into the same layer, on 1 and 3 threads.
TEST(FFTLayerGiantStepTest, LargeLayersMatchTheClearAndRoundTrip)
{
  const ScopedOutputDir outputDir; // the set-up's material directory, removed afterwards
  constexpr int slots = 256;
  auto he = bsMockup(slots, 20);
  SealBootstrapUtils utils{*he, bsConfig(true, true, true, false), 0};
  FFTUtils fft{utils};
  std::vector<FFTLayer> layers;
  fft.calculateLayersSlot2Coef(layers, 1.0);
  fft.joinLayers(layers);
  fft.encodeLayers(layers, 12, false);
  fft.createRotationDependencyMaps(layers);
  const auto x = bsValues(slots, true);
  const int saved = omp_get_max_threads();
  for (const FFTLayer& layer : layers) {
    // Four butterfly layers each: 31 amounts (-15 ... 15) and the 16 multiples of 16.
    ASSERT_LT(layer.getGiantStep(), slots);
    EXPECT_LT(layer.getRotationFrom().size(), layer.getEncoded().size() / 2);
    std::stringstream body;
    layer.storeEncodedLayerToFile(body);
    FFTLayer loaded(utils);
    loaded.loadEncodedLayerFromFile(body, 12, layer.getEncoded().begin()->second.getScale());
    loaded.createRotationDependencyMap();
    EXPECT_EQ(loaded.getGiantStep(), layer.getGiantStep());
    const auto expected = bsApplyLayer(layer, x);
    for (int threads : {1, 3}) {
      SCOPED_TRACE(threads);
      omp_set_num_threads(threads);
      for (const FFTLayer* l : std::array<const FFTLayer*, 2>{&layer, &loaded}) {
        CTile c = bsEncrypt(*he, x, 12);
        l->processCiphertextByLayer(c);
        EXPECT_EQ(c.getChainIndex(), 12);
        EXPECT_LT(bsMaxDiff(bsDecrypt(c), expected), 1e-12);
      }
    }
  }
  omp_set_num_threads(saved);
}

TEST_F(FFTLayerTest, BodyRoundTripAndDebugPrint)
{
  FFTLayer layer = makeLayer({0, 1, 3}, 9);
  std::stringstream ss;
  layer.storeEncodedLayerToFile(ss);
  FFTLayer loaded(utils);
  loaded.loadEncodedLayerFromFile(ss, 9, he->getDefaultScale());
  ASSERT_EQ(loaded.getEncoded().size(), 3U);
  Encoder enc(*he);
  for (const auto& [r, p] : layer.getEncoded())
    EXPECT_EQ(enc.decodeComplex(loaded.getEncoded().at(r)), enc.decodeComplex(p));
  EXPECT_TRUE(loaded.getCoefficients().empty());
  std::ostringstream out;
  loaded.debugPrint("L", 1, out);
  EXPECT_EQ(out.str(), "Layer L with 3 rotations\nrotation 0\nrotation 1\nrotation 3\n");
}

} // namespace
} // namespace orvane
