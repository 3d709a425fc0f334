/*
 * Tests that the three parts of the metadata (plain tensor shape, dimension mapping and TT shape)
 * are checked against each other, derived from each other, printed and stored consistently. Most
 * cases start from htmUnchecked, because the checking constructor would refuse the incomplete or
 * contradictory objects they need. They then run one operation and compare the resulting sizes,
 * the exact error text or the saved bytes. htmBytes turns an object into its saved form, which
 * lets the load tests show that a refused load left the target as it was. Cases that expect a
 * refusal also check, where it matters, that the object is unchanged.
 */
#include "ai/metadata/HeTensorMetadata.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// Validation messages are expected to begin with this text; the tests spell out just the part that
// follows it.
const std::string HTM_PREFIX = "Illegal HE tensor metadata: ";

// htmShape returns a shape of complete dimensions (original size, tile size).
TTShape htmShape(const std::vector<std::pair<int, int>>& dims)
{
  TTShape res;
  // An original size of -1 stands for a size not known yet, as the batch dimension has in several
  // cases below.
  for (const auto& [orig, tile] : dims)
    res.addDim(TTDim(orig, tile));
  return res;
}

// htmUnchecked fills the fields directly, without any check.
HeTensorMetadata htmUnchecked(const PlainTensorMetadata& plain, const TensorDimensionMapping& mapping,
                              const TTShape& shape)
{
  // The chain index and scale factor keep their defaults, -1 and 1.0, so objects built here differ
  // in the three assigned parts alone.
  HeTensorMetadata res;
  res.plainTensorMetadata = plain;
  res.tensorDimensionMapping = mapping;
  res.ttShape = shape;
  return res;
}

// Saving runs the lenient check, so this throws for contradictory metadata; call it on objects
// that pass validate(false).
std::string htmBytes(const HeTensorMetadata& md)
{
  std::ostringstream out;
  md.save(out);
  return out.str();
}

TEST(HeTensorMetadataTest, DefaultObjectPassesOnlyTheLenientCheck)
{
  const HeTensorMetadata md;
  EXPECT_NO_THROW(md.validate(false));
  // The strict check demands that the parts be present, and the plain tensor metadata is the first
  // one it reports.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { md.validate(true); }), HTM_PREFIX + "plain tensor metadata is missing");
  EXPECT_EQ(md.chainIndex, -1);
  EXPECT_EQ(md.scaleFactor, 1.0);
  // The constructor applies the strict check. Here both the mapping and the TT shape are missing
  // and the mapping is named; the next call supplies a mapping, which brings the TT shape's
  // message out.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [] { HeTensorMetadata(PlainTensorMetadata({4}), TensorDimensionMapping(), TTShape(), 1, 1); }),
            HTM_PREFIX + "tensor dimension mapping is missing");
  EXPECT_EQ(errorOf<std::runtime_error>(
                [] { HeTensorMetadata(PlainTensorMetadata({4}), TensorDimensionMapping({0}), TTShape(), 1, 1); }),
            HTM_PREFIX + "TT shape is missing");
}

