/*
 * Pins down the shape, channel layout and batch dimension rules of PlainTensorMetadata through its
 * public calls. Valid objects are checked by value and by printed text. Refused calls are run
 * inside errorOf, whose result is compared with the exact message, or with "<no exception>" where
 * the call must succeed. After a refused setter or load, the object is compared with its earlier
 * state, so a partial change would show. The serialization tests set the output of save against
 * bodies written field by field, and also feed load bodies that the constructor would never
 * accept.
 */
#include "ai/metadata/PlainTensorMetadata.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// The checks append the printed shape to this prefix, batch mark included, so each expected error
// also pins which shape and batch dimension the message reports.
const std::string PTM_SIZES_MESSAGE = "Plain tensor metadata : dimension sizes must be positive, except the batch "
                                      "dimension which may have a size of -1. Current values: ";

// ptmBytes returns the saved body of md.
std::string ptmBytes(const PlainTensorMetadata& md)
{
  std::ostringstream out;
  md.save(out);
  return out.str();
}

// ptmCraftedBody writes a body by hand, bypassing every check.
std::string ptmCraftedBody(const std::vector<int>& shape, bool channelsLast, std::optional<int> batchDim)
{
  // The order of shape, layout flag and batch dimension has to match what save writes; the round
  // trip test compares the two byte for byte. If the saved format changes, this helper must change
  // with it.
  std::ostringstream out;
  BinIoUtils::writeDimIntVector(out, shape);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeOptionalDimInt(out, batchDim);
  return out.str();
}

TEST(PlainTensorMetadataTest, ConstructorValidatesSizesAndBatchIndex)
{
  struct Row
  {
    std::vector<int> shape;
    std::optional<int> batchDim;
    std::string error; // empty: valid
  };
  // A size of -1 passes only at the batch index: {-1, 10} is valid with batch 0 but refused with
  // batch 1 or none. Other non-positive sizes fail even there, as {0, 3} with batch 0 and {3, -2}
  // with batch 1 show.
  const std::vector<Row> rows = {
      {{-1, 10}, 0, ""},
      {{-1, 10}, 1, PTM_SIZES_MESSAGE + "[-1, 10 (batch)]"},
      {{-1, 10}, std::nullopt, PTM_SIZES_MESSAGE + "[-1, 10]"},
      {{0, 3}, 0, PTM_SIZES_MESSAGE + "[0 (batch), 3]"},
      {{0, 3}, std::nullopt, PTM_SIZES_MESSAGE + "[0, 3]"},
      {{3, -2}, 1, PTM_SIZES_MESSAGE + "[3, -2 (batch)]"},
      {{3, 5}, 5, ""}, // the batch index is not compared with the order
      {{}, 0, ""},
      // The batch index is checked before the sizes.
      {{0, 3}, -1, "Plain tensor metadata: The specified batch dimension (-1) is negative"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.shape) + " batch " +
                 (row.batchDim ? std::to_string(*row.batchDim) : "none"));
    const std::string err = errorOf<std::runtime_error>([&] { PlainTensorMetadata md(row.shape, true, row.batchDim); });
    EXPECT_EQ(err, row.error.empty() ? "<no exception>" : row.error);
  }
}

TEST(PlainTensorMetadataTest, DefaultObjectPrintsEmptyAndCountsOneElement)
{
  const PlainTensorMetadata md;
  EXPECT_EQ(md.toString(), "[]");
  EXPECT_EQ(md.toString(VERBOSITY_EXTRA_DETAILED), "[] (channels last: true)");
  EXPECT_EQ(md.toString(VERBOSITY_NONE), "");
  EXPECT_EQ(md, PlainTensorMetadata());
  // An empty shape has an empty product, hence one element rather than zero.
  EXPECT_EQ(md.getNumElements(), 1);
  EXPECT_TRUE(md.getChannelsLast());
  EXPECT_FALSE(md.getBatchDim().has_value());
}

