// The plain ARIMA model: forecasts against hand computations, the hyper-parameter refusals, input
// checks, metadata, printing and its place in the plain-model factory.
#include "ArimaTestUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/FileUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

// With theta1 = 0 the past errors drop out, so the first two rows are short sums. For p=1 d=0 the
// forecast is 1 + 0.5 * 4 = 3. For p=1 d=1 the differences of 1, 2, 4 are 1 and 2, the next
// difference is 1 * 2 = 2, and adding back the last value 4 gives 6.
TEST(ArimaPlainTest, Forecasts)
{
  struct Row
  {
    std::string name;
    PlainModelHyperParams hp;
    std::vector<double> series;
    double expected;
  };
  // p = 2, d = 0, theta1 = 0.5 over 1, 3, 2, 4: AR(t) = 0.1 + 0.4 x_{t-1} - 0.2 x_{t-2};
  // err_2 = 2 - (0.1 + 1.2 - 0.2) = 0.9; err_3 = 4 - (0.1 + 0.8 - 0.6 + 0.45) = 3.25;
  // forecast = 0.1 + 1.6 - 0.4 + 1.625 = 2.925.
  // p = 1, d = 1, theta1 = -0.5 over 1, 2, 4, 5 (differences 1, 2, 1): AR(t) = 0.5 x_{t-1};
  // err_1 = 2 - 0.5 = 1.5; err_2 = 1 - (1 - 0.75) = 0.75; next difference 0.5 - 0.375 = 0.125, plus 5.
  const Row rows[] = {
      {"p=1 d=0", arimaHyperParams(1, 0, 2, 1, {0.5}, 0), {2, 4}, 3},
      {"p=1 d=1", arimaHyperParams(1, 1, 3, 0, {1}, 0), {1, 2, 4}, 6},
      {"p=2 d=0 theta", arimaHyperParams(2, 0, 4, 0.1, {0.4, -0.2}, 0.5), {1, 3, 2, 4}, 2.925},
      {"p=1 d=1 theta", arimaHyperParams(1, 1, 4, 0, {0.5}, -0.5), {1, 2, 4, 5}, 5.125},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plain = arimaPlain(row.hp);
    // The tolerance covers rounding alone: coefficients such as 0.1 and 0.4 have no exact binary
    // form, so the hand result 2.925 need not come back bit for bit.
    EXPECT_NEAR(arimaPlainForecast(*plain, row.series), row.expected, 1e-12);
    // A series of shape [n] is taken as [n, 1].
    DoubleTensor flat({static_cast<int>(row.series.size())});
    flat.init(row.series);
    EXPECT_NEAR(plain->predict({std::make_shared<DoubleTensor>(flat)}).at(0)->at(0, 0), row.expected, 1e-12);
    // The forecast comes back as a one by one tensor, whatever the length of the series.
    const auto out = plain->predict({std::make_shared<DoubleTensor>(arimaSeriesTensor(row.series))});
    EXPECT_EQ(out.at(0)->getShape(), (std::vector<int>{1, 1}));
  }
}