TEST(HeTensorMetadataTest, ConsistencyRules)
{
  struct Row
  {
    std::string name;
    HeTensorMetadata md;
    std::string error; // empty: valid; otherwise the end of the message
  };
  // An empty mapping counts as missing, so the rows using it compare plain and TT sizes without
  // regard to order.
  const TensorDimensionMapping none;
  const PlainTensorMetadata batch10({-1, 10}, true, 0);
  // Without a mapping, each plain size must be found among the TT original sizes, with one
  // leftover 1 tolerated: {1, 5} fits {5}, but {1, 1, 5} does not. With TENSOR_DIM_MAPPING_XB,
  // plain dimension 0 goes to packed 2 and plain 1 to packed 1, while packed 0 is unmapped and
  // must have original size 1. Hence 10 against 9 is a mismatch in plain dimension 1. When a
  // dimension is split, the product counts: 4 * 8 = 32.
  const std::vector<Row> rows = {
      {"two incomplete dims", htmUnchecked(PlainTensorMetadata(), none, TTShape({4, 4})),
       " contains more than one incomplete dimension"},
      {"no mapping, sizes in another order",
       htmUnchecked(PlainTensorMetadata({3, 4}), none, htmShape({{4, 4}, {3, 4}})), ""},
      {"no mapping, one unmatched 1", htmUnchecked(PlainTensorMetadata({1, 5}), none, htmShape({{5, 8}})), ""},
      {"no mapping, two unmatched 1s", htmUnchecked(PlainTensorMetadata({1, 1, 5}), none, htmShape({{5, 8}})),
       ", some dimension sizes of the plain tensor do not appear in the TT shape"},
      {"no mapping, a size missing", htmUnchecked(PlainTensorMetadata({3, 5}), none, htmShape({{5, 8}, {4, 2}})),
       ", some dimension sizes of the plain tensor do not appear in the TT shape"},
      {"XB complete", htmUnchecked(batch10, TENSOR_DIM_MAPPING_XB, htmShape({{1, 1}, {10, 16}, {-1, 1}})), ""},
      {"plain order against mapping", htmUnchecked(PlainTensorMetadata({4}), TENSOR_DIM_MAPPING_XB, TTShape()),
       " has order that mismatches the original order of tensor dimension mapping: " +
           TENSOR_DIM_MAPPING_XB.toString()},
      {"unmapped original of size 3",
       htmUnchecked(PlainTensorMetadata({2, 3, 4, 4}), TENSOR_DIM_MAPPING_XYB_C, TTShape()),
       ", unmapped original dimension 1 must be of size 1 in the original tensor"},
      {"packed order against TT shape", htmUnchecked(batch10, TENSOR_DIM_MAPPING_XB, htmShape({{10, 16}, {-1, 1}})),
       " has number of dims that mismatches the order of tensor dimension mapping: " +
           TENSOR_DIM_MAPPING_XB.toString()},
      {"unmapped packed of size 2", htmUnchecked(batch10, TENSOR_DIM_MAPPING_XB, htmShape({{2, 2}, {10, 16}, {-1, 1}})),
       ", no original dimension is mapped into dimension 0 of the TT shape and it should therefore have original size "
       "of 1"},
      {"sizes mismatch", htmUnchecked(batch10, TENSOR_DIM_MAPPING_XB, htmShape({{1, 1}, {9, 16}, {-1, 1}})),
       ", the size of plain dimension 1 mismatches the size of the dimension(s) it is mapped to"},
      {"split sizes multiply",
       htmUnchecked(PlainTensorMetadata({32}), TensorDimensionMapping::createOriginalToPackedGeneral({{0, 1}}, 2),
                    htmShape({{4, 4}, {8, 8}})),
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The lenient check is used because several rows leave out the mapping or the TT shape on
    // purpose; the strict one would stop at the missing part before reaching the rule under test.
    const std::string err = errorOf<std::runtime_error>([&] { row.md.validate(false); });
    if (row.error.empty()) {
      // errorOf gives this marker when nothing is thrown, so a valid row fails with the real
      // message if one appears.
      EXPECT_EQ(err, "<no exception>");
    } else {
      // Searching backwards from position 0 can match at the very start only, which makes this a
      // prefix test.
      EXPECT_EQ(err.rfind(HTM_PREFIX, 0), 0u) << err;
      // Guards the subtraction below: with a message shorter than the expected ending, the
      // unsigned difference would wrap around and substr would throw. Being an ASSERT, it also
      // ends the test, leaving the later rows unchecked.
      ASSERT_GE(err.size(), row.error.size()) << err;
      EXPECT_EQ(err.substr(err.size() - row.error.size()), row.error);
    }
  }
}

TEST(HeTensorMetadataTest, BatchSizeAndPackedBatchDim)
{
  struct Row
  {
    std::string name;
    HeTensorMetadata md;
    int systemBatchSize;
    std::optional<int> packedBatchDim;
  };
  // The system batch size comes from the tile size of the packed dimension holding the batch: 16
  // for {-1, 16}, 8 for {-1, 8}. It is 1 when there is no batch dimension, or when the batch
  // dimension has size 1 and is mapped nowhere. Without a mapping, the packed index equals the
  // plain one.
  const std::vector<Row> rows = {
      {"no batch", htmUnchecked(PlainTensorMetadata({3, 4}), TensorDimensionMapping(), htmShape({{3, 4}, {4, 4}})), 1,
       std::nullopt},
      {"batch on packed dim 2",
       htmUnchecked(PlainTensorMetadata({-1, 10}, true, 0), TENSOR_DIM_MAPPING_XB,
                    htmShape({{1, 1}, {10, 16}, {-1, 16}})),
       16, 2},
      {"unmapped batch of size 1",
       htmUnchecked(PlainTensorMetadata({3, 1, 28, 28}, true, 1), TENSOR_DIM_MAPPING_XYB_C,
                    htmShape({{28, 32}, {28, 32}, {3, 4}})),
       1, std::nullopt},
      {"no mapping",
       htmUnchecked(PlainTensorMetadata({3, -1}, true, 1), TensorDimensionMapping(), htmShape({{3, 4}, {-1, 8}})), 8,
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.md.getSystemBatchSize(), row.systemBatchSize);
    EXPECT_EQ(row.md.getPackedBatchDim(), row.packedBatchDim);
  }
  // TENSOR_DIM_MAPPING_XYB_C leaves plain dimension 1 unmapped, and here that is a batch of size
  // 3, so there is no packed dimension to answer for it.
  const HeTensorMetadata unmapped = htmUnchecked(PlainTensorMetadata({1, 3, 28, 28}, true, 1), TENSOR_DIM_MAPPING_XYB_C,
                                                 htmShape({{28, 32}, {28, 32}, {1, 1}}));
  // The expected string is the source text of the asserted condition, so rewording that assertion
  // in the implementation means updating it here.
  EXPECT_EQ(assertConditionOf([&] { unmapped.getSystemBatchSize(); }),
            "plainTensorMetadata.getDimSize(*batchDim) == 1");
  EXPECT_EQ(assertConditionOf([&] { unmapped.getPackedBatchDim(); }), "plainTensorMetadata.getDimSize(*batchDim) == 1");
  // The batch of 32 is spread over packed dimensions 0 and 1, so no single packed dimension can be
  // returned.
  const HeTensorMetadata split =
      htmUnchecked(PlainTensorMetadata({32}, true, 0),
                   TensorDimensionMapping::createOriginalToPackedGeneral({{0, 1}}, 2), htmShape({{4, 4}, {8, 8}}));
  EXPECT_EQ(assertConditionOf([&] { split.getPackedBatchDim(); }), "dims.size() == 1");
}

TEST(HeTensorMetadataTest, SetBatchDimByPackedDim)
{
  HeTensorMetadata md =
      htmUnchecked(PlainTensorMetadata({4, 10}), TENSOR_DIM_MAPPING_XB, htmShape({{1, 1}, {10, 16}, {4, 8}}));
  // Packed dimension 0 has no plain counterpart under this mapping; the next check shows that the
  // refusal leaves the batch dimension unset.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { md.setBatchDimByPackedDim(0); }),
            "The given packedDim (0) is not mapped to any original dimension");
  EXPECT_FALSE(md.plainTensorMetadata.getBatchDim().has_value());
  // Packed dimension 2 holds plain dimension 0, so the batch becomes 0, and its tile size of 8
  // gives the system batch size.
  md.setBatchDimByPackedDim(2);
  EXPECT_EQ(md.plainTensorMetadata.getBatchDim(), 0);
  EXPECT_EQ(md.getSystemBatchSize(), 8);

  HeTensorMetadata plain =
      htmUnchecked(PlainTensorMetadata({4, 10}), TensorDimensionMapping(), htmShape({{4, 4}, {10, 16}}));
  // With no mapping the packed index is taken as the plain index unchanged.
  plain.setBatchDimByPackedDim(1);
  EXPECT_EQ(plain.plainTensorMetadata.getBatchDim(), 1);
}

