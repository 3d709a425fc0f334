#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "common/ErrorText.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// The worst absolute difference between two tensors of the same shape.
double predictWorstDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  EXPECT_EQ(a.getShape(), b.getShape());
  const std::vector<double> va = a.getFlattened();
  const std::vector<double> vb = b.getFlattened();
  double worst = 0;
  for (std::size_t i = 0; i < va.size() && i < vb.size(); ++i)
    worst = std::max(worst, std::abs(va[i] - vb[i]));
  return worst;
}

// An encrypted input of the model's layout at a chain index.
std::shared_ptr<const CTileTensor> predictInputAt(const HeModel& model, const DoubleTensor& x, int chainIndex)
{
  auto c = std::make_shared<CTileTensor>(model.getHeContext());
  TTEncoder(model.getHeContext()).encodeEncrypt(*c, model.getInputsHeTensorMetadata().at(0).ttShape, x, chainIndex);
  return c;
}

struct PredictRow
{
  std::string name;
  std::shared_ptr<HeContext> he;
  int batchTile;
  int featureTile;
  bool encrypted;
  int numInputs;
  double scale;
  double eps;
};

TEST(HeModelPredictTest, TenSamplesInBatchesOfFourEqualPlainPredict)
{
  const std::vector<PredictRow> rows = {
      {"mockup", testMockup(16), 4, 4, false, 1, 1, 1e-9},
      {"mockup encrypted weights", testMockup(16), 4, 4, true, 1, 1, 1e-9},
      {"mockup two inputs scale 4", testMockup(16), 4, 4, false, 2, 4, 1e-9},
      {"seal", testSeal(512), 4, 128, false, 1, 1, 1e-3},
      {"seal encrypted weights", testSeal(512), 4, 128, true, 1, 1, 1e-3},
  };
  for (const PredictRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestLinearSpec spec;
    spec.weights = {0.5, -1.25, 2.0, 0.75};
    spec.bias = 0.3;
    spec.numInputs = row.numInputs;
    spec.scale = row.scale;
    const auto plain = makeTestLinearPlain(spec);
    TestLinearHe model(*row.he);
    const HeProfile profile = testProfile(*row.he, row.batchTile, row.featureTile, "Default", row.encrypted);
    if (row.encrypted)
      model.encodeEncrypt(*plain, profile);
    else
      model.encode(*plain, profile);

    std::vector<DoubleTensor> x;
    for (int i = 0; i < row.numInputs; ++i)
      x.push_back(testSamples(10, 4, 0.1 * i));
    ModelIoEncoder encoder = model.createModelIoEncoder();
    EncryptedData inputs(*row.he);
    ModelIoEncoder::Items items;
    for (const DoubleTensor& t : x)
      items.push_back(std::make_shared<DoubleTensor>(t));
    encoder.encodeEncrypt(inputs, items);
    ASSERT_EQ(inputs.getNumBatches(), 3u);
    const std::vector<int> expectedSizes = {4, 4, 2};
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t i = 0; i < inputs.getBatch(b).getNumItems(); ++i)
        EXPECT_EQ(inputs.getBatch(b).getItem(i)->getShape().getDim(0).getOriginalSize(), expectedSizes[b]);

    EncryptedData outputs(*row.he);
    model.predict(outputs, inputs);
    ASSERT_EQ(outputs.getNumBatches(), 3u);
    EXPECT_EQ(outputs.getBatch(2).getItem(0)->getShape().getDim(0).getOriginalSize(), 2);
    const std::shared_ptr<DoubleTensor> y = encoder.decryptDecodeOutput(outputs);
    const auto expected = plainPredict(*plain, x);
    EXPECT_LE(predictWorstDiff(*y, *expected.at(0)), row.eps);
  }
}

} // namespace
} // namespace orvane::test
