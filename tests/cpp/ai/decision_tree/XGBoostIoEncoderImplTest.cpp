// The client encoder of the tree models: feature selection and mapping, missing values and
// magnitudes.

#include "XGBoostTestUtils.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/kmeans/KMeansIoEncoderImpl.h"
#include "ai/model/PlainModelHyperParams.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/DataPacking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace orvane::test {

TEST(XGBoostIoEncoderImplTest, SelectsTheUsedFeaturesInOrderAndMapsThem)
{
  const auto he = treeMockup(16, 20);
  const auto plain = plainTreeFromJson(depthTwoTreeJson(), storedThresholdsParams(3, 2));
  const auto model = encryptTree(*plain, *he);
  XGBoostIoEncoderImpl impl(*model, {3, 0});
  DoubleTensor row({1, 5});
  for (int c = 0; c < 5; ++c)
    row.at(0, c) = 10 + c;
  const auto input = std::make_shared<const DoubleTensor>(row);
  // Unmapped: columns 0 and 3, the other columns dropped.
  const auto unmapped = impl.preprocess({input}, true);
  ASSERT_EQ(unmapped.size(), 1u);
  EXPECT_EQ(unmapped[0]->getShape(), (std::vector<int>{1, 2}));
  EXPECT_EQ(unmapped[0]->getFlattened(), (std::vector<double>{10, 13}));
  EXPECT_THROW(impl.preprocess({input}, false), std::logic_error);

  // Mapped by the model's manager (stored thresholds of features 0 and 1).
  const auto modelImpl = std::dynamic_pointer_cast<XGBoostIoEncoderImpl>(model->createIoEncoderImpl());
  DoubleTensor x({2, 2});
  x.at(0, 0) = 0.2;
  x.at(0, 1) = 0.75;
  x.at(1, 0) = 0.5;
  x.at(1, 1) = 0.1;
  const auto mapped = modelImpl->preprocess({std::make_shared<const DoubleTensor>(x)}, false);
  const DTreeFeaturesManager& m = *plain->getFeaturesManager();
  EXPECT_EQ(mapped[0]->at(0, 0), m.mapFeatureValue(0.2, 0));
  EXPECT_EQ(mapped[0]->at(0, 1), 2.5 / 3);
  EXPECT_EQ(mapped[0]->at(1, 0), 1.5 / 2);
  EXPECT_EQ(mapped[0]->at(1, 1), 0.5 / 3);

  // Refusals.
  EXPECT_EQ(assertConditionOf([&] { modelImpl->preprocess({}, false); }), "originals.size() == 1");
  // The shape check lets a trailing dimension of size 1 pass: refused here, naming the fix.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              modelImpl->preprocess({std::make_shared<const DoubleTensor>(DoubleTensor({2, 2, 1}))}, false);
            }),
            "ModelIoEncoder.encode_encrypt: input 0 has shape [2,2,1] where [samples, 2] is expected: give the "
            "samples as rows of features (x.reshape(len(x), -1))");
  EXPECT_EQ(assertConditionOf([&] {
              modelImpl->preprocess({std::make_shared<const DoubleTensor>(DoubleTensor({2, 1}))}, false);
            }),
            "feature < origInput->getDimSize(1)");
  XGBoostIoEncoderImpl none(*model, {});
  EXPECT_EQ(assertConditionOf([&] { none.preprocess({input}, true); }), "!usedFeatures.empty()");
  EXPECT_EQ(modelImpl->getClassNameImpl(), "XGBoostIoEncoderImpl");
}