TEST(HeTensorMetadataTest, SizesBetweenPlainAndTtShape)
{
  // A split of 4 x 8 stores 32.
  HeTensorMetadata split =
      htmUnchecked(PlainTensorMetadata({7}), TensorDimensionMapping::createOriginalToPackedGeneral({{0, 1}}, 2),
                   htmShape({{4, 4}, {8, 8}}));
  // The plain size starts as 7, which contradicts the TT shape, to prove that it is overwritten
  // with 4 * 8 rather than compared.
  split.fillPlainFromOrigSizes();
  EXPECT_EQ(split.plainTensorMetadata.getShape(), (std::vector<int>{32}));

  HeTensorMetadata xb =
      htmUnchecked(PlainTensorMetadata({-1, 10}, true, 0), TENSOR_DIM_MAPPING_XB, TTShape({2, 16, 8}));
  // The TT shape starts with tile sizes alone. Packed 0 is unmapped and gets 1, packed 1 takes 10
  // from plain dimension 1, and packed 2 takes the unknown batch size -1 from plain dimension 0.
  xb.fillOrigSizesFromPlain();
  EXPECT_EQ(xb.ttShape.getOriginalSizes(), (std::vector<int>{1, 10, -1}));
  // The way back drops the unmapped packed dimension and restores the plain order, with -1
  // surviving the round trip.
  xb.fillPlainFromOrigSizes();
  EXPECT_EQ(xb.plainTensorMetadata.getShape(), (std::vector<int>{-1, 10}));

  HeTensorMetadata plain = htmUnchecked(PlainTensorMetadata({3, 5}), TensorDimensionMapping(), TTShape({4, 8, 2}));
  plain.fillOrigSizesFromPlain();
  // Sizes are filled by position; the third TT dimension has no plain counterpart and reads -1.
  EXPECT_EQ(plain.ttShape.getOriginalSizes(), (std::vector<int>{3, 5, -1}));
  // A plain shape longer than the TT shape: refused, nothing changed.
  HeTensorMetadata tooLong = htmUnchecked(PlainTensorMetadata({3, 5, 2}), TensorDimensionMapping(), TTShape({4, 8}));
  testing::internal::CaptureStderr(); // the shape reports the missing dimension there
  EXPECT_THROW(tooLong.fillOrigSizesFromPlain(), std::invalid_argument);
  // Ends the capture and discards the text. GoogleTest allows one stderr capture at a time, so
  // leaving it open would break the next one.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(tooLong.ttShape, TTShape({4, 8}));
}