TEST(PlainTensorMetadataTest, PrintsBatchMarkTitleAndDetails)
{
  const PlainTensorMetadata md({-1, 28, 28, 1}, false, 0);
  EXPECT_EQ(md.toString(), "[-1 (batch), 28, 28, 1]");
  EXPECT_EQ(md.toString(VERBOSITY_EXTRA_DETAILED), "[-1 (batch), 28, 28, 1] (channels last: false)");
  std::ostringstream titled;
  md.debugPrint("input", VERBOSITY_REGULAR, titled);
  EXPECT_EQ(titled.str(), "PlainTensorMetadata input:\n[-1 (batch), 28, 28, 1]");
  // With no dimensions there is no entry to carry the "(batch)" mark, so the index is printed
  // after the brackets instead.
  EXPECT_EQ(PlainTensorMetadata({}, true, 0).toString(), "[] batchDim=0");
}

TEST(PlainTensorMetadataTest, BatchIndexBeyondTheOrderPassesButLookupsFail)
{
  // Index 5 lies past the two dimensions. isBatchDim still answers from the stored index, while
  // the calls that need the size at that index throw out_of_range.
  const PlainTensorMetadata md({3, 5}, true, 5);
  EXPECT_NO_THROW(md.validate());
  EXPECT_TRUE(md.isBatchDim(5));
  EXPECT_FALSE(md.isBatchDim(0));
  EXPECT_THROW(md.getShapeWithNonDegenerateBatchSize(), std::out_of_range);
  EXPECT_THROW(md.getShapeWithBatchSize(4), std::out_of_range);
}

TEST(PlainTensorMetadataTest, ShapesWithBatchSize)
{
  const PlainTensorMetadata dynamic({-1, 28, 28, 1}, true, 0);
  // A dynamic batch size is replaced by 2, whereas a size that is already fixed, such as the 8
  // below, is kept.
  EXPECT_EQ(dynamic.getShapeWithNonDegenerateBatchSize(), (std::vector<int>{2, 28, 28, 1}));
  EXPECT_EQ(dynamic.getShapeWithBatchSize(16), (std::vector<int>{16, 28, 28, 1}));
  const PlainTensorMetadata fixed({8, 28, 28, 1}, true, 0);
  EXPECT_EQ(fixed.getShapeWithNonDegenerateBatchSize(), (std::vector<int>{8, 28, 28, 1}));
  // A batch size can only be filled in where the stored one is -1; even a fixed size is not
  // overwritten.
  EXPECT_EQ(assertConditionOf([&] { fixed.getShapeWithBatchSize(16); }), "shape.at(*batchDim) == -1");
  const PlainTensorMetadata noBatch({8, 28}, true);
  EXPECT_EQ(noBatch.getShapeWithNonDegenerateBatchSize(), (std::vector<int>{8, 28}));
  EXPECT_EQ(assertConditionOf([&] { noBatch.getShapeWithBatchSize(16); }), "batchDim.has_value()");
}

TEST(PlainTensorMetadataTest, DimensionRolesByOrder)
{
  struct Row
  {
    std::vector<int> shape;
    bool channelsLast;
    int height, width, channels; // -1: the query fails
  };
  // Heights exist for orders 2 to 4 here, widths for 3 and 4, channels for 4 only. In the
  // channels-first row {2, 3, 7, 9}, channels sit at index 1, which moves height to 2 and width to
  // 3.
  const std::vector<Row> rows = {
      {{5, 7}, true, 1, -1, -1},      {{5, 7, 9}, true, 1, 2, -1}, {{2, 7, 9, 3}, true, 1, 2, 3},
      {{2, 3, 7, 9}, false, 2, 3, 1}, {{5}, true, -1, -1, -1},     {{1, 2, 3, 4, 5}, true, -1, -1, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.shape) + (row.channelsLast ? " last" : " first"));
    PlainTensorMetadata md(row.shape, row.channelsLast);
    const std::string text = md.toString();
    if (row.height >= 0) {
      EXPECT_EQ(md.getHeightDim(), row.height);
      EXPECT_EQ(md.getHeight(), row.shape[row.height]);
    } else {
      EXPECT_EQ(errorOf<std::runtime_error>([&] { md.getHeight(); }),
                "No height dimension in plain tensor metadata " + text);
    }
    if (row.width >= 0) {
      EXPECT_EQ(md.getWidthDim(), row.width);
      EXPECT_EQ(md.getWidth(), row.shape[row.width]);
    } else {
      EXPECT_EQ(errorOf<std::runtime_error>([&] { md.getWidthDim(); }),
                "No width dimension in plain tensor metadata " + text);
    }
    if (row.channels >= 0) {
      EXPECT_EQ(md.getChannelsDim(), row.channels);
      // For {2, 7, 9, 3} with channels last this turns the 3 at index 3 into 11.
      md.setNumChannels(11);
      EXPECT_EQ(md.getDimSize(row.channels), 11);
    } else {
      EXPECT_EQ(errorOf<std::runtime_error>([&] { md.setNumChannels(11); }),
                "No channels dimension in plain tensor metadata " + text);
      // The refused setter must leave the shape as it was.
      EXPECT_EQ(md.getShape(), row.shape);
    }
  }
}

