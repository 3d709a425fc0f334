/*
 * Gives logistic regression tests their reference numbers, plain models, a mock bootstrapping
 * context and encrypted prediction round trips. Expected values and model files come from one
 * fixture directory, located through an environment variable. A typical path builds a plain model
 * from a file or from weights, encodes it for a context, runs an encrypted prediction, and
 * measures the largest gap to the plain or reference result. The parsed reference is the only
 * state shared between calls.
 */
#include "LogisticRegressionTestUtils.h"

#include "ai/io/ModelIoEncoder.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/tile/CTileTensor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace orvane::test {

namespace {

std::vector<double> lrNumbersOf(const JsonSubtree& node) { return node.getDoubleArray(""); }

LrReference lrReadReference()
{
  std::ifstream in(lrFixturePath("reference.json"));
  if (!in)
    throw std::runtime_error("cannot read " + lrFixturePath("reference.json"));
  JsonWrapper jw;
  jw.load(in);
  const JsonSubtree root = jw.getRoot();
  LrReference ref;
  std::vector<std::vector<double>> rows;
  for (const JsonSubtree& row : root.getArrayChild("x"))
    rows.push_back(lrNumbersOf(row));
  // The column count is taken from the first row, so three rows of two numbers give shape [3, 2].
  // An empty "x" array makes at(0) throw instead of producing a tensor without features.
  ref.x = DoubleTensor({static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size())});
  ref.x.init(rows);
  ref.y = root.getDoubleArray("y");
  ref.decisionFunction = root.getDoubleArray("decision_function");
  ref.probabilities = root.getDoubleArray("probabilities");
  ref.labels = root.getDoubleArray("labels");
  ref.linearPrediction = root.getDoubleArray("linear_prediction");
  const JsonSubtree gd = root.getChild("gradient_descent");
  ref.learningRate = gd.getDouble("learning_rate");
  ref.batchSize = gd.getInt("batch_size");
  // Weights and bias are pushed in the same pass, so index i in stepWeights and in stepBias refers
  // to the same descent step.
  for (const JsonSubtree& step : gd.getArrayChild("steps")) {
    ref.stepWeights.push_back(step.getDoubleArray("weights"));
    ref.stepBias.push_back(step.getDouble("bias"));
  }
  return ref;
}

} // namespace

std::string lrFixturePath(const std::string& file)
{
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  // Checked before use because building a std::string from a null pointer is undefined behaviour.
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  return std::string(root) + "/tests/fixtures/classical/logistic_regression/" + file;
}

const LrReference& lrReference()
{
  // The local static parses the file on the first call only, and later calls return the same
  // object. If reading throws, the static stays uninitialised and the next call tries again.
  static const LrReference ref = lrReadReference();
  return ref;
}

PlainModelHyperParams lrHyperParams(LRActivationType activation)
{
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = activation;
  return hp;
}

std::shared_ptr<LogisticRegressionPlain> lrPlainFromFixture(const std::string& file, const PlainModelHyperParams& hp)
{
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->initFromFiles(hp, {lrFixturePath(file)});
  return plain;
}

std::shared_ptr<LogisticRegressionPlain> lrPlainFromWeights(const std::vector<double>& w, double b,
                                                            const PlainModelHyperParams& hp)
{
  // Weights run along dimension 0, so three weights give shape [3, 1, 1]. This matches the
  // three-dimensional tile in lrPredictModel, where the feature size also comes first.
  DoubleTensor weights({static_cast<int>(w.size()), 1, 1});
  weights.init(w);
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->initFromTensor(hp, weights, b);
  return plain;
}

DoubleTensor lrPlainPredict(const LogisticRegressionPlain& plain, const DoubleTensor& x)
{
  return *plain.predict({std::make_shared<const DoubleTensor>(x)}).at(0);
}

std::shared_ptr<HeContext> lrAutoBootstrapMockup(int slots, int depth, int targetChainIndex, int minChainIndex)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.targetChainIndex = targetChainIndex;
  bs.minChainIndexForBootstrapping = minChainIndex;
  // The requirement must be complete by this point, since the context is created from it on the
  // next line.
  req.bootstrapConfig = bs;
  return HeContext::create("Mockup_Mockup", req);
}

HeProfile lrProfile(const HeContext& he, const std::vector<int>& tileSizes, const std::string& modeName, int batchDim,
                    bool encrypted)
{
  // The requirement and the header code are both taken from the same context, which ties the
  // profile to it.
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape(tileSizes), modeName, batchDim, encrypted, false,
                                  NONE, he.getContextFileHeaderCode());
}

std::shared_ptr<LogisticRegression> lrPredictModel(const HeContext& he, const LogisticRegressionPlain& plain,
                                                   int featureTile, int sampleTile, bool encrypted)
{
  auto model = std::make_shared<LogisticRegression>(he);
  // Batch dimension 2 is the index of sampleTile: sizes 4 and 8 give tile [4, 1, 8], with samples
  // along the last dimension.
  const HeProfile profile = lrProfile(he, {featureTile, 1, sampleTile}, "DEFAULT", 2, encrypted);
  // The flag decides only how the model is stored; lrEncryptedPredict encrypts its input in both
  // cases.
  if (encrypted)
    model->encodeEncrypt(plain, profile);
  else
    model->encode(plain, profile);
  return model;
}

DoubleTensor lrEncryptedPredict(const LogisticRegression& model, const DoubleTensor& x)
{
  // One encoder, built from the model, both encrypts the input and decodes the output.
  const ModelIoEncoder encoder(model);
  EncryptedData in(model.getHeContext());
  encoder.encodeEncrypt(in, {std::make_shared<const DoubleTensor>(x)});
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  return *encoder.decryptDecodeOutput(out);
}

EncryptedData lrFitData(const LogisticRegression& model, const DoubleTensor& x, const DoubleTensor& y)
{
  const ModelIoEncoder encoder(model);
  EncryptedData data(model.getHeContext());
  // Order matters, as the list carries no names: samples first, then targets.
  encoder.encodeEncrypt(data, {std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});
  return data;
}

DoubleTensor lrRows(const DoubleTensor& x, int start, int count) { return x.getSlice(0, start, count); }

DoubleTensor lrColumn(const std::vector<double>& values)
{
  DoubleTensor t({static_cast<int>(values.size()), 1});
  t.init(values);
  return t;
}

// Returns the largest absolute element difference: {1, 2} against {1.5, 1} gives 1, and two empty
// tensors give 0. The size check comes first because the loop indexes both arrays by the length of
// the first.
double lrMaxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  if (a.size() != b.size())
    throw std::invalid_argument("lrMaxDiff: " + a.getShapeAsString() + " against " + b.getShapeAsString());
  const std::vector<double> va = a.getFlattened();
  const std::vector<double> vb = b.getFlattened();
  double res = 0;
  for (std::size_t i = 0; i < va.size(); ++i)
    res = std::max(res, std::abs(va[i] - vb[i]));
  return res;
}

} // namespace orvane::test