// Each row spoils one thing in parameters that are otherwise accepted, and the whole message is
// compared. A new check in init that fires earlier would therefore show up here as a different
// text.
TEST(ArimaPlainTest, HyperParameterRefusals)
{
  // NaN and infinity need separate rows because they get different refusals: NaN is reported as
  // not being a number, infinity as exceeding the magnitude limit. NaN compares false with every
  // bound, so a range comparison alone is easily written in a way that lets it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row
  {
    std::string message;
    PlainModelHyperParams hp;
  };
  // Starts from training parameters for 10 values, so the negative count set next is the only
  // fault.
  PlainModelHyperParams negativeSamples = arimaTrainingHyperParams(1, 0, 10);
  negativeSamples.numSamples = -1;
  // The calls to this helper carry no value for q, so the field is overwritten afterwards.
  PlainModelHyperParams q0 = arimaHyperParams(1, 0, 4, 0, {0.5}, 0);
  q0.q = 0;
  const double inf = std::numeric_limits<double>::infinity();
  // Varies the error variance alone. The rows use it with -1 and infinity, which are refused, and
  // the end of the test uses it with 0, the lowest value that is taken.
  const auto withVarw = [](double varw) {
    PlainModelHyperParams hp = arimaHyperParams(1, 0, 4, 0, {0.5}, 0);
    hp.varw = varw;
    return hp;
  };
  // The limit is exclusive: the row with mu = -2^60, printed as -1152921504606846976, is refused,
  // and the sign does not matter. The index in phi[1] counts from 0, so it names the second
  // coefficient.
  const std::string finite = ", but it must be a finite number of magnitude below 2^60 (no context holds more): set ";
  // The p = 0 and p = 11 rows pass 0 and 11 coefficients, matching p, so that the order itself is
  // at fault and not the length of phi. The length mismatch has its own row, with p = 2 and one
  // coefficient.
  const Row rows[] = {
      {"ARIMA: PlainModelHyperParams.p = 0 is not an order the model takes (the number of past values a forecast "
       "weighs): give p of 1 to 10",
       arimaHyperParams(0, 0, 4, 0, {}, 0)},
      {"ARIMA: PlainModelHyperParams.p = 11 is not an order the model takes (the number of past values a forecast "
       "weighs): give p of 1 to 10",
       arimaHyperParams(11, 0, 4, 0, std::vector<double>(11, 0.1), 0)},
      {"ARIMA: PlainModelHyperParams.d = 2 is not an order the model takes (the number of differentiations): give d "
       "of 0 or 1",
       arimaHyperParams(1, 2, 4, 0, {0.5}, 0)},
      {"ARIMA: PlainModelHyperParams.d = -1 is not an order the model takes (the number of differentiations): give "
       "d of 0 or 1",
       arimaHyperParams(1, -1, 4, 0, {0.5}, 0)},
      {"ARIMA: PlainModelHyperParams.q = 0 is not an order the model takes (only one past error is supported): give "
       "q = 1",
       q0},
      {"ARIMA: phi must hold p = 2 coefficients, 1 given: give one coefficient per past value",
       arimaHyperParams(2, 0, 4, 0, {0.5}, 0)},
      {"ARIMA: mu and theta1 must be numbers (mu is nan, theta1 is 0): set both",
       arimaHyperParams(1, 0, 4, nan, {0.5}, 0)},
      {"ARIMA: mu and theta1 must be numbers (mu is 0, theta1 is nan): set both",
       arimaHyperParams(1, 0, 4, 0, {0.5}, nan)},
      {"ARIMA: phi[1] is nan: set every coefficient of phi to a number", arimaHyperParams(2, 0, 4, 0, {0.5, nan}, 0)},
      // A coefficient that no context holds would forecast inf or nan, or wrap.
      {"ARIMA: mu (the mean of the series) is inf" + finite + "mu to the value the fit gave",
       arimaHyperParams(1, 0, 4, inf, {0.5}, 0)},
      {"ARIMA: theta1 (the fitted moving-average coefficient) is -inf" + finite + "theta1 to the value the fit gave",
       arimaHyperParams(1, 0, 4, 0, {0.5}, -inf)},
      {"ARIMA: phi[1] (the fitted autoregressive coefficient) is 1e+300" + finite + "phi[1] to the value the fit gave",
       arimaHyperParams(2, 0, 4, 0, {0.5, 1e300}, 0)},
      {"ARIMA: mu (the mean of the series) is -1152921504606846976" + finite + "mu to the value the fit gave",
       arimaHyperParams(1, 0, 4, -std::ldexp(1.0, 60), {0.5}, 0)},
      {"ARIMA: varw, the variance of the errors, must be a finite number of 0 or more, -1 given: set varw to the "
       "fitted error variance, or leave it unset",
       withVarw(-1)},
      {"ARIMA: varw, the variance of the errors, must be a finite number of 0 or more, inf given: set varw to the "
       "fitted error variance, or leave it unset",
       withVarw(inf)},
      {"ARIMA: fitting needs num_samples, the number of values to fit on (num_samples is -1): set it", negativeSamples},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // A fresh model for each row, so the check after the refusal cannot be answered by state left
    // from an earlier row.
    ArimaPlain plain;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { plain.init(row.hp, {}, {}); }), row.message);
    EXPECT_FALSE(plain.isInitialized());
  }
  // The error variance may be unknown, or 0; coefficients just below 2^60 are taken.
  EXPECT_TRUE(std::isnan(arimaPlain(arimaHyperParams(1, 0, 4, 0, {0.5}, 0))->getErrorVariance()));
  // A variance of 0 is a known value and reads back as 0, whereas an unset one reads back as NaN.
  // Callers have to test for NaN, not for 0, to learn whether it was given.
  EXPECT_EQ(arimaPlain(withVarw(0))->getErrorVariance(), 0);
  // 2^59 is about 5.8e17, half the limit, and the two other coefficients are 1e17 in magnitude
  // with opposite signs, so large values of either sign pass.
  EXPECT_NO_THROW(arimaPlain(arimaHyperParams(1, 0, 4, std::ldexp(1.0, 59), {-1e17}, 1e17)));
}