TEST(PlainTensorMetadataTest, SettersSucceedWholeOrChangeNothing)
{
  PlainTensorMetadata md({8, 28, 28, 1}, true, 0);
  // Allowed because dimension 0 is the batch dimension; the same value at dimension 2 is refused
  // below.
  md.setDimSize(0, -1);
  EXPECT_EQ(md.getShape(), (std::vector<int>{-1, 28, 28, 1}));

  // -1 away from the batch dimension: refused with the text before the change.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { md.setDimSize(2, -1); }), PTM_SIZES_MESSAGE + "[-1 (batch), 28, 28, 1]");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { md.setHeight(0); }), PTM_SIZES_MESSAGE + "[-1 (batch), 28, 28, 1]");
  // Unlike the single-size setters above, setShape reports the refused shape, not the one still
  // held.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { md.setShape({-1, 5, -1}); }), PTM_SIZES_MESSAGE + "[-1 (batch), 5, -1]");
  // A batch dimension cannot be removed while its size is dynamic.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { md.setBatchDim(std::nullopt); }), PTM_SIZES_MESSAGE + "[-1, 28, 28, 1]");
  EXPECT_THROW(md.setBatchDim(-2), std::runtime_error);
  EXPECT_THROW(md.setDimSize(7, 3), std::out_of_range);
  // None of the refused calls above may have left a trace, whichever exception type they threw.
  EXPECT_EQ(md, PlainTensorMetadata({-1, 28, 28, 1}, true, 0));

  md.setWidth(14);
  md.setHeight(7);
  // setShape may change the order, here from four dimensions to two, while the batch index 0 stays
  // in force.
  md.setShape({-1, 5});
  EXPECT_EQ(md.getShape(), (std::vector<int>{-1, 5}));
  // The size has to become positive first; with -1 still in place, removing the batch dimension
  // would be refused as above.
  md.setDimSize(0, 4);
  md.setBatchDim(std::nullopt);
  EXPECT_EQ(md, PlainTensorMetadata({4, 5}, true));
}

TEST(PlainTensorMetadataTest, PadToDimNumAppendsOnes)
{
  PlainTensorMetadata md({3, 5});
  // Padding to the current order is accepted and changes nothing.
  md.padToDimNum(2);
  EXPECT_EQ(md.getShape(), (std::vector<int>{3, 5}));
  md.padToDimNum(4);
  EXPECT_EQ(md.getShape(), (std::vector<int>{3, 5, 1, 1}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { md.padToDimNum(1); }),
            "Can not pad to a number of dimensions smaller than the current order. The required number of "
            "dimensions is 1, while the current order is 4");
  EXPECT_THROW(md.padToDimNum(-1), std::invalid_argument);
  EXPECT_EQ(md.getOrder(), 4);
}

TEST(PlainTensorMetadataTest, EqualityAndElementCount)
{
  const PlainTensorMetadata md({-1, 4, 5}, true, 0);
  // The dynamic batch size contributes no factor: 4 * 5 = 20.
  EXPECT_EQ(md.getNumElements(), 20);
  EXPECT_NE(md, PlainTensorMetadata({-1, 4, 5}, false, 0));
  EXPECT_NE(PlainTensorMetadata({2, 4, 5}, true, 0), PlainTensorMetadata({2, 4, 5}, true));
  EXPECT_NE(PlainTensorMetadata({2, 4, 5}, true, 0), PlainTensorMetadata({2, 4, 5}, true, 1));
  EXPECT_NE(md, PlainTensorMetadata({-1, 4}, true, 0));
  // 65536 * 65536 is 2^32, beyond a 32-bit int, and must throw instead of wrapping around.
  EXPECT_THROW(PlainTensorMetadata({65536, 65536}).getNumElements(), std::overflow_error);
}

