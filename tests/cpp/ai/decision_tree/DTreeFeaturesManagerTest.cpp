// The features manager: the scale-and-round and stored-threshold mappings, the evaluator bound it
// picks, the refused settings and its saved form.

#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/model/PlainModelHyperParams.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace orvane::test {

namespace {

// Scale-and-round settings: S = 500, bins of b, one range (0, 100).
PlainModelHyperParams scaleParams(int binSize)
{
  PlainModelHyperParams hp;
  hp.featuresScaleTarget = 500;
  hp.featuresBinSize = binSize;
  hp.featureRanges = {{0.0, 100.0}};
  return hp;
}

// A manager storing {0.5, 1.5, 2.5} for feature 0 and nothing for feature 1.
DTreeFeaturesManager storedManager()
{
  PlainModelHyperParams hp;
  hp.storeThresholds = true;
  return DTreeFeaturesManager(hp, {{2.5, 0.5, 1.5}, {}});
}

std::string savedForm(const DTreeFeaturesManager& m)
{
  std::ostringstream out;
  m.save(out);
  return out.str();
}

} // namespace

TEST(DTreeFeaturesManagerTest, ScaleAndRoundTable)
{
  struct Row
  {
    const char* name;
    int bin;
    double x;
    bool threshold;
    double expected;
  };
  // a = S / (max - min) (x - min) / b; r = round(a), halves away from zero.
  const Row rows[] = {
      {"feature 37, bin 10: round(18.5) = 19", 10, 37, false, 190.0 / 600},
      {"threshold 37, bin 10: 5 above 190", 10, 37, true, 195.0 / 600},
      {"feature 36, bin 10", 10, 36, false, 180.0 / 600},
      {"threshold below the range: round(-1.5) = -2", 10, -3, true, (5 - 20.0) / 600},
      {"threshold, bin 1 adds nothing", 1, 37, true, 185.0 / 600},
      {"threshold, bin 3 adds 1: round(61.67) = 62", 3, 37, true, (1 + 62 * 3.0) / 600},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const DTreeFeaturesManager m(scaleParams(r.bin), {});
    const double got = r.threshold ? m.mapThresholdValue(r.x, 0) : m.mapFeatureValue(r.x, 0);
    EXPECT_NEAR(got, r.expected, 1e-12);
    EXPECT_EQ(got, m.mapUsingScale(r.x, 0, r.threshold));
  }
  EXPECT_NEAR(DTreeFeaturesManager(scaleParams(10), {}).mapFeatureValue(37, 0), 0.31667, 1e-5);
  EXPECT_NEAR(DTreeFeaturesManager(scaleParams(10), {}).mapThresholdValue(37, 0), 0.325, 1e-12);
  // A feature without a range.
  EXPECT_EQ(assertConditionOf([] { DTreeFeaturesManager(scaleParams(10), {}).mapFeatureValue(1, 1); }),
            "featureRanges.size() > featureIndex");
}

TEST(DTreeFeaturesManagerTest, StoredThresholdsTable)
{
  const DTreeFeaturesManager m = storedManager();
  const struct
  {
    double x;
    bool threshold;
    double expected;
  } rows[] = {
      {1.5, true, 2.0 / 4},  {0.5, true, 1.0 / 4},  {2.5, true, 3.0 / 4},   {1.5, false, 2.5 / 4},
      {1.0, false, 1.5 / 4}, {3.0, false, 3.5 / 4}, {-7.0, false, 0.5 / 4}, {2.5, false, 3.5 / 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.x) + (r.threshold ? " threshold" : " feature"));
    EXPECT_EQ(r.threshold ? m.mapThresholdValue(r.x, 0) : m.mapFeatureValue(r.x, 0), r.expected);
  }
  EXPECT_EQ(m.getNumUniqueThresholds(0), 3);
  EXPECT_EQ(m.getNumUniqueThresholds(1), 0);
  // No stored value: every feature value lands at 0.5 / 1; NaN goes right of every threshold.
  EXPECT_EQ(m.mapFeatureValue(5, 1), 0.5);
  EXPECT_EQ(m.mapFeatureValue(std::numeric_limits<double>::quiet_NaN(), 0), 3.5 / 4);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.mapThresholdValue(1.0, 0); }),
            "Failed encoding the given threshold. The given threshold value (1.000000) is not found in the set of the "
            "stored thresholds.");
  EXPECT_THROW(m.mapFeatureValue(1, 2), std::out_of_range);
}