// A window shorter than p + d + 1 is refused when the model is made (it used to pass and fail at
// predict, or at -1 with an assertion text), in either mode: a trained model forecasts with it.
TEST(ArimaPlainTest, ShortWindowRefusedAtInit)
{
  struct Row
  {
    const char* name;
    PlainModelHyperParams hp;
    std::string given;
    // The least window is p + d + 1: differencing uses up d values, the first autoregressive sum
    // needs p more, and one further value gives the first error. With p = 3 and d = 1 that is 5.
    int least;
  };
  // The last three rows sit exactly one value below the limit, at c = p + d, to pin the boundary.
  // The first two cover the values a caller gets by leaving the window out or setting it to zero.
  const Row rows[] = {
      {"not given", arimaHyperParams(1, 0, -1, 0, {0.5}, 0), "-1 (not given)", 2},
      {"zero", arimaHyperParams(2, 1, 0, 0, {0.5, 0.1}, 0), "0", 4},
      {"p values", arimaHyperParams(2, 0, 2, 0, {0.5, 0.1}, 0), "2", 3},
      {"one short with d = 1", arimaHyperParams(2, 1, 3, 0, {0.5, 0.1}, 0), "3", 4},
      {"fit mode", arimaTrainingHyperParams(3, 1, 10, 4), "4", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ArimaPlain plain;
    const std::string least = std::to_string(row.least);
    // The text for the given window comes from the row because -1 is printed with an added remark,
    // while other values are printed as plain numbers.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { plain.init(row.hp, {}, {}); }),
              "num_values_used_for_prediction is " + row.given + ", where the forecast needs at least p + d + 1 = " +
                  least + " values (p = " + std::to_string(row.hp.p) + ", d = " + std::to_string(row.hp.d) +
                  "): set num_values_used_for_prediction to " + least + " or more");
    EXPECT_FALSE(plain.isInitialized());
  }
}