TEST(PlainTensorMetadataTest, SaveLoadRoundTripsBitExact)
{
  // The third row has a batch index beyond its order. Since the constructor accepts that, load
  // must accept it too.
  const std::vector<PlainTensorMetadata> rows = {PlainTensorMetadata(), PlainTensorMetadata({-1, 28, 28, 1}, false, 0),
                                                 PlainTensorMetadata({3, 5}, true, 5), PlainTensorMetadata({7})};
  for (const PlainTensorMetadata& md : rows) {
    SCOPED_TRACE(md.toString(VERBOSITY_EXTRA_DETAILED));
    const std::string bytes = ptmBytes(md);
    EXPECT_EQ(bytes, ptmCraftedBody(md.getShape(), md.getChannelsLast(), md.getBatchDim()));
    std::istringstream in(bytes);
    // Starts from values unlike those of the rows, so a field that load failed to overwrite would
    // break the equality below.
    PlainTensorMetadata loaded({9, 9}, true, 1);
    // load returns the number of bytes it consumed, here the whole body.
    EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
    EXPECT_EQ(loaded, md);
    EXPECT_EQ(ptmBytes(loaded), bytes);
  }
}

TEST(PlainTensorMetadataTest, LoadRefusesBodiesThatBreakTheInvariants)
{
  struct Row
  {
    std::string name;
    std::string body;
    std::string error;
  };
  // The element limit is 2^26 = 67108864, and the error names the dimension at which the running
  // product passes it. For three sizes of 2^13, the first two give exactly 2^26, which is still
  // allowed, so dimension 2 is reported. A dynamic batch size adds nothing to the product, so {-1,
  // 2^26 + 10} fails at dimension 1.
  const std::vector<Row> rows = {
      {"dynamic size without batch", ptmCraftedBody({-1, 10}, true, std::nullopt), PTM_SIZES_MESSAGE + "[-1, 10]"},
      {"zero size", ptmCraftedBody({0, 3}, true, 0), PTM_SIZES_MESSAGE + "[0 (batch), 3]"},
      {"negative batch", ptmCraftedBody({2, 3}, true, -4),
       "Plain tensor metadata: The specified batch dimension (-4) is negative"},
      {"truncated", ptmCraftedBody({2, 3}, true, 1).substr(0, 9), ""},
      // A client would allocate tensors of the shape (found by fuzzing the saved encoder).
      {"2^26 + 10 elements", ptmCraftedBody({-1, (1 << 26) + 10}, true, 0),
       "PlainTensorMetadata.load: the sizes up to dimension 1 make more than 67108864 elements"},
      {"2^39 elements", ptmCraftedBody({1 << 13, 1 << 13, 1 << 13}, true, std::nullopt),
       "PlainTensorMetadata.load: the sizes up to dimension 2 make more than 67108864 elements"},
  };
  // Differs from the bodies in shape and layout, so fields taken over before a failure would be
  // noticed.
  const PlainTensorMetadata original({-1, 7}, false, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlainTensorMetadata md(original);
    std::istringstream in(row.body);
    const std::string err = errorOf<std::runtime_error>([&] { md.load(in); });
    // The truncated body only has to raise some runtime_error; its wording is not pinned.
    if (row.error.empty())
      EXPECT_NE(err, "<no exception>");
    else
      EXPECT_EQ(err, row.error);
    EXPECT_EQ(md, original);
  }
  // The bound itself loads.
  PlainTensorMetadata atBound;
  // 2^13 * 2^13 is exactly 2^26, so the limit is inclusive.
  std::istringstream bound(ptmCraftedBody({-1, 1 << 13, 1 << 13}, true, 0));
  atBound.load(bound);
  EXPECT_EQ(atBound.getNumElements(), 1 << 26);
  // A shape count beyond the limit is refused before anything is allocated.
  std::ostringstream big;
  // Only the dimension count is written, one above the limit, with no sizes after it.
  BinIoUtils::writeInt32(big, PlainTensorMetadata::MAX_LOADED_DIMS + 1);
  std::istringstream in(big.str());
  PlainTensorMetadata md(original);
  EXPECT_THROW(md.load(in), std::runtime_error);
  EXPECT_EQ(md, original);
}

} // namespace
} // namespace orvane::test
