/*
 * Checks how the batch helpers choose a batch size, cut tensors into batches, join them again and
 * compare the batch sizes of tile tensors. The plain tensors hold consecutive numbers, so that a
 * value tells which sample and feature it came from. Refusals are mostly compared by their full
 * message or by the text of the failed condition, so rewording either one breaks these tests. Only
 * the tile tensor test needs an HE context, and it uses a small mockup.
 */
#include "ai/metadata/BatchUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// buSamples returns samples x features values 0, 1, 2, ... (row-major), shifted by offset.
std::shared_ptr<const DoubleTensor> buSamples(int samples, int features, double offset = 0)
{
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{samples, features});
  std::vector<double> vals(static_cast<std::size_t>(samples * features));
  // Sample s, feature f holds offset + s * features + f: with 3 features and no offset, sample 4
  // holds 12, 13 and 14. No value repeats within a tensor, so a misplaced sample cannot match by
  // chance.
  std::iota(vals.begin(), vals.end(), offset);
  t->init(vals, false);
  return t;
}

TEST(BatchUtilsTest, BatchSizeForInputDivisionFirstRuleWins)
{
  struct Row
  {
    std::string name;
    bool hasBatchDim, fitMode;
    std::optional<int> fitBatchSize;
    std::optional<int> fixedBatchSize;
    // No value means that the input is not divided into batches.
    std::optional<int> expected;
  };
  // The system, fit and fixed sizes (16, 8 and 5) all differ, so the result shows which rule was
  // applied.
  const int system = 16;
  const std::vector<Row> rows = {
      {"fixed wins in predict mode", true, false, 8, 5, 5},
      {"fixed wins in fit mode", true, true, 8, 5, 5},
      {"fixed wins without batch dim", false, true, std::nullopt, 5, 5},
      {"fit batch size", true, true, 8, std::nullopt, 8},
      {"fit without fit batch size: no division", true, true, std::nullopt, std::nullopt, std::nullopt},
      {"predict: system batch size", true, false, 8, std::nullopt, 16},
      {"predict without batch dim", false, false, 8, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(BatchUtils::computeBatchSizeForInputDivision(row.hasBatchDim, row.fitMode, row.fitBatchSize, system,
                                                           row.fixedBatchSize),
              row.expected);
  }
  // Fit mode without a batch dimension is refused here, yet the third row above passes with the
  // same two flags: a fixed size is taken before the condition is checked.
  EXPECT_EQ(assertConditionOf([] { BatchUtils::computeBatchSizeForInputDivision(false, true, 8, 16, std::nullopt); }),
            "hasBatchDim");
}

TEST(BatchUtilsTest, BatchSizeForRandomGeneration)
{
  EXPECT_EQ(BatchUtils::computeBatchSizeForRandomGeneration(true, 8, 16, 5), 5);
  EXPECT_EQ(BatchUtils::computeBatchSizeForRandomGeneration(true, 8, 16, std::nullopt), 8);
  EXPECT_EQ(BatchUtils::computeBatchSizeForRandomGeneration(false, 8, 16, std::nullopt), 16);
  // With no fit batch size, random generation falls back to the system size, where input division
  // gives no value.
  EXPECT_EQ(BatchUtils::computeBatchSizeForRandomGeneration(true, std::nullopt, 16, std::nullopt), 16);
}

TEST(BatchUtilsTest, ExtractAndJoinBatches)
{
  // The offset keeps the two inputs apart: the first holds 0 to 29, the second 100 to 119.
  const BatchUtils::Items inputs = {buSamples(10, 3), buSamples(10, 2, 100)};
  // This copy is compared at the end of the round trip to show that extracting and joining leave
  // the input unchanged.
  const std::vector<double> before0 = inputs[0]->getFlattened();
  const std::vector<BatchUtils::Items> batches = BatchUtils::extractBatches(inputs, 0, 4);
  ASSERT_EQ(batches.size(), 3u);
  // Ten samples in batches of 4 leave a last batch of 2, which is kept short and not padded.
  const std::vector<int> sizes = {4, 4, 2};
  for (std::size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE("batch " + std::to_string(b));
    ASSERT_EQ(batches[b].size(), 2u);
    EXPECT_EQ(batches[b][0]->getShape(), (std::vector<int>{sizes[b], 3}));
    EXPECT_EQ(batches[b][1]->getShape(), (std::vector<int>{sizes[b], 2}));
    for (int s = 0; s < sizes[b]; ++s) {
      // Maps a position in the batch back to the input: batch 2, position 1 is sample 9, whose
      // feature 2 in the first input is 29.
      const int sample = static_cast<int>(b) * 4 + s;
      EXPECT_EQ(batches[b][0]->at(s, 2), inputs[0]->at(sample, 2));
      EXPECT_EQ(batches[b][1]->at(s, 1), inputs[1]->at(sample, 1));
    }
  }
  const BatchUtils::Items joined = BatchUtils::joinBatches(batches, 0);
  ASSERT_EQ(joined.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(joined[i]->getShape(), inputs[i]->getShape());
    EXPECT_EQ(joined[i]->getFlattened(), inputs[i]->getFlattened());
  }
  EXPECT_EQ(inputs[0]->getFlattened(), before0);

  // Along another dimension, and a batch size that holds every sample: one copy per input.
  const BatchUtils::Items wide = {buSamples(3, 10)};
  // Ten columns in slices of 3 give 3, 3, 3 and 1.
  EXPECT_EQ(BatchUtils::extractBatches(wide, 1, 3).size(), 4u);
  const std::vector<BatchUtils::Items> one = BatchUtils::extractBatches(inputs, 0, 10);
  ASSERT_EQ(one.size(), 1u);
  // Even when nothing has to be cut, the result is a new tensor with equal values and not the
  // input object.
  EXPECT_NE(one[0][0].get(), inputs[0].get());
  EXPECT_EQ(one[0][0]->getFlattened(), inputs[0]->getFlattened());
}

TEST(BatchUtilsTest, ExtractAndJoinRefusals)
{
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              BatchUtils::extractBatches({buSamples(10, 3), buSamples(9, 3)}, 0, 4);
            }),
            "HE model bad inputs: all inputs must have the same number of elements along the batch dimension. "
            "Received input #0 with 10 elements and input #1 with 9 elements");
  EXPECT_EQ(assertConditionOf([] { BatchUtils::extractBatches({}, 0, 4); }), "!data.empty()");
  EXPECT_EQ(assertConditionOf([] { BatchUtils::extractBatches({buSamples(4, 2)}, 0, 0); }), "sliceDepth > 0");
  EXPECT_THROW(BatchUtils::extractBatches({buSamples(4, 2), nullptr}, 0, 2), std::invalid_argument);
  EXPECT_EQ(assertConditionOf([] { BatchUtils::joinBatches({}, 0); }), "!batches.empty()");
  // The first batch has one item and the second has none, so the items cannot be paired up for
  // joining.
  EXPECT_EQ(assertConditionOf([] {
              BatchUtils::joinBatches({{buSamples(2, 2)}, {}}, 0);
            }),
            "batches.at(batch).size() == numItemsPerBatch");
  // Batches that agree on having no items are accepted and give an empty result; only an empty
  // list of batches is refused.
  EXPECT_TRUE(BatchUtils::joinBatches({{}, {}}, 0).empty());
}