// compile's reason for a ring too shallow for the window names the longest window the ring holds;
// where that is shorter than the least the model takes (p + d + 1 values), it named a window that
// the model then refused (p = 2, d = 1 at depth 3: "at most 3", where 4 is the least). It now says
// the ring cannot hold the model and names the ring that can, or the levels a requirement must hold.
TEST(ArimaPlainTest, TheDepthAdviceNamesOnlyWindowsTheModelTakes)
{
  // A window of c values costs c - p + 2 levels, so a ring of depth L holds windows of up to L + p
  // - 2 values. The least window, p + d + 1, costs d + 3 levels whatever p is. With p = 2 and d =
  // 1 at depth 3 the ring could hold 3 values but the model needs 4, which is the case the advice
  // must treat separately.
  struct Row
  {
    const char* name;
    int p;
    int d;
    int maxDepth;
    // Filled in the rows as slot count, depth and the call that selects that ring. An empty call
    // text drops the advice to make the call, and a default-made value stands for no larger ring
    // having been searched.
    DeepestRing deepest;
    std::string advice;
  };
  // This fragment occurs only in the advice for rings that cannot hold the least window, so the
  // loop below uses it to tell the two kinds of row apart.
  const std::string cannot = "levels, fewer than the ";
  // Traced through the formula, depth 21 with p = 2 holds 21 + 2 - 2 = 21 values, and depth 9 with
  // p = 1 holds 9 + 1 - 2 = 8. With p = 3 and d = 1 the least window needs 4 levels, more than the
  // 3 of the largest ring, so no ring is recommended.
  const Row rows[] = {
      {"the least window fits, d = 0", 2, 0, 3, {16384, 21, ""}, "set num_values_used_for_prediction to at most 3."},
      {"the least window fits, d = 1", 2, 1, 4, {16384, 21, ""}, "set num_values_used_for_prediction to at most 4."},
      {"one level short, a larger ring searched",
       2,
       1,
       3,
       {16384, 21, ""},
       "this ring holds 3 levels, fewer than the 4 of the shortest window this model takes (p + d + 1 = 4 values), "
       "so it cannot hold this model. A larger ring holds it: the ring of 16384 slots (depth 21) holds windows of up "
       "to 21 values; its reason names the window that fits there."},
      {"no level, the slot count fixed",
       1,
       0,
       0,
       {8192, 9, "set_fixed_num_slots(8192)"},
       "this ring holds 0 levels, fewer than the 3 of the shortest window this model takes (p + d + 1 = 2 values), "
       "so it cannot hold this model. A larger ring holds it: the ring of 8192 slots (depth 9) holds windows of up to "
       "8 values; call set_fixed_num_slots(8192) to fit there."},
      {"no ring holds it",
       3,
       1,
       2,
       {16384, 3, ""},
       "this ring holds 2 levels, fewer than the 4 of the shortest window this model takes (p + d + 1 = 5 values), "
       "so it cannot hold this model, nor does any other: the ring of 16384 slots, the largest, holds 3 levels. "
       "Lower the fractional precision (set_fractional_part_precision) so that the rings hold more levels, or "
       "forecast in the clear."},
      {"the user's requirement", 2, 1, 3, DeepestRing(),
       "this ring holds 3 levels, fewer than the 4 of the shortest window this model takes (p + d + 1 = 4 values), "
       "so it cannot hold this model: give a requirement of at least 4 levels (multiplication_depth), on a ring "
       "large enough to build them."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Long enough to exceed each depth in the rows: it costs 29 to 31 levels for p of 3 down to 1,
    // while the deepest ring listed has 21.
    const int c = 30;
    const auto plain = arimaPlain(arimaHyperParams(row.p, row.d, c, 0, std::vector<double>(row.p, 0.1), 0));
    // The third argument is the cost of the 30-value window in levels, worked out here by the same
    // formula the message quotes.
    EXPECT_EQ(plain->getModelDepthAdvice(row.maxDepth, row.deepest, c - row.p + 2),
              "The forecast's window of 30 values (num_values_used_for_prediction) costs c - p + 2 = " +
                  std::to_string(c - row.p + 2) + " levels (p = " + std::to_string(row.p) + "): " + row.advice);
    // A window named is one the model takes, and the depth holds it.
    const std::size_t at = row.advice.find("at most ");
    if (row.advice.find(cannot) == std::string::npos) {
      // Must stop the test when the phrase is absent: adding 8 to npos wraps round to 7, and the
      // number would then be read from an unrelated place in the text.
      ASSERT_NE(at, std::string::npos);
      // The phrase searched for is 8 characters long, so the number starts right after it, and
      // stoi stops at the closing full stop.
      const int window = std::stoi(row.advice.substr(at + 8));
      EXPECT_NO_THROW(arimaPlain(arimaHyperParams(row.p, row.d, window, 0, std::vector<double>(row.p, 0.1), 0)));
      // For the second row this is 4 - 2 + 2 = 4 levels against a depth of 4, so the advice names
      // the longest window that fits.
      EXPECT_LE(window - row.p + 2, row.maxDepth);
    } else {
      // The least window the model takes costs more than the ring holds.
      EXPECT_ANY_THROW(
          arimaPlain(arimaHyperParams(row.p, row.d, row.p + row.d, 0, std::vector<double>(row.p, 0.1), 0)));
      // The cost of the least window, (p + d + 1) - p + 2, in which p cancels out. The rows give 4
      // > 3, 3 > 0, 4 > 2 and 4 > 3.
      EXPECT_GT(row.d + 3, row.maxDepth);
    }
  }
}

// No model file is read: every file, whether it exists or not, is refused naming it (the refusal
// used to be an assertion text naming a source file), and the model stays empty.
TEST(ArimaPlainTest, ModelFilesAreRefusedNamingThem)
{
  const std::string dir = FileUtils::createUniqueTempDir();
  const std::string csv = dir + "/series.csv";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file, so it is complete on disk before a row refers to it.
  std::ofstream(csv) << "1,2,3\n";
  const std::string tail = ": it takes its orders and coefficients from the hyper-parameters alone; pass no files";
  const PlainModelHyperParams hp = arimaHyperParams(1, 0, 4, 0, {0.5}, 0);
  struct Row
  {
    const char* name;
    std::vector<std::string> files;
    std::string given;
  };
  // The readable file, the missing one and the directory give the same exception type and wording,
  // so the refusal hangs on a name being passed, not on whether it can be opened. Several names
  // are joined with a comma and a space.
  const Row rows[] = {
      {"an existing CSV file", {csv}, csv},
      {"a missing JSON file", {"/nonexistent/arima.json"}, "/nonexistent/arima.json"},
      {"a directory", {dir}, dir},
      {"two files", {"a.csv", "b.csv"}, "a.csv, b.csv"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ArimaPlain plain;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { plain.initFromFiles(hp, row.files); }),
              "The ARIMA model reads no model file, given " + row.given + tail);
    EXPECT_FALSE(plain.isInitialized());
  }
  ArimaPlain plain;
  // The form that takes open streams refuses too, and takes the name for its message from the list
  // of names beside the streams.
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { plain.init(hp, {std::make_shared<std::istringstream>("{}")}, {"a.json"}); }),
      "The ARIMA model reads no model file, given a.json" + tail);
  EXPECT_FALSE(plain.isInitialized());
  // The object that was just refused is used again on purpose: a refusal must leave it fit for a
  // later valid init.
  plain.initFromFiles(hp, {});
  EXPECT_TRUE(plain.isInitialized());
  // A failed EXPECT does not leave the test, so the directory is still removed after one. An
  // ASSERT placed above this line would skip the removal.
  FileUtils::removeDir(dir);
}