TEST(DTreeFeaturesManagerTest, RoundingBeforeStoringMergesThresholdsOfOneBin)
{
  PlainModelHyperParams hp = scaleParams(10);
  hp.storeThresholds = true;
  hp.roundBeforeStoringThresholds = true;
  // a = x / 2: 36.2 and 36.5 both round to bin 18, 50 to bin 25.
  const DTreeFeaturesManager m(hp, {{36.2, 36.5, 50.0}});
  EXPECT_EQ(m.getNumUniqueThresholds(0), 2);
  // Thresholds map through their rounded value; the feature 36.4 (bin 18) lies below the rounded
  // threshold of bin 18 (5 above it).
  EXPECT_EQ(m.mapThresholdValue(36.2, 0), 1.0 / 3);
  EXPECT_EQ(m.mapThresholdValue(36.5, 0), 1.0 / 3);
  EXPECT_EQ(m.mapFeatureValue(36.4, 0), 0.5 / 3);
  EXPECT_EQ(m.mapFeatureValue(60, 0), 2.5 / 3);
}

TEST(DTreeFeaturesManagerTest, PassthroughAndEvaluatorBounds)
{
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 4, 40, 10));
  const DTreeFeaturesManager none(PlainModelHyperParams(), {});
  EXPECT_EQ(none.mapFeatureValue(12.5, 3), 12.5);
  EXPECT_EQ(none.mapThresholdValue(-4.25, 7), -4.25);
  const struct
  {
    const char* name;
    DTreeFeaturesManager manager;
    double bound;
  } rows[] = {{"passthrough", none, 10.0}, {"stored", storedManager(), 1.0}, {"scaled", {scaleParams(4), {}}, 1.0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto e = std::dynamic_pointer_cast<DTreeDefaultEvaluator>(r.manager.createEvaluator(*he, 3, 2));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getMaxPossibleAbsOfDiff(), r.bound);
    EXPECT_EQ(e->getGRep(), 3);
    EXPECT_EQ(e->getFRep(), 2);
  }
}

// Raw values are compared with a bound of 10: close to a threshold the comparison blurs. The
// distances below which it errs by more than 0.01 come from an independent evaluation of the two
// sign polynomials on the same grid (numpy: 0.0891, 0.0427, 0.00955, 1.78); refused pairs blur all.
TEST(DTreeFeaturesManagerTest, PassthroughBlurWidth)
{
  const struct
  {
    int gRep;
    int fRep;
    double width;
  } rows[] = {{3, 1, 0.0891}, {3, 2, 0.0427}, {4, 2, 0.00955}, {1, 1, 1.78}, {0, 0, 10}, {-1, 2, 10}};
  for (const auto& r : rows)
    EXPECT_NEAR(DTreeFeaturesManager::getPassthroughBlurWidth(r.gRep, r.fRep), r.width, r.width * 0.01)
        << r.gRep << " " << r.fRep;
}