// Refilling the sizes a shape already holds keeps its layout: an interleaved dimension's
// external size padded beyond its original size (a convolution's padded image rows) stays, so
// the encoder packs what the network expects. A changed size still follows the kept-external-size
// rule of the dimension.
TEST(HeTensorMetadataTest, FillOrigSizesKeepsPaddedExternalSizes)
{
  TTShape padded({2, 1, 8});
  // Ten values interleaved with tile size 1 would need an external size of 10; setting 16
  // afterwards adds the padding that a refill must not lose.
  padded.getDim(1).setInterleaved(true, 1).setOriginalSize(10).setInterleavedExternalSize(16);
  padded.getDim(2).setOriginalSize(4);
  padded.getDim(0).setOriginalSize(1);
  // Stops the test if the starting layout is not the padded one, since the comparisons below would
  // then prove nothing.
  ASSERT_EQ(padded.toString(), "[1/2, 10~16, 4/8]");
  HeTensorMetadata md = htmUnchecked(PlainTensorMetadata({4, 10}), TENSOR_DIM_MAPPING_XB, padded);
  md.fillOrigSizesFromPlain();
  EXPECT_EQ(md.ttShape.toString(), "[1/2, 10~16, 4/8]");
  // The external sizes are checked directly too: 16 for the padded dimension, and 1 for the
  // others, whose values fit in one tile (1 of 2, 4 of 8).
  EXPECT_EQ(md.ttShape.getExternalSizes(), (std::vector<int>{1, 16, 1}));
  EXPECT_EQ(md.ttShape, padded);

  // A batch of a different size: only the batch dimension changes.
  md.plainTensorMetadata = PlainTensorMetadata({7, 10});
  // The batch grows from 4 to 7, still within its tile of 8, while the unchanged size 10 must keep
  // its padding to 16.
  md.fillOrigSizesFromPlain();
  EXPECT_EQ(md.ttShape.toString(), "[1/2, 10~16, 7/8]");

  // From an incomplete layout the sizes are set with the stored external sizes kept (capped).
  TTShape layout({2, 1, 8});
  layout.getDim(1).setInterleaved(true, 1).setInterleavedExternalSize(16);
  HeTensorMetadata fromLayout = htmUnchecked(PlainTensorMetadata({4, 10}), TENSOR_DIM_MAPPING_XB, layout);
  fromLayout.fillOrigSizesFromPlain();
  EXPECT_EQ(fromLayout.ttShape.getOriginalSizes(), (std::vector<int>{1, 10, 4}));
}