TEST(BatchUtilsTest, BatchSizeOfTileTensorsMustAgree)
{
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 4, 40, 10));
  const TTEncoder enc(*he);
  auto make = [&](int samples) {
    TTShape shape;
    shape.addDim(TTDim(2, 2));
    // Both 5 and 7 samples fit in one tile of 8, so the mismatch below shows only in the original
    // sizes, not in the number of tiles. The 2 x 8 tile fills the 16 slots.
    shape.addDim(TTDim(samples, 8));
    auto t = std::make_shared<CTileTensor>(*he);
    enc.encodeEncrypt(*t, shape, DoubleTensor({2, samples}));
    return std::shared_ptr<const CTileTensor>(t);
  };
  // An empty list has no batch size to report and gives -1 instead of an error.
  EXPECT_EQ(BatchUtils::getBatchSizeAndVerifyAllSame({}, 1), -1);
  EXPECT_EQ(BatchUtils::getBatchSizeAndVerifyAllSame({make(5), make(5)}, 1), 5);
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              // The first two items agree, so the message has to name item 2 as the one that
              // differs from item 0.
              BatchUtils::getBatchSizeAndVerifyAllSame({make(5), make(5), make(7)}, 1);
            }),
            "Received multiple input items with different number of elements along the batch dimension (item 0 has 5 "
            "elements while item 2 has 7");
  testing::internal::CaptureStderr(); // the shape reports the missing dimension there
  EXPECT_THROW(BatchUtils::getBatchSizeAndVerifyAllSame({make(5)}, 2), std::invalid_argument);
  // Ends the capture and drops the text. GoogleTest allows one stderr capture at a time, so an
  // open one would break the next.
  testing::internal::GetCapturedStderr();
}

} // namespace
} // namespace orvane::test
