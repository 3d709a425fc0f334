/*
 * Checks how a convolution configuration is validated, what it derives and how it is saved and
 * loaded, mostly without running a convolution. A configuration is built from a tile shape,
 * adjusted through setters and then finalized, which checks the settings and derives output sizes,
 * rotation offsets and the filter and bias layouts. Input shapes are validated separately
 * afterwards, so one configuration can be held against several shapes. The persistence tests
 * damage a finalized configuration or its bytes and expect load to refuse them and leave its
 * target as it was.
 */
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/algorithms/ConvTestUtils.h"
#include "math/algorithms/TTConvConfig.h"
#include "math/algorithms/TTConvFilters.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::conv_config_test {

using namespace orvane::test;

// A layout [channels 2/2, rows 5/4 interleaved, cols 5/4 interleaved, filters *1/1, batch 1/1]:
// 32 slots, each image dim with 3 unused slots.
TTShape inputShape(int rows = 5, int cols = 5, int rowTile = 4, int colTile = 4)
{
  // The constructor takes tile sizes, here 2 * 4 * 4 = 32 slots, and the element counts follow
  // separately. Five elements over tiles of 4 need two tiles, or 8 slots, which leaves the 3
  // unused ones that the padding tests count on.
  TTShape s({2, rowTile, colTile, 1, 1});
  s.setOriginalSizes({2, rows, cols, 1, 1});
  s.getDim(1).setInterleaved(true);
  s.getDim(2).setInterleaved(true);
  return s;
}

// A configuration of inputShape() with a 3x3 filter, 2 filters and biases, dims set.
TTConvConfig baseConfig(const HeContext& he, const TTShape& shape, int numFilters = 2, bool hasBias = true)
{
  // The result is deliberately not finalized: callers still change strides, padding or modes, and
  // finalize has to come after those changes for the derived values to reflect them.
  TTConvConfig c(he, shape, 3, 3, numFilters, hasBias);
  c.setDefaultDims(true);
  return c;
}

// errorOfAny returns the message of whatever f throws, swallowing the shape report on stderr.
std::string errorOfAny(const std::function<void()>& f)
{
  // The capture must be closed again before returning, because gtest permits one stderr capture at
  // a time and the table tests call this helper once per row.
  testing::internal::CaptureStderr();
  const std::string msg = errorOf<std::exception>(f);
  testing::internal::GetCapturedStderr();
  return msg;
}