TEST(HeTensorMetadataTest, PopulateSimpleTtShape)
{
  HeTensorMetadata md =
      htmUnchecked(PlainTensorMetadata({-1, 10}, true, 0), TENSOR_DIM_MAPPING_XB, TTShape({2, 16, 8}));
  md.populateSimpleTtShape();
  EXPECT_EQ(md.ttShape.getOriginalSizes(), (std::vector<int>{1, 10, -1}));
  // The unmapped dimension holds a single value, which is duplicated across its whole tile of 2.
  EXPECT_EQ(md.ttShape.getDim(0).getNumDuplicated(), 2);
  EXPECT_EQ(md.getSystemBatchSize(), 8);
  // Packed dimension 0 is the one dimension this mapping leaves unmapped, so it is the answer
  // although its tile is the smallest.
  EXPECT_EQ(md.getUnmappedPackedDimWithLargestTile(), 0);

  // A layout of another order: refused, the TT shape unchanged.
  HeTensorMetadata bad = htmUnchecked(PlainTensorMetadata({-1, 10}, true, 0), TENSOR_DIM_MAPPING_XB, TTShape({2, 16}));
  EXPECT_THROW(bad.populateSimpleTtShape(), std::runtime_error);
  EXPECT_EQ(bad.ttShape, TTShape({2, 16}));
}

TEST(HeTensorMetadataTest, PrintsFourLines)
{
  // The strict check in this constructor accepts an unknown batch size, as long as the plain and
  // TT shapes agree on -1.
  const HeTensorMetadata md(PlainTensorMetadata({-1, 10}, true, 0), TENSOR_DIM_MAPPING_XB,
                            htmShape({{1, 1}, {10, 16}, {-1, 1}}), 3, 2.5);
  std::ostringstream out;
  md.debugPrint("in", VERBOSITY_REGULAR, out);
  // The mapping and TT shape texts come from their own toString, so this fixes the labels, the
  // order and the line breaks but not how those two are formatted.
  EXPECT_EQ(out.str(), "HeTensorMetadata in:\nPlain tensor metadata: [-1 (batch), 10]\nTensor dimension mapping: " +
                           TENSOR_DIM_MAPPING_XB.toString() + "\nTT shape: " + md.ttShape.toString() +
                           "\nChain index: 3, scale factor: 2.5\n");
  EXPECT_EQ(md.toString(VERBOSITY_NONE), "");
}