TEST(ArimaPlainTest, PredictionRefusals)
{
  const auto plain = arimaPlain(arimaHyperParams(2, 1, 5, 0, {0.5, 0.1}, 0.2));
  // The model has a window of 5, while p + d + 1 is 4. The 4 values given would thus suit a model
  // with a shorter window, and the message offers that as a second way out.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              arimaPlainForecast(*plain, {1, 2, 3, 4});
            }),
            "PlainModel.predict: Input has shape [4,1], but expecting at least 5 elements for prediction: give the "
            "last 5 (or more) values of the series as one column, shape [5, 1], or make the model with "
            "num_values_used_for_prediction at most 4");
  // A wrong number of inputs raises runtime_error, unlike a series of the wrong length, which
  // raises invalid_argument. Callers that catch by type see the difference.
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { plain->predict({}); }),
      "PlainModel.predict: The model requires 1 input(s), 0 input(s) given: a list of input arrays is expected, one "
      "per model input ([x] for a model of one input x)");
  // The least window (c = p + d + 1) forecasts; a shorter series than the window is refused.
  const auto least = arimaPlain(arimaHyperParams(2, 0, 3, 0, {0.5, 0.1}, 0.2));
  // Here the window of 3 is already the least for p = 2 and d = 0, so a model for 2 values would
  // itself be refused. The message therefore leaves out the advice to shorten the window.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              arimaPlainForecast(*least, {1, 2});
            }),
            "PlainModel.predict: Input has shape [2,1], but expecting at least 3 elements for prediction: give the "
            "last 3 (or more) values of the series as one column, shape [3, 1]");
  EXPECT_NO_THROW(arimaPlainForecast(*least, {1, 2, 3}));
  // A model made for training holds no coefficients.
  const auto training = arimaPlain(arimaTrainingHyperParams(1, 0, 4));
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              arimaPlainForecast(*training, {1, 2, 3, 4});
            }),
            "PlainModel.predict: the ARIMA model holds no coefficients: it was created in fit mode; call fit first, "
            "or create it with trainable False and the coefficients");
  // The plain class accepts fit-mode parameters but does not train on them. They describe the
  // model for its encrypted counterpart, which does have a working fit.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              training->fit({std::make_shared<DoubleTensor>(arimaSeriesTensor({1, 2, 3, 4}))});
            }),
            "PlainModel.fit: this ARIMA model does not train; the anti-money-laundering, logistic- and "
            "linear-regression and neural-network models do. Train it elsewhere and create it with trainable False "
            "to predict.");
}