// Refusals come from two stages: strides below 1 are rejected by the setter itself, while the
// other rows get through their setters and fail in finalize.
TEST(TTConvConfigTest, RefusalMessages)
{
  auto he = tileMockup(32);
  const TTShape in = inputShape();
  struct Case
  {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  // Builds a deferred run: base configuration, one change, finalize. The returned lambda outlives
  // this call, so it copies the parameters; he is held by reference because it lives as long as
  // the test.
  const auto finalizeWith = [&](std::function<void(TTConvConfig&)> set, int numFilters = 2, bool bias = false,
                                TTShape shape = TTShape()) {
    return [=, &he] {
      // A default-constructed shape has no dimensions and stands for the common input shape.
      TTConvConfig c = baseConfig(*he, shape.getNumDims() == 0 ? in : shape, numFilters, bias);
      set(c);
      c.finalize();
    };
  };
  TTShape incompleteChannel({2, 4, 4, 1, 1});
  incompleteChannel.setOriginalSizes({2, 5, 5, 1, 1});
  incompleteChannel.getDim(0).setIncomplete();
  TTShape duplicatedChannel = in;
  // The channel is cut to one element first, since duplication repeats a single value over the
  // slots of the tile.
  duplicatedChannel.getDim(0).setOriginalSize(1);
  duplicatedChannel.getDim(0).setFullyDuplicated();
  const std::vector<Case> cases = {
      {"stride zero", [&] { baseConfig(*he, in).setStrides(0, 1); }, "Invalid strides 0,1"},
      {"internal stride negative", [&] { baseConfig(*he, in).setInternalStrides(2, -1); }, "Invalid strides 2,-1"},
      {"dims not set", [&] { TTConvConfig(*he, in, 3, 3, 2, false).finalize(); }, "Input image dimensions not set"},
      {"no channel dims", finalizeWith([](TTConvConfig& c) { c.setDims(1, 2, 3, {}); }),
       "The convolution sums over channels, but no channel dimensions are given: name the channel dimensions or do "
       "not sum over channels"},
      {"repeated dim", finalizeWith([](TTConvConfig& c) { c.setDims(1, 2, 3, {2}); }),
       "In the configured dimensions this dimension appears more than once: 2"},
      {"bias without filters", finalizeWith([](TTConvConfig& c) { c.setSumOverChannels(true); }, 0, true),
       "Can't supply bias without filters"},
      {"on the fly without lazy mode", finalizeWith([](TTConvConfig& c) { c.setEncodeOnTheFly(true); }),
       "Cannot encode-on-the fly when lazy-mode is off"},
      // A LAZY_LOADING tensor keeps no raw values to encode a tile from: the convolution loop used
      // to fail on its first filter tile.
      {"on the fly with lazy loading",
       finalizeWith([](TTConvConfig& c) { c.setLazyMode(LAZY_LOADING, "", "").setEncodeOnTheFly(true); }),
       "Cannot encode-on-the fly when lazy-mode is LAZY_LOADING: encoding on the fly needs LAZY_ENCODING"},
      {"filters dim out of range", finalizeWith([](TTConvConfig& c) { c.setDims(1, 2, 7, {0}); }),
       "Filters dimension 7 is out of range for this shape"},
      {"rows dim out of range", finalizeWith([](TTConvConfig& c) { c.setDims(9, 2, 3, {0}); }),
       "Dimension 9 does not exist for this shape"},
      {"incomplete channel", finalizeWith([](TTConvConfig&) {}, 2, false, incompleteChannel),
       "Channel dimensions provided to TTConvig can't be incomplete"},
      {"duplicated channel", finalizeWith([](TTConvConfig&) {}, 2, false, duplicatedChannel),
       "Channel dimensions can't be duplicated"},
      {"internal stride not dividing", finalizeWith([](TTConvConfig& c) { c.setInternalStrides(3, 1); }),
       "Internal stride 3 must divide tile size, or be larger than the tile size"},
      {"internal stride above tile", finalizeWith([](TTConvConfig& c) { c.setInternalStrides(1, 8); }),
       "Internal stride 8 must divide tile size, or be larger than the tile size"},
      {"negative padding", finalizeWith([](TTConvConfig& c) { c.setPadding(Padding2d(0, 0, -1, 0)); }),
       "Illegal padding"},
      {"padding as large as the filter", finalizeWith([](TTConvConfig& c) { c.setPadding(Padding2d(3, 0, 0, 0)); }),
       "Padding is larger or equal the filter size. Padding=Padding-2d(left=3, right=0, up=0, down=0), Filter: [3,3]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOfAny(c.run), c.message) << c.name;
  // The exception types.
  EXPECT_THROW(baseConfig(*he, in).setStrides(1, 0), std::invalid_argument);
  // The table compares messages alone, so the exception types are pinned here: a bad stride is an
  // invalid argument, while padding as wide as the filter is a runtime error.
  EXPECT_THROW(finalizeWith([](TTConvConfig& c) { c.setPadding(Padding2d(0, 3, 0, 0)); })(), std::runtime_error);
  // Padding 2 passes with filter size 3.
  EXPECT_NO_THROW(finalizeWith([](TTConvConfig& c) { c.setPadding(Padding2d(2, 2, 2, 2)); })());
}

// A configuration that finalizes can still meet an unsuitable input, so validateInputShape and
// computeOutputDimensions make their own checks on the shape they are given.
TEST(TTConvConfigTest, InputShapeRefusals)
{
  auto he = tileMockup(32);
  const TTShape in = inputShape(6, 6);
  TTConvConfig c = baseConfig(*he, in);
  // Six elements over tiles of 4 interleave across 2 tiles, which a row stride of 2 divides, so
  // the unchanged shape meets the stride rule and each row below breaks something of its own.
  c.setStrides(2, 1);
  c.finalize();
  struct Case
  {
    const char* name;
    std::function<void(TTShape&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"order", [](TTShape& s) { s.addDim(TTDim(1, 1)); }, "Expecting convolution input shape with 5 dimensions"},
      {"tile sizes",
       [](TTShape& s) {
         // This shape also has 1 * 8 * 4 = 32 slots, which shows that an equal slot count is not
         // enough: the tile size of each dimension has to match.
         s = TTShape({1, 8, 4, 1, 1}), s.setOriginalSizes({2, 6, 6, 1, 1});
       },
       "Tile sizes of input shape mismatches the input shape supplied to config: [2/2, 6~/4, 6~/4, 1, 1]"},
      {"stride not dividing external",
       [](TTShape& s) {
         // Nine elements fit the 3 * 4 = 12 slots of three tiles, but a stride of 2 does not
         // divide 3.
         s.getDim(1).setInterleavedExternalSize(3);
         s.getDim(1).setOriginalSize(9, true);
       },
       "Interleaved convolution: stride 2 must divide the external size of the dimension. 2"},
      {"not interleaved", [](TTShape& s) { s.getDim(2).setInterleaved(false); },
       "Row and col dimensions must be interleaved"},
      {"channels differ", [](TTShape& s) { s.getDim(0).setOriginalSize(1); },
       "Channel dimensions must be equal to those supplied in configuration."},
      {"filters dim size", [](TTShape& s) { s.getDim(3) = TTDim(2, 1); },
       "Filter dimension of input image must have original size of 1."},
  };
  for (const Case& k : cases) {
    // Each case changes a fresh copy, so one change cannot leak into the next.
    TTShape s = in;
    k.change(s);
    EXPECT_EQ(errorOfAny([&] { c.validateInputShape(s); }), k.message) << k.name;
  }
  // Several filters need the input's filters dim fully duplicated.
  TTShape dupIn({2, 4, 4, 2, 1});
  // The filters dimension has two slots per tile and one element, so it is not yet duplicated. The
  // configuration finalizes with it all the same; the refusal comes when the input is validated.
  dupIn.setOriginalSizes({2, 6, 6, 1, 1});
  dupIn.getDim(1).setInterleaved(true);
  dupIn.getDim(2).setInterleaved(true);
  TTConvConfig three = baseConfig(*he, dupIn, 3, false);
  three.finalize();
  EXPECT_EQ(errorOfAny([&] { three.validateInputShape(dupIn); }),
            "Filter dimension must be fully duplicated to handle multiple filters");
  // The same finalized configuration now accepts the shape, as the duplication is read from the
  // shape passed in.
  dupIn.getDim(3).setFullyDuplicated();
  EXPECT_NO_THROW(three.validateInputShape(dupIn));
  // Internal strides need one output tile per image axis.
  TTConvConfig internal = baseConfig(*he, in);
  // Six rows over tiles of 4 occupy 2 tiles and the ordinary stride is 1, so 2 / 1 = 2 output
  // tiles remain where internal strides allow one.
  internal.setInternalStrides(2, 1);
  internal.finalize();
  EXPECT_EQ(errorOfAny([&] { internal.validateInputShape(in); }),
            "The external size 2 divided by the stride 1 must be 1 because there are internal strides 2");
  // Window sums over channels need channels without unknowns.
  TTConvConfig pool(*he, in, 2, 2, 0, false);
  pool.setDefaultDims(true).setSumOverChannels(true);
  pool.finalize();
  TTShape unknown = in;
  // One channel in a tile of two leaves an unused slot, which is then marked as holding an unknown
  // value. Summing over the channel slots would add that value to the window sums.
  unknown.getDim(0).setOriginalSize(1);
  unknown.getDim(0).setUnusedSlotsUnknown();
  TTConvConfig pool1(*he, unknown, 2, 2, 0, false);
  pool1.setDefaultDims(true).setSumOverChannels(true);
  pool1.finalize();
  EXPECT_EQ(errorOfAny([&] { pool1.validateInputShape(unknown); }),
            "Channel dimension must be cleared of unknowns if no filers, and summing over channels");
  // An output larger than the input.
  TTConvConfig grow = baseConfig(*he, in);
  // Padding 2 is below the filter size of 3, so finalize accepts it. The output would be 6 + 2 + 2
  // - 3 + 1 = 8, larger than the input of 6, and that is noticed when the output dimensions are
  // computed.
  grow.setPadding(Padding2d(2, 2, 2, 2));
  grow.finalize();
  EXPECT_EQ(errorOfAny([&] { grow.computeOutputDimensions(in); }),
            "Padding Padding-2d(left=2, right=2, up=2, down=2) for convolution on dim 1 is causing image size to "
            "increase from 6 to 8. Increasing size in convolution is currently not supported");
}

TEST(TTConvConfigTest, OutputSizesAndLayouts)
{
  auto he = tileMockup(128);
  TTShape in({2, 8, 8, 1, 1});
  in.setOriginalSizes({2, 8, 8, 1, 1});
  in.getDim(1).setInterleaved(true);
  in.getDim(2).setInterleaved(true);
  TTConvConfig c = baseConfig(*he, in, 2, true);
  c.setPadding(Padding2d(1, 1, 1, 1)).setInternalStrides(2, 2);
  c.finalize();
  // With padding 1 on both sides the output is 8 + 1 + 1 - 3 + 1 = 8. The internal stride of 2
  // then keeps every second element, giving the final size 8 / 2 = 4.
  EXPECT_EQ(c.imageDims[0].outputSize, 8);
  EXPECT_EQ(c.imageDims[0].finalOutputSize, 4);
  EXPECT_EQ(c.imageDims[0].rotateOffset, 8); // the cols tile size and the tile sizes after it
  EXPECT_EQ(c.imageDims[1].rotateOffset, 1);
  // Filters: 3x3 positions of tile size 1, then one dim per input dim.
  ASSERT_TRUE(c.filterShape.has_value());
  // The image dimensions are duplicated so that one filter weight meets every pixel slot of a
  // tile, while channels and filters keep separate values.
  EXPECT_EQ(c.filterShape->toString(), "[3, 3, 2/2, *~/8, *~/8, 2, 1]");
  ASSERT_TRUE(c.biasShape.has_value());
  // A bias belongs to a filter and not to a window position or a channel, so the two position
  // dimensions are gone and the channel dimension is duplicated.
  EXPECT_EQ(c.biasShape->toString(), "[*/2, *~/8, *~/8, 2, 1]");
  // A second finalize rebuilds the same.
  TTConvConfig again = c;
  again.finalize();
  EXPECT_EQ(again.filterShape, c.filterShape);
  EXPECT_EQ(again.imageDims, c.imageDims);
  // Window sums: no layouts, no summing over channels.
  TTConvConfig pool(*he, in, 2, 2, 0, false);
  // Checked before any setter runs: the constructor itself turns channel summing off when there
  // are no filters.
  EXPECT_FALSE(pool.sumOverChannels);
  pool.setDefaultDims(true).finalize();
  EXPECT_FALSE(pool.filterShape.has_value());
  EXPECT_FALSE(pool.biasShape.has_value());
  // Queries of the dims.
  EXPECT_TRUE(c.isImageDim(1) && c.isImageDim(2) && !c.isImageDim(0));
  EXPECT_TRUE(c.isChannelDim(0) && !c.isChannelDim(3));
  EXPECT_TRUE(c.isBatchDim(4) && !c.isBatchDim(3));
  EXPECT_TRUE(TTConvConfig::dimMatchesStride(TTDim(5, 1), 3)); // one element per tile
  EXPECT_FALSE(TTConvConfig::dimMatchesStride(TTDim(5, 8), 3));
  // Nine elements interleaved over 5 tiles put element l in tile l mod 5. Stride 2 would keep
  // element 0 and drop element 5 of the same tile, so it does not match; stride 5 keeps elements 0
  // and 5, which fill tile 0 exactly.
  TTDim inter(9, 2, 1, false, true);
  inter.setInterleavedExternalSize(5);
  EXPECT_FALSE(TTConvConfig::dimMatchesStride(inter, 2));
  EXPECT_TRUE(TTConvConfig::dimMatchesStride(inter, 5));
}

TEST(TTConvConfigTest, SplitForInternalStrides)
{
  auto he = tileMockup(128);
  TTShape in({2, 8, 8, 1, 1});
  in.setOriginalSizes({2, 8, 8, 1, 1});
  in.getDim(1).setInterleaved(true);
  in.getDim(2).setInterleaved(true);
  TTConvConfig c = baseConfig(*he, in, 2, false);
  c.setPadding(Padding2d(1, 1, 1, 1)).setInternalStrides(2, 2);
  c.finalize();
  TTShape out = c.computeOutputDimensions(in);
  // The shape is changed in place and the returned map leads from old dimension indexes to new
  // ones. Each image dimension gains one directly behind it, so the columns move from 2 to 3, the
  // filters from 3 to 5 and the batch from 4 to 6.
  const std::map<int, int> map = c.splitShapeDueToInternalStrides(out);
  EXPECT_EQ(map, (std::map<int, int>{{0, 0}, {1, 1}, {2, 3}, {3, 5}, {4, 6}}));
  ASSERT_EQ(out.getNumDims(), 7);
  // The 8-slot tile splits into 4 slots for the kept outputs and 2 for the internal stride, whose
  // dimension holds one element and so leaves a gap slot after each kept output.
  EXPECT_EQ(out.getDim(1).getOriginalSize(), 4);
  EXPECT_EQ(out.getDim(1).getTileSize(), 4);
  EXPECT_EQ(out.getDim(2), TTDim(1, 2));
  EXPECT_EQ(out.getDim(3).getOriginalSize(), 4);
  EXPECT_EQ(out.getDim(4), TTDim(1, 2));
  // Splitting must preserve the tile's slot count: 2 * 4 * 2 * 4 * 2 = 128.
  EXPECT_EQ(out.getNumSlotsInTile(), 128);
  // Internal strides (1, 2): the rows dim still gets a dim of tile size 1 after it.
  TTConvConfig half = baseConfig(*he, in, 2, false);
  // Because the extra dimension appears on both axes as soon as one of them has an internal
  // stride, the index map is the same whichever axis that is.
  half.setPadding(Padding2d(1, 1, 1, 1)).setInternalStrides(1, 2);
  half.finalize();
  TTShape halfOut = half.computeOutputDimensions(in);
  half.splitShapeDueToInternalStrides(halfOut);
  EXPECT_EQ(halfOut.getDim(1).getOriginalSize(), 8);
  EXPECT_EQ(halfOut.getDim(2), TTDim(1, 1));
  EXPECT_EQ(halfOut.getDim(4), TTDim(1, 2));
  // Unit internal strides: the identity.
  TTConvConfig unit = baseConfig(*he, in, 2, false);
  unit.finalize();
  TTShape same = in;
  EXPECT_EQ(unit.splitShapeDueToInternalStrides(same), (std::map<int, int>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  EXPECT_EQ(same, in);
  // A dim holding duplicates other than a full tile is refused.
  TTShape custom({2, 8, 8, 1, 1});
  custom.setOriginalSizes({2, 1, 4, 1, 1});
  // Two copies in a tile of 8 is a partial duplication, neither a single copy nor a full tile.
  custom.getDim(1).setNumDuplicated(2);
  const std::string text = errorOf<assert_error>([&] { c.splitShapeDueToInternalStrides(custom); });
  EXPECT_NE(text.find("dim.getNumDuplicated() == 1"), std::string::npos) << text;
}

// Masks are needed when padding has to read slots whose content is unknown, or when an internal
// stride is set even without padding. Unknown slots alone do not require them.
TEST(TTConvConfigTest, NeedMasksAndPhysicalPadding)
{
  auto he = tileMockup(32);
  const TTShape in = inputShape(); // 3 unused slots on each image axis
  struct Case
  {
    const char* name;
    Padding2d padding;
    bool unknownInput;
    int internalStride;
    bool masks;
  };
  const std::vector<Case> cases = {
      {"no padding", Padding2d(), false, 1, false},
      {"padding fits unused slots", Padding2d(1, 1, 2, 2), false, 1, false},
      {"unknowns and padding", Padding2d(1, 1, 1, 1), true, 1, true},
      {"unknowns without padding", Padding2d(), true, 1, false},
      {"internal stride", Padding2d(), false, 2, true},
  };
  for (const Case& k : cases) {
    // No finalize here: needMasks answers from the settings and the shape passed to it.
    TTConvConfig c = baseConfig(*he, in, 2, false);
    c.setPadding(k.padding).setInternalStrides(k.internalStride, 1);
    TTShape s = in;
    if (k.unknownInput)
      s.getDim(1).setUnusedSlotsUnknown();
    EXPECT_EQ(c.needMasks(s), k.masks) << k.name;
  }
  // Padding beyond the unused slots: the reason names the axis.
  TTShape tight({2, 4, 4, 1, 1});
  // Rows fill their tile of 4 completely and leave no unused slot; columns use 3 of 4 and leave
  // one.
  tight.setOriginalSizes({2, 4, 3, 1, 1});
  tight.getDim(1).setInterleaved(true);
  tight.getDim(2).setInterleaved(true);
  std::string reason = "unchanged";
  // Each side is held against the unused slots on its own, not as a sum: left 1 and right 1 are
  // both supported by the single unused column slot. On success the reason string is left
  // untouched.
  EXPECT_TRUE(TTConvConfig::supportsPhysicalPadding(tight, Padding2d(1, 1, 0, 0), 1, 2, true, reason));
  EXPECT_EQ(reason, "unchanged");
  // The reason calls the rows dimension X, which up and down padding use, and the columns
  // dimension Y, which left and right use.
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(tight, Padding2d(0, 0, 1, 0), 1, 2, true, reason));
  EXPECT_EQ(reason, "In dimension X : Filter requires padding of 1 while input supports only padding of 0. "
                    "inputShape=[2/2, 4~/4, 3~/4, 1, 1], padding=Padding-2d(left=0, right=0, up=1, down=0)");
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(tight, Padding2d(2, 0, 0, 0), 1, 2, true, reason));
  // A rfind starting at position 0 tests for a prefix, so the shape details at the end of the
  // message are not compared.
  EXPECT_EQ(reason.rfind("In dimension Y : Filter requires padding of 2 while input supports only padding of 1.", 0),
            0u)
      << reason;
  // Left padding 1 would fit the one unused column slot, but a slot of unknown content cannot
  // stand in for zeros, so the count no longer matters.
  tight.getDim(2).setUnusedSlotsUnknown();
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(tight, Padding2d(1, 0, 0, 0), 1, 2, true, reason));
  EXPECT_EQ(reason, "Cannot rely on padding if input has unknowns. Input shape is [2/2, 4~/4, 3?~/4, 1, 1]");
}

// ---- Persistence ----

// savedBytes returns the binary form of c.
std::string savedBytes(const TTConvConfig& c)
{
  std::ostringstream out;
  // The returned count must equal the bytes written, since the round-trip and layout tests use
  // such counts as offsets and lengths.
  const std::streamoff n = c.save(out);
  EXPECT_EQ(n, static_cast<std::streamoff>(out.str().size()));
  return out.str();
}

// expectSameConfig compares every field of two configurations.
void expectSameConfig(const TTConvConfig& a, const TTConvConfig& b)
{
  // Fields are compared one by one so that a failure names the field. A new field needs its own
  // line here: if save and load both ignored it, the byte comparison of the round trip would still
  // pass.
  EXPECT_EQ(a.inputShape, b.inputShape);
  EXPECT_EQ(a.filterShape, b.filterShape);
  EXPECT_EQ(a.biasShape, b.biasShape);
  EXPECT_EQ(a.imageDims, b.imageDims);
  EXPECT_EQ(a.channelDims, b.channelDims);
  EXPECT_EQ(a.filtersDim, b.filtersDim);
  EXPECT_EQ(a.numFilters, b.numFilters);
  EXPECT_EQ(a.padding, b.padding);
  EXPECT_EQ(a.sumOverChannels, b.sumOverChannels);
  EXPECT_EQ(a.hasBias, b.hasBias);
  EXPECT_EQ(a.filtersChainIndex, b.filtersChainIndex);
  EXPECT_EQ(a.biasesChainIndex, b.biasesChainIndex);
  EXPECT_EQ(a.allInterleaved, b.allInterleaved);
  EXPECT_EQ(a.encrypted, b.encrypted);
  EXPECT_EQ(a.lazyMode, b.lazyMode);
  EXPECT_EQ(a.filtersLazyLoadFile, b.filtersLazyLoadFile);
  EXPECT_EQ(a.biasesLazyLoadFile, b.biasesLazyLoadFile);
  EXPECT_EQ(a.encodeOnTheFly, b.encodeOnTheFly);
}

TEST(TTConvConfigTest, SaveLoadRoundTrips)
{
  auto he = tileMockup(32);
  TTConvConfig full = baseConfig(*he, inputShape(6, 6), 2, true);
  // Most settings are moved away from those of the base configuration so that a dropped or swapped
  // field shows up, for instance different chain indexes for filters and biases. Encoding on the
  // fly is accepted by finalize only together with LAZY_ENCODING.
  full.setStrides(2, 1)
      .setPadding(Padding2d(1, 0, 2, 1))
      .setChainIndices(5, 4)
      .setAllInterleaved(true)
      .setEncrypted(false)
      .setLazyMode(LAZY_ENCODING, "filters.bin", "biases.bin")
      .setEncodeOnTheFly(true);
  full.finalize();
  // The second configuration has no filters, which covers the form in which both optional layouts
  // are absent.
  TTConvConfig pool(*he, inputShape(), 2, 2, 0, false);
  pool.setDefaultDims(true).finalize();
  for (const TTConvConfig* c : {&full, &pool}) {
    const std::string bytes = savedBytes(*c);
    TTConvConfig loaded(*he);
    std::istringstream in(bytes);
    // Load has to consume exactly the saved bytes, so that data following in the same stream would
    // start at the right place.
    EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
    // Everything comes back, the lazy-load paths too, and saves back byte for byte; filters built
    // from the loaded configuration use none of the paths until the owner sets its own.
    expectSameConfig(loaded, *c);
    EXPECT_EQ(savedBytes(loaded), bytes);
    // The argument selects the biases' path when true and the filters' path when false.
    EXPECT_EQ(loaded.getLazyLoadFileInUse(false), "");
    EXPECT_EQ(loaded.getLazyLoadFileInUse(true), "");
    TTConvConfig withPaths = loaded;
    // Calling setLazyMode after loading is what puts paths into use; the ones read from the stream
    // are kept as plain data.
    withPaths.setLazyMode(LAZY_LOADING, "own_filters.bin", "own_biases.bin");
    EXPECT_EQ(withPaths.getLazyLoadFileInUse(false), "own_filters.bin");
    EXPECT_EQ(withPaths.getLazyLoadFileInUse(true), "own_biases.bin");
    // Outside LAZY_LOADING no tensor uses a file.
    withPaths.setLazyMode(LAZY_ENCODING, "own_filters.bin", "own_biases.bin");
    EXPECT_EQ(withPaths.getLazyLoadFileInUse(false), "");
  }
  // Without filters the two presence bytes are false and no layout follows.
  std::ostringstream shapeOnly;
  // The input shape is written first, so its saved length is the offset of the presence byte for
  // the filter layout, followed by the one for the bias layout.
  const std::streamoff shapeBytes = pool.inputShape.save(shapeOnly);
  const std::string bytes = savedBytes(pool);
  EXPECT_EQ(bytes[shapeBytes], '\0');
  EXPECT_EQ(bytes[shapeBytes + 1], '\0');
  // The rows dimension is 1, and finding that value in the first of its four bytes shows that the
  // least significant byte is written first.
  EXPECT_EQ(static_cast<unsigned char>(bytes[shapeBytes + 2]), 1); // rows dim, the first image-axis int32
}

// Paths in loaded bytes named files of whoever saved the configuration: filters built from a
// loaded configuration never write there.
TEST(TTConvConfigTest, LoadedLazyLoadPathsAreNeverWritten)
{
  TileTempDir dir;
  auto he = tileMockup(32);
  const std::string foreign = dir.file("unrelated.txt");
  // This file is meant to survive unchanged, and it is included in the file count of 3 below.
  std::ofstream(foreign) << "someone else's file";
  TTConvConfig saved = baseConfig(*he, inputShape(), 2, true);
  saved.setLazyMode(LAZY_LOADING, foreign, foreign).finalize();
  TTConvConfig loaded(*he);
  std::istringstream in(savedBytes(saved));
  loaded.load(in);
  EXPECT_EQ(loaded.lazyMode, LAZY_LOADING);
  const DoubleTensor filters = convValues({3, 3, 2, 2}, 2);
  const DoubleTensor biases = convValues({2}, 3);
  // Building the filters is the step that writes tiles to disk under LAZY_LOADING; saving and
  // loading the configuration merely carry the path.
  TTConvFilters lazy(loaded, &filters, &biases);
  EXPECT_TRUE(lazy.getFilters()->isSleeping());
  std::ifstream check(foreign);
  // Reading to the end of the file catches appended bytes as well as an overwrite.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(check), {}), "someone else's file");
  // The filters sleep in the private directory and wake from there.
  EXPECT_EQ(dir.countFiles(), 3);
  lazy.wakeup();
  EXPECT_FALSE(lazy.getFilters()->isSleeping());
}

TEST(TTConvConfigTest, TruncatedBodiesAreRefused)
{
  auto he = tileMockup(32);
  TTConvConfig c = baseConfig(*he, inputShape(), 2, true);
  // Short non-empty paths put string contents into the body, so some of the cuts fall around and
  // inside those fields.
  c.setLazyMode(LAZY_ENCODING, "f", "b");
  c.finalize();
  const std::string bytes = savedBytes(c);
  // One target serves all lengths, so anything a failed load left behind would still be visible in
  // later rounds.
  TTConvConfig target(*he);
  for (size_t len = 0; len < bytes.size(); ++len) {
    std::istringstream in(bytes.substr(0, len));
    EXPECT_ANY_THROW(target.load(in)) << "length " << len;
    // An image dimension of -1 and a shape without dimensions are the state of a configuration
    // that has loaded nothing.
    EXPECT_EQ(target.imageDims[0].dim, -1) << "length " << len;
    EXPECT_EQ(target.inputShape.getNumDims(), 0) << "length " << len;
  }
}

TEST(TTConvConfigTest, InvalidBodiesAreRefused)
{
  auto he = tileMockup(32);
  struct Case
  {
    const char* name;
    // Changes public fields directly, past the checks of the setters. Save writes what it finds,
    // so the bad value reaches the stream and load has to detect it.
    std::function<void(TTConvConfig&)> corrupt;
    const char* message;
  };
  // The shape has dimensions 0 to 4, so 5 and -1 lie just outside, and channel 1 collides with the
  // rows. Derived values are stored but must agree with the settings: 5 rows with a 3-wide filter
  // give 5 - 3 + 1 = 3 outputs, so a stored 2 is refused.
  const std::vector<Case> cases = {
      {"rows dim out of range", [](TTConvConfig& c) { c.imageDims[0].dim = 5; }, "image dim 5 outside"},
      {"negative cols dim", [](TTConvConfig& c) { c.imageDims[1].dim = -1; }, "image dim -1 outside"},
      {"repeated dims", [](TTConvConfig& c) { c.channelDims = {1}; }, "a dim is configured twice"},
      {"filters dim out of range", [](TTConvConfig& c) { c.filtersDim = 5; }, "filters dim 5 outside"},
      {"channel dim out of range", [](TTConvConfig& c) { c.channelDims = {-3}; }, "channel dim -3 outside"},
      {"stride zero", [](TTConvConfig& c) { c.imageDims[0].stride = 0; }, "stride 0 or internal stride 1 below 1"},
      {"negative strides", [](TTConvConfig& c) { c.imageDims[1].stride = c.imageDims[1].internalStride = -1; },
       "stride -1 or internal stride -1 below 1"},
      {"filter size zero", [](TTConvConfig& c) { c.imageDims[1].filterSize = 0; }, "filter size 0 below 1"},
      {"negative padding", [](TTConvConfig& c) { c.padding.up = -1; }, "padding Padding-2d(left=0, right=0, up=-1"},
      {"padding of the filter size", [](TTConvConfig& c) { c.padding.right = 3; },
       "padding Padding-2d(left=0, right=3"},
      {"lazy mode", [](TTConvConfig& c) { c.lazyMode = static_cast<LazyMode>(3); }, "illegal lazy mode 3"},
      {"filter layout missing", [](TTConvConfig& c) { c.filterShape.reset(); }, "the filter layout does not match"},
      {"filter layout without filters", [](TTConvConfig& c) { c.numFilters = 0; }, "the filter layout does not match"},
      {"bias layout missing", [](TTConvConfig& c) { c.biasShape.reset(); }, "the bias layout does not match"},
      {"derived size", [](TTConvConfig& c) { c.imageDims[0].outputSize = 2; }, "the derived sizes or layouts"},
      {"rotate offset", [](TTConvConfig& c) { c.imageDims[1].rotateOffset = 7; }, "the derived sizes or layouts"},
      {"filter layout", [](TTConvConfig& c) { c.filterShape->getDim(0).setOriginalSize(2); },
       "the derived sizes or layouts"},
      {"does not finalize", [](TTConvConfig& c) { c.encodeOnTheFly = true; },
       "invalid configuration: Cannot encode-on-the fly when lazy-mode is off"},
      {"on the fly with lazy loading",
       [](TTConvConfig& c) {
         // Both fields have to change: the flag alone would give the refusal of the previous case,
         // where lazy mode is off.
         c.encodeOnTheFly = true;
         c.lazyMode = LAZY_LOADING;
       },
       "invalid configuration: Cannot encode-on-the fly when lazy-mode is LAZY_LOADING"},
  };
  for (const Case& k : cases) {
    TTConvConfig c = baseConfig(*he, inputShape(), 2, true);
    // Finalizing comes before the damage, so the bytes are valid apart from the one change;
    // finalizing afterwards would reject it or recompute the derived fields.
    c.finalize();
    k.corrupt(c);
    const std::string bytes = savedBytes(c);
    TTConvConfig target(*he);
    std::istringstream in(bytes);
    const std::string msg = errorOfAny([&] { target.load(in); });
    // The empty check guards msg[0], and the cast is needed because std::isupper is undefined for
    // negative char values.
    EXPECT_TRUE(!msg.empty() && std::isupper(static_cast<unsigned char>(msg[0]))) << k.name << ": " << msg;
    // The message opens with the case's text, its first letter capitalised.
    std::string text = k.message;
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    // Several case texts are just the opening part of the message, hence a search and not an
    // equality.
    EXPECT_NE(msg.find(text), std::string::npos) << k.name << ": " << msg;
    EXPECT_EQ(target.inputShape.getNumDims(), 0) << k.name;
  }
  // Counts and lengths beyond the limits.
  TTConvConfig many = baseConfig(*he, inputShape(), 2, true);
  many.finalize();
  // Assigned after finalize, which would refuse the repeated dimension 0. The count is one above
  // the limit.
  many.channelDims.assign(TTConvConfig::MAX_LOADED_CHANNEL_DIMS + 1, 0);
  std::istringstream manyIn(savedBytes(many));
  TTConvConfig target(*he);
  EXPECT_THROW(target.load(manyIn), std::runtime_error);
  TTConvConfig longPath = baseConfig(*he, inputShape(), 2, true);
  longPath.finalize();
  longPath.filtersLazyLoadFile.assign(TTConvConfig::MAX_LOADED_PATH_LENGTH + 1, 'x');
  std::istringstream longIn(savedBytes(longPath));
  EXPECT_THROW(target.load(longIn), std::runtime_error);
  // The limit itself is allowed, and the target still loads after the two refusals before it.
  longPath.filtersLazyLoadFile.pop_back(); // at the limit
  std::istringstream okIn(savedBytes(longPath));
  EXPECT_NO_THROW(target.load(okIn));
}

} // namespace orvane::conv_config_test