// Stored thresholds lie 0.5 / (n + 1) from the mapped values: the sign repetitions are raised to
// the least total that resolves every feature's comparisons within 1e-5 (expected pairs and the
// errors of the asked ones from an independent evaluation of the two sign polynomials).
TEST(DTreeFeaturesManagerTest, RepetitionsAreRaisedUntilTheStoredThresholdsResolve)
{
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 4, 40, 10));
  struct Row
  {
    const char* name;
    std::vector<int> counts; // stored thresholds per feature
    std::pair<int, int> asked;
    std::pair<int, int> expected;
  };
  const Row rows[] = {
      {"3 thresholds: (3, 2) resolves them", {3}, {3, 2}, {3, 2}},
      {"63 thresholds: (3, 2) errs by 9.3e-6", {63, 0}, {3, 2}, {3, 2}},
      {"64 thresholds: (3, 2) errs by 1.3e-5, one more f", {64}, {3, 2}, {3, 3}},
      {"1 threshold: (3, 1) errs by 2.2e-3", {1}, {3, 1}, {3, 2}},
      {"1 threshold: (2, 1) errs by 1.0e-3", {1}, {2, 1}, {2, 2}},
      {"250 thresholds: (3, 2) errs by 0.14; a g step is cheaper than two f steps", {250}, {3, 2}, {4, 2}},
      {"277 thresholds: (3, 2) errs by 0.17", {2, 60, 277}, {3, 2}, {4, 2}},
      {"277 thresholds: (3, 4) errs by 3.0e-6", {277}, {3, 4}, {3, 4}},
      {"277 thresholds from (5, 1), which errs by 6.1e-3", {277}, {5, 1}, {5, 2}},
      {"1000 thresholds from the defaults (3, 1)", {1000}, {3, 1}, {5, 2}},
      {"100000 thresholds", {100000}, {3, 2}, {8, 2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::set<double>> thresholds;
    for (int n : r.counts) {
      std::set<double> values;
      for (int k = 0; k < n; ++k)
        values.insert(k * 0.5);
      thresholds.push_back(std::move(values));
    }
    PlainModelHyperParams hp;
    hp.storeThresholds = true;
    hp.gRep = r.asked.first;
    hp.fRep = r.asked.second;
    const DTreeFeaturesManager m(hp, thresholds);
    EXPECT_EQ(m.getResolvingRepetitions(r.asked.first, r.asked.second), r.expected);
    const auto e = std::dynamic_pointer_cast<DTreeDefaultEvaluator>(m.createEvaluator(*he, hp.gRep, hp.fRep));
    ASSERT_TRUE(e);
    EXPECT_EQ(std::make_pair(e->getGRep(), e->getFRep()), r.expected);
    // A manager built for other repetitions, or loaded, finds the same pair.
    hp.gRep = 1;
    EXPECT_EQ(DTreeFeaturesManager(hp, thresholds).getResolvingRepetitions(r.asked.first, r.asked.second), r.expected);
  }
  // The other modes, and pairs the evaluator refuses, keep what was asked.
  PlainModelHyperParams stored;
  stored.storeThresholds = true;
  const std::vector<std::set<double>> many = {{0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0}};
  EXPECT_EQ(DTreeFeaturesManager(stored, many).getResolvingRepetitions(0, 0), std::make_pair(0, 0));
  EXPECT_EQ(DTreeFeaturesManager(stored, many).getResolvingRepetitions(-1, 2), std::make_pair(-1, 2));
  EXPECT_EQ(DTreeFeaturesManager(PlainModelHyperParams(), many).getResolvingRepetitions(1, 1), std::make_pair(1, 1));
  EXPECT_EQ(DTreeFeaturesManager(scaleParams(4), many).getResolvingRepetitions(1, 1), std::make_pair(1, 1));
  EXPECT_EQ(DTreeFeaturesManager(stored, {{}, {}}).getResolvingRepetitions(1, 1), std::make_pair(1, 1));
}

// A NaN goes by its feature's route: above every stored threshold (right), below them (left), or
// refused when the feature's nodes disagree; the scale and passthrough modes refuse it. Each
// refusal names the feature and says to impute.
TEST(DTreeFeaturesManagerTest, MissingValuesFollowTheFeatureRoute)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PlainModelHyperParams stored;
  stored.storeThresholds = true;
  const std::vector<std::set<double>> thresholds = {{0.5, 1.5, 2.5}, {0.5}, {0.5, 1.5}, {0.5}};
  const DTreeFeaturesManager m(
      stored, thresholds,
      {DTreeFeaturesManager::NAN_LEFT, DTreeFeaturesManager::NAN_RIGHT, DTreeFeaturesManager::NAN_REFUSED});
  struct Row
  {
    const char* name;
    const DTreeFeaturesManager& manager;
    int feature;
    double expected;
    const char* message;
  };
  const DTreeFeaturesManager passthrough(PlainModelHyperParams(), thresholds);
  const DTreeFeaturesManager scaled(scaleParams(4), {});
  const Row rows[] = {
      {"left: below the first of 3", m, 0, 0.5 / 4, ""},
      {"right: above the only one", m, 1, 1.5 / 2, ""},
      {"nodes disagree", m, 2, 0,
       "feature 2: a missing value (NaN) cannot be encrypted: the trees send it left at some "
       "nodes of this feature and right at others; impute missing values before encrypting"},
      {"a feature beyond the routes goes right", m, 3, 1.5 / 2, ""},
      {"no routes: right", storedManager(), 0, 3.5 / 4, ""},
      {"passthrough", passthrough, 0, 0,
       "feature 0: the value nan is not a finite number within [-7.5, 10.5], the values within "
       "10 of every threshold of the feature; impute missing values before encrypting"},
      {"scaled", scaled, 0, 0,
       "feature 0: the value nan is not a number within the feature's range [0, 100]; impute "
       "missing values before encrypting"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (*r.message == '\0')
      EXPECT_EQ(r.manager.mapFeatureValue(nan, r.feature), r.expected);
    else
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.manager.mapFeatureValue(nan, r.feature); }), r.message);
  }
  EXPECT_EQ(m.getNanRoute(2), DTreeFeaturesManager::NAN_REFUSED);
  EXPECT_EQ(m.getNanRoute(-1), DTreeFeaturesManager::NAN_RIGHT);
  // Other values map as without routes.
  EXPECT_EQ(m.mapFeatureValue(1.0, 2), 1.5 / 3);

  // The routes are saved; a saved route other than 0, 1 and 2 is refused.
  const std::string bytes = savedForm(m);
  DTreeFeaturesManager loaded;
  std::istringstream in(bytes);
  loaded.load(in);
  EXPECT_EQ(loaded.getNanRoutes(), m.getNanRoutes());
  EXPECT_EQ(loaded.mapFeatureValue(nan, 0), 0.5 / 4);
  std::string bad = bytes;
  const int seven = 7;
  std::memcpy(&bad[bad.size() - 4], &seven, 4);
  DTreeFeaturesManager target;
  std::istringstream badIn(bad);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(badIn); }),
            "the saved tree model is damaged: the NaN route of feature 2 is 7, not 0, 1 or 2");
  EXPECT_TRUE(target.getThresholds().empty());
}

