// The client encoder of the tree models: feature selection and mapping.

#include "DTreeTestUtils.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "common/AssertText.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(assertConditionOf([&] {
              modelImpl->preprocess({std::make_shared<const DoubleTensor>(DoubleTensor({2, 2, 1}))}, false);
            }),
            "origInput->order() == 2");
  EXPECT_EQ(assertConditionOf([&] {
              modelImpl->preprocess({std::make_shared<const DoubleTensor>(DoubleTensor({2, 1}))}, false);
            }),
            "feature < origInput->getDimSize(1)");
  XGBoostIoEncoderImpl none(*model, {});
  EXPECT_EQ(assertConditionOf([&] { none.preprocess({input}, true); }), "!usedFeatures.empty()");
  EXPECT_EQ(modelImpl->getClassNameImpl(), "XGBoostIoEncoderImpl");
}

} // namespace orvane::test
