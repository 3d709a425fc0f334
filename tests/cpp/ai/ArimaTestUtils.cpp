/*
 * Loads the ARIMA fixture from disk and builds the plain and encrypted models that the tests run
 * on it. The fixture is parsed on first use and then shared by reference. Training goes from
 * hyper-parameters to an initialised plain model, from there to an encrypted one, which is fitted
 * on the encrypted series and decrypted back to a plain model. Series are encrypted through an
 * encoder made by the model itself, so a model has to exist before its data does.
 */
#include "ArimaTestUtils.h"

#include "BootstrappingRequirement.h"
#include "ai/io/ModelIoEncoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTShape.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace orvane::test {

namespace {

// arimaFixtureDir is tests/fixtures/classical/arima of the source tree.
std::string arimaFixtureDir()
{
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  // Building a std::string from a null pointer is undefined, so an unset variable has to be caught
  // before the concatenation below.
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  return std::string(root) + "/tests/fixtures/classical/arima/";
}

ArimaEstimate arimaReadEstimate(const JsonSubtree& node)
{
  ArimaEstimate res;
  res.n = node.getInt("n");
  res.mean = node.getDouble("mean");
  res.gamma = node.getDoubleArray("gamma");
  res.phi = node.getDoubleArray("phi");
  res.mu = node.getDouble("mu");
  res.theta1 = node.getDouble("theta1");
  res.varw = node.getDouble("varw");
  return res;
}

std::vector<double> arimaReadValues(const std::string& path)
{
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  std::vector<double> res;
  double v = 0;
  // Spaces and line breaks both separate values. Reading ends at the end of the file or at the
  // first text that is not a number, and an empty file gives an empty vector.
  while (in >> v)
    res.push_back(v);
  return res;
}

std::vector<ArimaFixtureSeries> arimaReadFixture()
{
  const std::string dir = arimaFixtureDir();
  std::ifstream in(dir + "estimates.json");
  if (!in)
    throw std::runtime_error("cannot open " + dir + "estimates.json");
  JsonWrapper jw;
  jw.load(in);
  std::vector<ArimaFixtureSeries> res;
  for (const JsonSubtree& node : jw.getRoot().getArrayChild("series")) {
    ArimaFixtureSeries s;
    s.p = node.getInt("p");
    s.d = node.getInt("d");
    s.values = arimaReadValues(dir + node.getString("file"));
    s.whole = arimaReadEstimate(node.getChild("whole"));
    s.shortPrefix = arimaReadEstimate(node.getChild("short"));
    const JsonSubtree fitted = node.getChild("fitted");
    s.fittedPhi = fitted.getDoubleArray("phi");
    s.fittedTheta1 = fitted.getDouble("theta1");
    // Without a constant in the fit the optional stays empty, and the training test then skips its
    // comparison of mu with the fitted mean.
    if (fitted.doesDoubleExist("constant"))
      s.fittedConstant = fitted.getDouble("constant");
    res.push_back(std::move(s));
  }
  return res;
}

} // namespace

const std::vector<ArimaFixtureSeries>& arimaFixture()
{
  // The static is set once, on the first call. If reading throws, it stays unset and the next call
  // reads again, so every test that needs the fixture reports the error itself.
  static const std::vector<ArimaFixtureSeries> fixture = arimaReadFixture();
  return fixture;
}

PlainModelHyperParams arimaHyperParams(int p, int d, int c, double mu, std::vector<double> phi, double theta1,
                                       double varw)
{
  PlainModelHyperParams hp;
  hp.p = p;
  hp.d = d;
  hp.numValuesUsedForPrediction = c;
  hp.mu = mu;
  hp.phi = std::move(phi);
  hp.theta1 = theta1;
  hp.varw = varw;
  return hp;
}

PlainModelHyperParams arimaTrainingHyperParams(int p, int d, int numSamples, int c)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.p = p;
  hp.d = d;
  hp.numSamples = numSamples;
  hp.numValuesUsedForPrediction = c;
  return hp;
}

std::shared_ptr<ArimaPlain> arimaPlain(const PlainModelHyperParams& hp)
{
  auto plain = std::make_shared<ArimaPlain>();
  plain->init(hp, {}, {});
  return plain;
}

namespace {
HeConfigRequirement arimaBootstrappingRequirement(int slots)
{
  HeConfigRequirement req = test_support::withBootstrapping(HeConfigRequirement::insecure(slots, 16, 40, 10), 16, 2);
  // Training with p = 1 takes 50 levels on a deep chain, as the training test measures, far more
  // than this chain has. Automatic bootstrapping raises the tiles on the way, so that fit can run
  // to its end.
  req.automaticBootstrapping = true;
  return req;
}
} // namespace

std::shared_ptr<HeContext> arimaBootstrappableMockup(int slots)
{
  return HeContext::create("Mockup_Mockup", arimaBootstrappingRequirement(slots));
}

std::shared_ptr<EmptyContext> arimaBootstrappableEmpty(int slots)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(arimaBootstrappingRequirement(slots));
  return he;
}

HeProfile arimaProfile(const HeContext& he, bool encrypted)
{
  // A tile has as many rows as the context has slots, and one column, so a series no longer than
  // the slot count fits in one tile: 1500 values in 4096 slots leave the rest of the tile unused.
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({he.slotCount(), 1}), "Default", -1, encrypted,
                                  false, NONE, he.getContextFileHeaderCode());
}

std::shared_ptr<Arima> arimaModel(const HeContext& he, const ArimaPlain& plain, bool encrypted)
{
  auto model = std::make_shared<Arima>(he);
  // The flag given to the profile has to agree with the call that uses it, so each branch passes
  // its own constant.
  if (encrypted)
    model->encodeEncrypt(plain, arimaProfile(he, true));
  else
    model->encode(plain, arimaProfile(he, false));
  return model;
}

DoubleTensor arimaSeriesTensor(const std::vector<double>& values)
{
  DoubleTensor t({static_cast<int>(values.size()), 1});
  t.init(values);
  return t;
}

std::shared_ptr<EncryptedData> arimaEncryptSeries(const Arima& model, const std::vector<double>& values)
{
  auto data = std::make_shared<EncryptedData>(model.getHeContext());
  // The encoder and the data both take the model's context. A model refuses to fit on a series
  // made with another context, even one of equal configuration.
  model.createModelIoEncoder().encodeEncrypt(*data, {std::make_shared<DoubleTensor>(arimaSeriesTensor(values))});
  return data;
}

std::shared_ptr<ArimaPlain> arimaTrain(const HeContext& he, int p, int d, const std::vector<double>& values)
{
  // The declared number of samples is taken from the series itself, so the two cannot disagree.
  const auto plain = arimaPlain(arimaTrainingHyperParams(p, d, static_cast<int>(values.size())));
  const auto model = arimaModel(he, *plain);
  model->fit(*arimaEncryptSeries(*model, values));
  // The cast gives null if the decrypted model is not an ArimaPlain.
  return std::dynamic_pointer_cast<ArimaPlain>(model->decryptDecode());
}

double arimaEncryptedForecast(const Arima& model, const std::vector<double>& values)
{
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData inputs(model.getHeContext());
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(arimaSeriesTensor(values))});
  EncryptedData outputs(model.getHeContext());
  model.predict(outputs, inputs);
  const auto forecast = encoder.decryptDecodeOutput(outputs);
  return forecast->at(0, 0);
}

double arimaPlainForecast(const ArimaPlain& plain, const std::vector<double>& values)
{
  return plain.predict({std::make_shared<DoubleTensor>(arimaSeriesTensor(values))}).at(0)->at(0, 0);
}

} // namespace orvane::test