TEST(DTreeFeaturesManagerTest, RefusesSettingsThatBreakTheScaling)
{
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row
  {
    const char* name;
    int bin;
    double scale;
    std::pair<double, double> range;
    const char* start;
  };
  const Row rows[] = {
      {"bin 0", 0, 500, {0, 1}, "features_bin_size must be at least 1"},
      {"scale 0", 4, 0, {0, 1}, "features_scale_target must be a positive finite number"},
      {"scale NaN", 4, nan, {0, 1}, "features_scale_target must be a positive finite number"},
      {"min = max", 4, 500, {1, 1}, "feature_ranges[0] must hold finite bounds with min < max"},
      {"min > max", 4, 500, {2, 1}, "feature_ranges[0] must hold finite bounds with min < max"},
      {"infinite max", 4, 500, {0, inf}, "feature_ranges[0] must hold finite bounds"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PlainModelHyperParams hp;
    hp.featuresBinSize = r.bin;
    hp.featuresScaleTarget = r.scale;
    hp.featureRanges = {r.range};
    const std::string err = errorOf<std::invalid_argument>([&] { DTreeFeaturesManager(hp, {}); });
    EXPECT_EQ(err.rfind(r.start, 0), 0u) << err;

    // The same settings in a saved manager are refused at load, leaving the target unchanged.
    PlainModelHyperParams good = scaleParams(4);
    std::string bytes = savedForm(DTreeFeaturesManager(good, {}));
    // Offsets: 2 bools, size_t 0 sets, then the scale (double), bin (int32), size_t 1, min, max.
    std::memcpy(&bytes[10], &r.scale, 8);
    std::memcpy(&bytes[18], &r.bin, 4);
    std::memcpy(&bytes[30], &r.range.first, 8);
    std::memcpy(&bytes[38], &r.range.second, 8);
    DTreeFeaturesManager target = storedManager();
    const std::string before = savedForm(target);
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(savedForm(target), before);
  }
}

TEST(DTreeFeaturesManagerTest, SaveLoadKeepsTheMappings)
{
  PlainModelHyperParams hp = scaleParams(10);
  hp.storeThresholds = true;
  hp.roundBeforeStoringThresholds = true;
  const DTreeFeaturesManager m(hp, {{10.0, 37.0, 90.0}});
  const std::string bytes = savedForm(m);
  DTreeFeaturesManager loaded;
  std::istringstream in(bytes);
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(savedForm(loaded), bytes);
  for (double x : {-5.0, 10.0, 36.0, 37.0, 80.0, 200.0})
    EXPECT_EQ(loaded.mapFeatureValue(x, 0), m.mapFeatureValue(x, 0));
  EXPECT_EQ(loaded.mapThresholdValue(37.0, 0), m.mapThresholdValue(37.0, 0));

  // Every truncation throws and leaves the manager as it was.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    DTreeFeaturesManager target;
    std::istringstream cut(bytes.substr(0, n));
    EXPECT_THROW(target.load(cut), std::runtime_error) << n;
    EXPECT_EQ(savedForm(target), savedForm(DTreeFeaturesManager())) << n;
  }
}

