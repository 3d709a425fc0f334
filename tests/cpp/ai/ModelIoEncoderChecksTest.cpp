/*
 * Pins the checks made on model inputs before they are encoded: how many there are, and whether
 * each given shape fits the expected one. The calls are static, so no HE context or model is
 * needed. The exception type is checked too: a wrong count gives std::runtime_error, a wrong shape
 * or batch dimension std::invalid_argument. Messages are compared in full, so a change of wording
 * has to be made here as well.
 */
#include "ai/io/ModelIoEncoder.h"
#include "ai/io/ModelIoEncoderImpl.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

TEST(ModelIoEncoderChecksTest, NumberOfInputs)
{
  EXPECT_NO_THROW(ModelIoEncoder::validateNumInputs(3, 3));
  EXPECT_EQ(errorOf<std::runtime_error>([] { ModelIoEncoder::validateNumInputs(2, 1); }),
            "The model requires 1 input(s), 2 input(s) given: a list of input arrays is expected, one "
            "per model input ([x] for a model of one input x)");
  EXPECT_EQ(errorOf<std::runtime_error>([] { ModelIoEncoder::validateNumInputs(0, 2); }),
            "The model requires 2 input(s), 0 input(s) given: a list of input arrays is expected, one "
            "per model input ([x] for a model of one input x)");
}

TEST(ModelIoEncoderChecksTest, GivenShapeAgainstExpectedShape)
{
  struct Row
  {
    std::vector<int> given;
    std::vector<int> expected;
    // Without a value each dimension is compared: [5,28,28] against [1,28,28] fits with batch
    // dimension 0 and is refused with none.
    std::optional<int> batchDim;
    std::string error; // empty: fits
  };
  const std::vector<Row> rows = {
      {{5, 28, 28}, {1, 28, 28}, 0, ""},    // the batch size is ignored
      {{1, 28, 28, 1}, {1, 28, 28}, 0, ""}, // a trailing 1 is dropped
      {{28, 28},
       {1, 28, 28},
       0,
       "The input has shape [28,28] where the model expects [1,28,28]: give each input the shape the model was built "
       "for (the same features, in the same order)"}, // padding only appends
      {{28, 28}, {28, 28, 1, 1}, std::nullopt, ""},   // two 1s appended
      {{9, 4}, {0, 4}, std::nullopt, ""},             // 0 is the wildcard
      {{9, 5},
       {0, 4},
       std::nullopt,
       "The input has shape [9,5] where the model expects [any,4]: give each input the shape the model was built for "
       "(the same features, in the same order)"},
      {{5, 28, 28},
       {1, 28, 28},
       std::nullopt,
       "The input has shape [5,28,28] where the model expects [1,28,28]: give each input the shape the model was built "
       "for (the same features, in the same order)"},
      {{3, 7, 1}, {3, 7}, 5, ""}, // a batch dimension beyond the given shape is not used
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.given) + " vs " + ::testing::PrintToString(row.expected));
    const std::string err = errorOf<std::invalid_argument>(
        [&] { ModelIoEncoderImpl::validateGivenInputShape(row.given, row.expected, row.batchDim); });
    // errorOf returns this marker text when nothing is thrown, so an empty error column stands for
    // an accepted shape.
    EXPECT_EQ(err, row.error.empty() ? "<no exception>" : row.error);
  }
}

TEST(ModelIoEncoderChecksTest, BatchDimensionOutsideTheExpectedShape)
{
  EXPECT_EQ(errorOf<std::invalid_argument>([] {
              // Dimension 1 exists in the given [3,7] but not in the expected [3]. The table above
              // accepts index 5 because the given shape has no such dimension either.
              ModelIoEncoderImpl::validateGivenInputShape({3, 7}, {3}, 1);
            }),
            "Batch dimension 1 is not a valid dimension in the expected shape [3]");
  // A negative index names no dimension: refused, not used as an index.
  EXPECT_EQ(errorOf<std::invalid_argument>([] {
              ModelIoEncoderImpl::validateGivenInputShape({3, 7}, {3, 7}, -1);
            }),
            "Batch dimension -1 is not a valid dimension in the expected shape [3,7]");
  // A long expected shape is shortened in the message.
  EXPECT_EQ(errorOf<std::invalid_argument>([] {
              // Index 7 lies inside the eight given dimensions but outside the six expected ones.
              // The message keeps the first four sizes and the last.
              ModelIoEncoderImpl::validateGivenInputShape({2, 2, 2, 2, 2, 2, 2, 2}, {2, 2, 2, 2, 2, 2}, 7);
            }),
            "Batch dimension 7 is not a valid dimension in the expected shape [2,2,2,2 ...  2]");
}

} // namespace
} // namespace orvane::test