TEST(HeTensorMetadataTest, SaveLoadRoundTripsBitExact)
{
  // The rows cover an empty object, a complete one, and one without a mapping, which can be saved
  // because saving checks leniently. The scale 0.1 has no exact binary form, so rounding through
  // short decimal text would show up.
  const std::vector<HeTensorMetadata> rows = {
      HeTensorMetadata(),
      HeTensorMetadata(PlainTensorMetadata({-1, 10}, true, 0), TENSOR_DIM_MAPPING_XB,
                       htmShape({{1, 1}, {10, 16}, {-1, 1}}), 3, 0.1),
      htmUnchecked(PlainTensorMetadata({3, 4}), TensorDimensionMapping(), htmShape({{4, 4}, {3, 4}})),
  };
  for (const HeTensorMetadata& md : rows) {
    SCOPED_TRACE(md.toString());
    const std::string bytes = htmBytes(md);
    std::istringstream in(bytes);
    HeTensorMetadata loaded;
    // load returns the number of bytes it consumed, which must be the whole body with nothing left
    // unread.
    EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
    EXPECT_EQ(loaded.plainTensorMetadata, md.plainTensorMetadata);
    EXPECT_EQ(loaded.tensorDimensionMapping, md.tensorDimensionMapping);
    EXPECT_EQ(loaded.ttShape, md.ttShape);
    EXPECT_EQ(loaded.chainIndex, md.chainIndex);
    EXPECT_EQ(loaded.scaleFactor, md.scaleFactor);
    // Saving again compares the stored form itself, which is stricter than == for the scale
    // factor, since 0.0 equals -0.0.
    EXPECT_EQ(htmBytes(loaded), bytes);
  }
}

TEST(HeTensorMetadataTest, LoadRefusesAnInconsistentBodyAndChangesNothing)
{
  // Parts that load one by one but disagree: the closing check used to run after the fields were replaced.
  std::ostringstream body;
  // The body is written by hand in the order load reads it: plain metadata, mapping, TT shape,
  // chain index, scale factor. It must follow any change to that order, or load would fail for
  // another reason. The contradiction is a plain tensor of one dimension under a mapping of two.
  PlainTensorMetadata({4}).save(body);
  TENSOR_DIM_MAPPING_XB.save(body);
  TTShape().save(body);
  BinIoUtils::writeInt32(body, 7);
  BinIoUtils::writeDouble(body, 3.0);
  const HeTensorMetadata original(PlainTensorMetadata({-1, 10}, true, 0), TENSOR_DIM_MAPPING_XB,
                                  htmShape({{1, 1}, {10, 16}, {-1, 1}}), 3, 0.5);
  // A copy is loaded into, so that the original stays available as the reference for both
  // refusals.
  HeTensorMetadata md(original);
  std::istringstream in(body.str());
  EXPECT_THROW(md.load(in), std::runtime_error);
  EXPECT_EQ(htmBytes(md), htmBytes(original));

  // A truncated body is refused too.
  const std::string bytes = htmBytes(original);
  // Dropping 4 bytes cuts into the scale factor, the last value stored, so the failure comes after
  // the other parts were read, when a load that assigned them as it went would already have
  // changed the object.
  std::istringstream cut(bytes.substr(0, bytes.size() - 4));
  EXPECT_THROW(md.load(cut), std::runtime_error);
  EXPECT_EQ(htmBytes(md), htmBytes(original));

  // Saving runs the lenient check.
  const HeTensorMetadata invalid = htmUnchecked(PlainTensorMetadata({4}), TENSOR_DIM_MAPPING_XB, TTShape());
  std::ostringstream out;
  EXPECT_THROW(invalid.save(out), std::runtime_error);
}

} // namespace
} // namespace orvane::test