TEST(ArimaPlainTest, MetadataPrintingAndTheEncryptedTwin)
{
  // The window of 7 differs from the 100 samples so that the metadata check can tell which of the
  // two sets the input length: the sample count in fit mode, the window when forecasting.
  const auto training = arimaPlain(arimaTrainingHyperParams(2, 1, 100, 7));
  const auto forecasting = arimaPlain(arimaHyperParams(2, 1, 7, 0.25, {0.5, -0.125}, 0.5, 0.75));
  for (const auto& [plain, length] : {std::pair{training, 100}, std::pair{forecasting, 7}}) {
    const std::vector<PlainTensorMetadata> metadata = plain->getInputsPlainTensorMetadata();
    // Stops the test if the list is not of size one, since the next lines index its first element.
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0].getShape(), (std::vector<int>{length, 1}));
    EXPECT_FALSE(metadata[0].getBatchDim().has_value());
    EXPECT_FALSE(plain->getInputsBatchDim().has_value());
  }
  EXPECT_EQ(training->getNumSamples(), 100);
  EXPECT_EQ(forecasting->getNumValuesUsedForPrediction(), 7);

  std::ostringstream out;
  forecasting->debugPrint("model", VERBOSITY_REGULAR, out);
  // The printout numbers the coefficients from 1, while the refusal messages index phi from 0, so
  // phi2 here is phi[1] there.
  EXPECT_EQ(out.str(),
            "ARIMA model model:\nmu     = 0.25\nphi1   = 0.5\nphi2   = -0.125\ntheta1 = 0.5\nvarw   = 0.75\n");
  std::ostringstream noVarw;
  arimaPlain(arimaHyperParams(1, 0, 2, 1, {0.5}, 0))->debugPrint("", VERBOSITY_REGULAR, noVarw);
  // An empty title drops the space and the colon from the heading, and an unset variance drops its
  // whole line instead of printing nan.
  EXPECT_EQ(noVarw.str(), "ARIMA model\nmu     = 1\nphi1   = 0.5\ntheta1 = 0\n");
  std::ostringstream none;
  forecasting->debugPrint("model", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  const auto he = arimaBootstrappableMockup(16);
  const auto twin = forecasting->getEmptyHeModel(*he);
  ASSERT_NE(std::dynamic_pointer_cast<Arima>(twin), nullptr);
  // The twin is tied to the context but holds no model yet; it has to be encoded or encrypted into
  // before use.
  EXPECT_FALSE(twin->isInitialized());
  EXPECT_NE(std::dynamic_pointer_cast<ArimaPlain>(twin->getPlainModel()), nullptr);
}

TEST(ArimaPlainTest, TheFactoryPicksItForArimaHyperParametersAlone)
{
  const std::vector<std::shared_ptr<PlainModel>> types = PlainModel::getAllModelTypes();
  // Calling front on an empty vector is undefined, so the test has to stop here if the list is
  // empty.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front()->getClassName(), "ArimaPlain");
  // Covers both modes, since the factory must recognise a model with coefficients as well as one
  // that only has training settings.
  for (const PlainModelHyperParams& hp : {arimaHyperParams(1, 0, 2, 1, {0.5}, 0), arimaTrainingHyperParams(3, 1, 50)}) {
    const auto model = PlainModel::create(hp);
    ASSERT_NE(std::dynamic_pointer_cast<ArimaPlain>(model), nullptr);
    EXPECT_TRUE(model->isInitialized());
  }
  // Not without a prediction length, nor with a model file.
  EXPECT_NE(errorOf<std::runtime_error>([&] { PlainModel::create(PlainModelHyperParams()); }).find("*** ARIMA ***\n"),
            std::string::npos);
  // ARIMA reads no file: with a model file it is neither tried nor named.
  const std::string withFile = errorOf<std::runtime_error>([&] {
    // The same parameters produced a model in the loop above, so the added file is the only reason
    // for the failure.
    PlainModel::create(arimaHyperParams(1, 0, 2, 1, {0.5}, 0), {std::make_shared<std::istringstream>("{}")},
                       {"model.json"});
  });
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // message begins with the sentence.
  EXPECT_EQ(withFile.rfind("The provided parameters are not a valid representation of any supported model type.", 0),
            0u);
  // The class must not appear even in the list of reasons, where it would send a user with a bad
  // model file of another kind in the wrong direction.
  EXPECT_EQ(withFile.find("ArimaPlain"), std::string::npos);
  EXPECT_EQ(withFile.find("Assertion failed"), std::string::npos);
}