// What the encoder sends for a NaN or a large value, or why it refuses it, naming the sample and the
// feature: a NaN goes the way every node of its feature sends it (stored thresholds) or is refused;
// every encrypted value must lie below 2^p, the context's integer part precision (10 with stored
// thresholds; 4 for raw values, which lie within 20 of 0 as their thresholds lie within 10).
TEST(XGBoostIoEncoderImplTest, MissingValuesAndMagnitudes)
{
  const auto he = treeMockup(8, 24);
  const auto rawHe = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 24, 40, 4));
  const double nan = std::nan("");
  // Feature 0: nodes agree on left; feature 1: they disagree; feature 2: thresholds near 2^p.
  const auto docWith = [](double threshold2) {
    return xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "3", R"(, "default_left": [1, 0, 0])"),
                       xgbStumpJson(1, 0.5, 1, 2, "3", R"(, "default_left": [1, 0, 0])"),
                       xgbStumpJson(1, 0.25, 1, 2, "3", R"(, "default_left": [0, 0, 0])"),
                       xgbStumpJson(2, threshold2, 1, 2, "3", R"(, "default_left": [0, 0, 0])")},
                      "[0, 0, 0, 0]");
  };
  const std::string doc = docWith(1020);
  const std::string rawDoc = docWith(9.5);
  const std::string sample = "ModelIoEncoder.encode_encrypt: input 0, sample 1, ";
  const std::string impute = "; impute missing values before encrypting";
  struct Row
  {
    std::string name;
    bool stored;
    std::vector<double> secondRow;
    int column;      // the used feature (column) that the row checks
    double expected; // its value in the second row, when accepted
    std::string message;
  };
  const std::vector<Row> rows = {
      {"stored, nodes agree on left: below the one threshold", true, {nan, 0, 0}, 0, 0.5 / 2, ""},
      {"stored, feature 2 goes right: above its one threshold", true, {0, 0, nan}, 2, 1.5 / 2, ""},
      {"stored, nodes disagree",
       true,
       {0, nan, 0},
       1,
       0,
       sample +
           "feature 1: a missing value (NaN) cannot be encrypted: the trees send it left "
           "at some nodes of this feature and right at others" +
           impute},
      {"stored, a large value is mapped below 1", true, {0, 0, 1e300}, 2, 1.5 / 2, ""},
      {"passthrough NaN",
       false,
       {nan, 0, 0},
       0,
       0,
       sample +
           "feature 0: the value nan is not a finite number within [-9.500000015, "
           "10.49999999], the values within 10 of every threshold of the feature" +
           impute},
      {"passthrough, below 2^4", false, {0, 0, 15.5}, 2, 15.5, ""},
      {"passthrough, at 2^4",
       false,
       {0, 0, 16},
       2,
       0,
       sample + "feature 2: the value 16 is out of range: it is encrypted as 16, and an encrypted value must lie "
                "below 2^4 in magnitude, the context's integer part precision; set store_thresholds = True, which "
                "takes any value, or give feature_ranges that hold the feature"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plain = row.stored ? xgbPlainFromJson(doc, storedThresholdsParams(3, 2)) : xgbPlainFromJson(rawDoc);
    const auto model = xgbEncrypt(*plain, row.stored ? *he : *rawHe);
    const auto impl = std::dynamic_pointer_cast<XGBoostIoEncoderImpl>(model->createIoEncoderImpl());
    const auto input =
        std::make_shared<const DoubleTensor>(xgbRows({{0, 0, row.stored ? 1019.0 : 9.0}, row.secondRow}));
    if (row.message.empty()) {
      EXPECT_EQ(impl->preprocess({input}, false)[0]->at(1, row.column), row.expected);
      // The whole flow takes the row and the model follows the plain twin.
      const DoubleTensor expected = xgbPlainPredict(*plain, *input);
      const DoubleTensor got = xgbEncryptedPredict(*model, ModelIoEncoder(*model), *input);
      for (int r = 0; r < 2; ++r)
        EXPECT_NEAR(got.at(r, 0), expected.at(r, 0), 0.05) << r;
    } else {
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { impl->preprocess({input}, false); }), row.message);
    }
  }
  // The unmapped way carries element indexes for the data packing, whatever their magnitude: 400 samples of 3
  // features number their elements up to 1199, beyond 2^10.
  const auto model = xgbEncrypt(*xgbPlainFromJson(rawDoc), *he);
  const auto impl = std::dynamic_pointer_cast<XGBoostIoEncoderImpl>(model->createIoEncoderImpl());
  const DataPacking packing = ModelIoEncoder(*model).getDataPacking(400);
  std::vector<int> seen;
  for (std::size_t b = 0; b < packing.getNumBatches(); ++b)
    for (int k : packing.at(0, b).packedToOrigTensorMapping)
      if (k >= 0)
        seen.push_back(k);
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 1200u);
  EXPECT_EQ(seen.back(), 1199);
  const auto unmapped = impl->preprocess({std::make_shared<const DoubleTensor>(xgbRows({{-2048, 0, 4096}}))}, true);
  EXPECT_EQ(unmapped[0]->getFlattened(), (std::vector<double>{-2048, 0, 4096}));
}

TEST(XGBoostIoEncoderImplTest, PredictTakesOnlySamplesItsOwnPackingRecorded)
{
  PlainModelHyperParams hp;
  hp.storeThresholds = true;
  const DTreeFeaturesManager own(hp, {{0.5, 1.5}, {2.5}, {}, {3.5}});
  const DTreeFeaturesManager other(hp, {{0.5, 1.5}, {2.0}, {}, {3.5}});
  const std::set<int> features{0, 1, 3};
  const std::string ownRecord = XGBoostIoEncoderImpl::packingRecord(features, &own);
  const std::string head = "HeModel.predict: input 0 was encrypted by an encoder that packs ";
  const std::string fix =
      " (another model's input?): encrypt the input with this model's encoder, ModelIoEncoder(model).encode_encrypt";
  struct Row
  {
    std::string name;
    std::string record;
    const DTreeFeaturesManager* manager; // the model's; none for a model loaded from a buffer
    std::string error;                   // empty: taken
  };
  const std::vector<Row> rows = {
      {"its own packing", ownRecord, &own, ""},
      {"no record (data saved before records, or added to)", "", &own, ""},
      {"the same features by other thresholds", XGBoostIoEncoderImpl::packingRecord(features, &other), &own,
       head + "features 0, 1 and 3 of each sample by other thresholds than this model compares them with" + fix},
      {"a loaded model compares the features alone", XGBoostIoEncoderImpl::packingRecord(features, &other), nullptr,
       ""},
      {"other features", XGBoostIoEncoderImpl::packingRecord({0, 2, 3}, &own), &own,
       head + "features 0, 2 and 3 of each sample, where this model reads features 0, 1 and 3" + fix},
      {"one feature", XGBoostIoEncoderImpl::packingRecord({2}, &own), nullptr,
       head + "feature 2 of each sample, where this model reads features 0, 1 and 3" + fix},
      {"another kind's record", "d=0;p=2", &own,
       head + "no tree model's samples, where this model reads features 0, 1 and 3 of each sample" + fix},
      {"a k-means encoder's record of as many features", KMeansIoEncoderImpl::packingRecord(3), &own,
       head + "no tree model's samples, where this model reads features 0, 1 and 3 of each sample" + fix},
      {"a damaged list of features", "tree packing;features=0,,3;mapping=1", &own,
       head + "no tree model's samples, where this model reads features 0, 1 and 3 of each sample" + fix},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto check = [&] { XGBoostIoEncoderImpl::validatePackingRecord(row.record, features, row.manager); };
    if (row.error.empty())
      EXPECT_NO_THROW(check());
    else
      EXPECT_EQ(errorOf<std::invalid_argument>(check), row.error);
  }
}

} // namespace orvane::test
