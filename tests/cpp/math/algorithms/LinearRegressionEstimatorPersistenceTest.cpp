// The saved form of LinearRegressionEstimator: the settings and both fits' coefficients come back
// as they were saved (decrypted against least squares), and bodies that a damaged or assembled form
// would give are refused, leaving the estimator as it was.

#include "LinAlgTestUtils.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedForm.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/algorithms/LinearRegressionEstimator.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

using Lre = LinearRegressionEstimator;

// lrsSaved returns the saved form of an estimator.
std::string lrsSaved(const Lre& e)
{
  std::ostringstream out;
  e.save(out);
  return out.str();
}

// lrsForm returns a checked form whose content is an estimator's header on e's context, then
// what body writes.
std::string lrsForm(const Lre& e, const std::function<void(std::ostream&)>& body)
{
  std::ostringstream out;
  // The header carries the class name and context id of e, so a target on the same context gets
  // past it, and a refusal comes from what body writes after it.
  CheckedForm::write(out, [&](std::ostream& content) {
    SaveableHeader(e.getClassNameImpl(), e.getContextId()).save(content);
    body(content);
  });
  return out.str();
}

// lrsFitted returns an estimator on he fitted both ways: the simple fit on a line, the multiple fit
// on two features.
std::shared_ptr<Lre> lrsFitted(const HeContext& he)
{
  auto e = std::make_shared<Lre>(he);
  // With 13 the squared determinant of the features' covariance may lie between about 0.0042 and
  // 9.996, which features of standard deviation 1 meet. The default 5 starts at 0.97 and could
  // make encodeEncrypt refuse them. The multiple fit then takes 2 + 13 + 9 = 24 levels, so the
  // context must be at least that deep.
  e->setInverseApproximationPrecision(13);
  // The samples are drawn on [0, 1], the range a new estimator states by default, so no bounds are
  // set. 16 samples fill the one tile of each column.
  e->addInput(std::make_shared<CTileTensor>(
      linAlgEncrypt(he, {16, 1}, Lre::getSimulatedInputsUniformSimpleLR(0.5, 1.5, 0, 1, 16, 21))));
  e->fitSimpleLinearRegression();
  DoubleTensor x;
  DoubleTensor y;
  Lre::getSimulatedInputsNormalMultipleLR(x, y, {1, -2, 0.75}, 0.5, 1, 40, 0.3, 17);
  std::vector<std::shared_ptr<const CTileTensor>> inputs;
  // inputs receives three tensors: the centred features, the targets and the features' means,
  // which the fit adds back into the intercept.
  e->encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
  e->fitMultipleLinearRegression(inputs);
  return e;
}

} // namespace

TEST(LinearRegressionEstimatorPersistenceTest, BothFitsComeBackAsSaved)
{
  auto he = linAlgMockup(16, 40);
  const auto fitted = lrsFitted(*he);
  // These are set after the fits because they serve only the round trip. The simple fit has to run
  // under the uniform range its samples came from, and it refuses a mean set beside a uniform
  // distribution.
  fitted->setDistribution(LR_NORMAL_DISTRIBUTION);
  fitted->setMeanX(0.5);
  const std::string saved = lrsSaved(*fitted);
  // The trailing text stands for whatever follows in a shared stream: load must return the form's
  // own length and leave the stream just behind it.
  std::istringstream in(saved + "next");
  Lre loaded(*he);
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(saved.size()));
  EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(saved.size()));
  EXPECT_EQ(loaded.getInverseApproximationPrecision(), 13);
  EXPECT_EQ(loaded.getDistribution(), LR_NORMAL_DISTRIBUTION);
  EXPECT_EQ(loaded.getMeanX(), 0.5);
  // Exact equality is fair here because the mockup holds exact values and loading recomputes
  // nothing.
  EXPECT_EQ(algDecrypt(loaded.getPhi0()).at(0), algDecrypt(fitted->getPhi0()).at(0));
  EXPECT_EQ(algDecrypt(loaded.getPhi1()).at(0), algDecrypt(fitted->getPhi1()).at(0));
  // The line y = 0.5 + 1.5 x with noise of standard deviation 1 over 16 samples.
  EXPECT_NEAR(algDecrypt(loaded.getPhi1()).at(0), 1.5, 1.5);
  EXPECT_EQ(loaded.decryptDecodePhi(), fitted->decryptDecodePhi());
  ASSERT_EQ(loaded.decryptDecodePhi().size(), 3u);
  EXPECT_EQ(lrsSaved(loaded), saved);

  // Before any fit the form holds the settings, and loading it drops the coefficients held.
  Lre empty(*he);
  empty.setInverseApproximationPrecision(7);
  std::istringstream emptyIn(lrsSaved(empty));
  // The target still holds both fits from the first load, so coefficients left in place would show
  // in the checks below.
  loaded.load(emptyIn);
  EXPECT_FALSE(loaded.getPhi0().getIsPacked());
  EXPECT_TRUE(loaded.decryptDecodePhi().empty());
  EXPECT_EQ(loaded.getInverseApproximationPrecision(), 7);
  EXPECT_EQ(lrsSaved(loaded), lrsSaved(empty));
}