TEST(DTreeFeaturesManagerTest, LoadRefusesThresholdsOutOfOrderOrRank)
{
  const std::string good = savedForm(storedManager());
  // Layout: 2 bools, size_t 2, size_t 3, then (double, int32) x 3 from offset 18.
  const auto patched = [&](std::size_t offset, const void* bytes, std::size_t n) {
    std::string s = good;
    std::memcpy(&s[offset], bytes, n);
    return s;
  };
  const double big = 9.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int rankFive = 5;
  const std::size_t hugeCount = DTreeFeaturesManager::MAX_NUM_FEATURES + 1;
  const std::string rows[] = {
      patched(18, &big, 8),      // 9.0 before 1.5: not ascending
      patched(18, &nan, 8),      // not finite
      patched(26, &rankFive, 4), // rank 5 for the first
      patched(2, &hugeCount, 8), // more feature sets than allowed
  };
  for (const std::string& bytes : rows) {
    DTreeFeaturesManager target;
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_TRUE(target.getThresholds().empty());
  }
}

TEST(DTreeFeaturesManagerTest, DebugPrint)
{
  std::ostringstream stored;
  storedManager().debugPrint("t", VERBOSITY_EXTRA_DETAILED, stored);
  EXPECT_EQ(stored.str().substr(0, 17), "featuresManager t");
  EXPECT_NE(stored.str().find("2 features.\nfeature #0 is compared with 3 unique thresholds.\n"), std::string::npos);
  EXPECT_NE(stored.str().find("thresholds of feature #0:"), std::string::npos);
  std::ostringstream scaled;
  DTreeFeaturesManager(scaleParams(10), {}).debugPrint("", VERBOSITY_REGULAR, scaled);
  EXPECT_EQ(scaled.str(),
            "featuresManager\nfeaturesScaleTarget = 500\nfeaturesBinSize = 10\nfeatureRanges:\n{(0, 100)}\n");
  std::ostringstream none;
  storedManager().debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

} // namespace orvane::test