TEST(LinearRegressionEstimatorPersistenceTest, AssembledBodiesAreRefused)
{
  auto he = linAlgMockup(16, 40);
  const auto fitted = lrsFitted(*he);
  Lre settings(*he);
  // A valid single-value coefficient, used as the sound part of a body so that the part beside it
  // causes the refusal.
  const CTileTensor& phi = fitted->getPhis()[0];
  // Two values in one column: a readable tile tensor of the right class, wrong only in its shape.
  const CTileTensor column = linAlgEncrypt(*he, {16, 1}, linAlgTensor({2, 1}, {1, 2}));
  const auto count = [](int32_t n) { return [n](std::ostream& o) { BinIoUtils::writeInt32(o, n); }; };
  const std::string damaged = "The saved linear-regression estimator is damaged: ";
  const std::string fix = ". Give the bytes that save_to_buffer or save_to_file wrote, unchanged (an undamaged copy).";
  struct Case
  {
    const char* name;
    // The parts are written in order: settings, a flag for the simple fit, phi0 and phi1 if it is
    // set, the number of multiple-fit coefficients, then those coefficients.
    std::vector<std::function<void(std::ostream&)>> body;
    std::string message;
  };
  const auto writeSettings = [&](std::ostream& o) { settings.saveSettings(o); };
  const auto noSimpleFit = [](std::ostream& o) { BinIoUtils::writeBool(o, false); };
  const auto simpleFit = [](std::ostream& o) { BinIoUtils::writeBool(o, true); };
  const auto coefficient = [&](std::ostream& o) { phi.save(o); };
  const std::string counts = " coefficients of a multiple fit, where a fit has 2 to 1025 (or none before it)" + fix;
  // The counts 1 and 1026 lie one outside each end of the accepted range. After -1 and 1026 no
  // coefficient follows, so the expected text also shows that the count is judged before any
  // coefficient is read; otherwise the stream would simply end. The ciphertext case writes a
  // header alone, as the class name is enough to refuse it. An empty message marks the truncated
  // body, matched by a fragment of the reader's text.
  const std::vector<Case> cases = {
      {"one coefficient", {writeSettings, noSimpleFit, count(1), coefficient}, damaged + "it holds 1" + counts},
      {"a negative count", {writeSettings, noSimpleFit, count(-1)}, damaged + "it holds -1" + counts},
      {"too many", {writeSettings, noSimpleFit, count(1026)}, damaged + "it holds 1026" + counts},
      {"a ciphertext for a coefficient",
       {writeSettings, noSimpleFit, count(2), coefficient,
        [&](std::ostream& o) { SaveableHeader("CTile", he->getContextId()).save(o); }},
       "Buffer holds a saved ciphertext (CTile) where an encrypted tile tensor (CTileTensor) belongs inside a saved "
       "object: the bytes are damaged, or were put together from other saved objects." +
           fix.substr(1)},
      {"a column for phi1",
       {writeSettings, simpleFit, coefficient, [&](std::ostream& o) { column.save(o); }, count(0)},
       damaged + "phi1 is not one encrypted value (shape [1, 1])" + fix},
      {"a column for a weight",
       {writeSettings, noSimpleFit, count(2), coefficient, [&](std::ostream& o) { column.save(o); }},
       damaged + "weight 1 is not one encrypted value (shape [1, 1])" + fix},
      {"bytes after the body",
       {writeSettings, noSimpleFit, count(0), [](std::ostream& o) { o << "x"; }},
       "LinearRegressionEstimator: the saved form holds 1 bytes after those its reader took"},
      {"a truncated body", {writeSettings, noSimpleFit}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string form = lrsForm(*fitted, [&](std::ostream& o) {
      for (const auto& part : c.body)
        part(o);
    });
    Lre target(*he);
    // The bodies carry the default precision 5, so a load that stored the settings before meeting
    // the fault would turn this 9 into 5 and change the saved bytes compared at the end.
    target.setInverseApproximationPrecision(9);
    const std::string before = lrsSaved(target);
    std::istringstream in(form);
    const std::string error = errorOf<std::runtime_error>([&] { target.load(in); });
    if (c.message.empty())
      EXPECT_NE(error.find("Input stream is corrupt"), std::string::npos) << error;
    else
      EXPECT_EQ(error, c.message);
    EXPECT_EQ(lrsSaved(target), before);
  }
}

TEST(LinearRegressionEstimatorPersistenceTest, TheModelsSettingsStayTheirFortyFourBytes)
{
  // A saved logistic-regression model and its encoder hold the settings alone, as before.
  auto he = linAlgMockup(16, 40);
  const auto fitted = lrsFitted(*he);
  std::ostringstream out;
  // The 44 bytes are two 4-byte integers (verbosity, distribution), four 8-byte doubles (least x,
  // greatest x, mean, standard deviation) and the 4-byte precision: 8 + 32 + 4. The estimator
  // holds both fits here, so coefficients leaking into this form would lengthen it.
  EXPECT_EQ(fitted->saveSettings(out), Lre::SETTINGS_BYTES);
  EXPECT_EQ(out.str().size(), static_cast<std::size_t>(Lre::SETTINGS_BYTES));
  Lre settings(*he);
  std::istringstream in(out.str());
  settings.loadSettings(in);
  EXPECT_EQ(settings.getInverseApproximationPrecision(), 13);
  EXPECT_TRUE(settings.decryptDecodePhi().empty());
}
