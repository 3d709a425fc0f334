/*
 * Checks the life of a plaintext tile tensor: encoding, sleeping and waking, saving and loading,
 * copying, moving, slicing and building from ready tiles. With LAZY_ENCODING a sleeping tensor
 * keeps its raw values and encodes tiles on waking; with LAZY_LOADING the tiles rest in a file.
 * Most tests encode counting values, take the tensor through some state changes and compare the
 * decoded result with the same counting values. Refusal tests compare error texts, and some also
 * check that a failed call left its target as it was.
 */
#include "common/SavedForms.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <complex>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::ptile_tensor_test {

using test::countingTensor;
using test::errorOf;
using test::shapeErrorText;
using test::tileMockup;
using test::TileTempDir;

using C = std::complex<double>;

// The last flag of the first dimension asks for complex packing, which makes the encoder keep
// complex raw values. The sizes of -1 leave the shape incomplete until a tensor is encoded with
// it.
TTShape complexPackedShape()
{
  TTShape s;
  s.addDim(TTDim(-1, 4, 1, false, false, true));
  s.addDim(TTDim(-1, 4));
  return s;
}

// Reads the slots tile by tile instead of through the tensor's shape, so a comparison also covers
// unused slots, which decoding to a plain tensor would drop. The tensor must be awake, since a
// sleeping one has no tiles.
std::vector<std::vector<C>> tileValues(const PTileTensor& p)
{
  const Encoder enc(p.getHeContext());
  std::vector<std::vector<C>> res;
  for (int i = 0; i < p.getNumUsedTiles(); ++i)
    res.push_back(enc.decodeComplex(p.getTileByFlatIndex(i)));
  return res;
}

std::string ptBytes(const PTileTensor& p)
{
  std::ostringstream out(std::ios::binary);
  p.save(out);
  return out.str();
}

void ptLoad(PTileTensor& p, const std::string& bytes)
{
  std::istringstream in(bytes, std::ios::binary);
  p.load(in);
}

// ---------------------------------------------------------------- lazy encoding

TEST(PTileTensorTest, LazyEncodingSavesLoadsAndWakesIdentically)
{
  auto he = tileMockup(16, 6);
  const TTEncoder lazy(*he, LAZY_ENCODING);
  for (const TTShape& shape : {TTShape({4, 4}), complexPackedShape()}) {
    SCOPED_TRACE(shape.toString());
    PTileTensor p(*he);
    lazy.encode(p, shape, countingTensor({6, 5}), 4);
    PTileTensor loaded(*he);
    ptLoad(loaded, ptBytes(p));
    EXPECT_TRUE(loaded.isSleeping());
    EXPECT_EQ(loaded.getChainIndex(), 4);
    // Decoding works while the tensor still sleeps; the explicit wakeups come only afterwards.
    EXPECT_EQ(TTEncoder(*he).decodeDouble(loaded).getFlattened(), countingTensor({6, 5}).getFlattened());
    p.wakeup();
    loaded.wakeup();
    const auto expected = tileValues(p);
    EXPECT_EQ(tileValues(loaded), expected);
    // Sleep and wake cycles give the same tiles each time; the raw values stay.
    for (int cycle = 0; cycle < 3; ++cycle) {
      // No file is needed for sleep(false) here: the raw values stay in memory and the next wakeup
      // encodes them again.
      loaded.sleep(false);
      EXPECT_TRUE(loaded.isSleeping());
      EXPECT_TRUE(loaded.getTilesExtents().empty());
      loaded.wakeup();
      EXPECT_EQ(tileValues(loaded), expected);
    }
    // An awake lazily encoded tensor saves its raw values and its tiles.
    PTileTensor awake(*he);
    // At this point loaded is awake after the last cycle, so the form it saves gives back a tensor
    // that is packed at once, unlike the sleeping form loaded above.
    ptLoad(awake, ptBytes(loaded));
    EXPECT_TRUE(awake.getIsPacked());
    EXPECT_EQ(tileValues(awake), expected);
  }
}

TEST(PTileTensorTest, SingleTilesEncodeWithoutWaking)
{
  auto he = tileMockup(16, 6);
  PTileTensor p(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(p, TTShape({4, 4}), countingTensor({6, 5}), 4);
  // The reference tiles come from a copy, because waking p itself would defeat the check at the
  // end that single tile access leaves it asleep.
  PTileTensor woken(p);
  woken.wakeup();
  const Encoder enc(*he);
  // Six by five values in 4 x 4 tiles take 2 x 2 = 4 tiles.
  for (int i = 0; i < 4; ++i) {
    const std::unique_ptr<Tile> tile = p.getTileByFlatIndexLazy(i, {});
    EXPECT_EQ(enc.decodeComplex(dynamic_cast<const PTile&>(*tile)), enc.decodeComplex(woken.getTileByFlatIndex(i)));
    EXPECT_EQ(tile->getChainIndex(), 4);
  }
  // The list multiplies the first slots one by one, and slots past its end keep their values.
  // Slots a, b, c, d become 0, 2b, c, d.
  const std::unique_ptr<Tile> masked = p.getTileByFlatIndexLazy(0, {0, 2, 1});
  const std::vector<double> vals = enc.decodeDouble(dynamic_cast<const PTile&>(*masked));
  const std::vector<double> plain = enc.decodeDouble(woken.getTileByFlatIndex(0));
  EXPECT_EQ(vals[0], 0);
  EXPECT_EQ(vals[1], 2 * plain[1]);
  EXPECT_EQ(vals[2], plain[2]);
  EXPECT_EQ(vals[3], plain[3]);
  EXPECT_TRUE(p.isSleeping());
}

TEST(PTileTensorTest, CopiesCarryComplexRawValuesAndTheMapping)
{
  const bool before = orvaneInternalFlags().useTileMappingRepository;
  // The flag must be on before encoding for the tensor to receive a tile mapping, which the copies
  // are then expected to carry.
  orvaneInternalFlags().useTileMappingRepository = true;
  auto he = tileMockup(16, 6);
  PTileTensor p(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(p, complexPackedShape(), countingTensor({6, 5}), 4);
  ASSERT_NE(p.getTileMapping(), nullptr);
  PTileTensor copy(p);
  PTileTensor assigned(*he);
  assigned = p;
  for (PTileTensor* c : {&copy, &assigned}) {
    EXPECT_TRUE(c->getIsRawDataComplex());
    ASSERT_NE(c->getRawDataComplex(), nullptr);
    EXPECT_EQ(c->getRawDataComplexShape(), p.getRawDataComplexShape());
    // This compares addresses, not contents: a copy refers to the same mapping object as its
    // source.
    EXPECT_EQ(c->getTileMapping(), p.getTileMapping());
    c->wakeup();
    EXPECT_EQ(TTEncoder(*he).decodeDouble(*c).getFlattened(), countingTensor({6, 5}).getFlattened());
  }
  orvaneInternalFlags().useTileMappingRepository = before;

  // A copy is independent of its source.
  PTileTensor plain(*he);
  TTEncoder(*he).encode(plain, TTShape({4, 4}), countingTensor({4, 4}), 5);
  const PTileTensor independent(plain);
  plain.reduceChainIndex();
  EXPECT_EQ(plain.getChainIndex(), 4);
  EXPECT_EQ(independent.getChainIndex(), 5);
  // The get forms return a changed tensor and leave their source alone, so independent is still at
  // 5 for each of these calls. The overload taking a tensor adopts that tensor's chain index, here
  // 4.
  EXPECT_EQ(independent.getReduceChainIndex().getChainIndex(), 4);
  EXPECT_EQ(independent.getSetChainIndex(2).getChainIndex(), 2);
  EXPECT_EQ(independent.getSetChainIndex(plain).getChainIndex(), 4);
}

TEST(PTileTensorTest, RawDataSetters)
{
  auto he = tileMockup(16, 6);
  PTileTensor p(*he);
  p.setRawDataComplex(ComplexTensor({2, 2}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { p.setRawData(countingTensor({2})); }),
            "Can not set non-complex raw data when complex raw data is set");
  // A tensor holds raw values of one kind at a time, so the complex ones must be cleared before
  // real ones are accepted.
  p.clearRawData();
  p.setRawData(countingTensor({2}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { p.setRawDataComplex(ComplexTensor({2})); }),
            "Can not set complex raw data when non-complex raw data is set");
}

TEST(PTileTensorTest, LoadRefusesRawValuesOfAnotherShape)
{
  auto he = tileMockup(16, 6);
  TTShape shape({4, 4});
  shape.setOriginalSizes({6, 5});
  // The saved form is written by hand, as encoding would not produce one whose raw values disagree
  // with its shape. The order of the writes must follow the order in which load reads them, so a
  // change to the saved format has to be repeated here.
  test::ContentStream out;
  PTileTensor(*he).saveHeader(out);
  shape.save(out);
  BinIoUtils::writeBool(out, false);
  BinIoUtils::writeInt32(out, LAZY_ENCODING);
  BinIoUtils::writeInt32(out, 3);
  BinIoUtils::writeString(out, "");
  BinIoUtils::writeBool(out, false);
  // Both 5 x 6 and 6 x 5 hold 30 values, so a check of the element count alone would let this
  // through; the sizes must be compared one by one.
  countingTensor({5, 6}).save(out);
  PTileTensor p(*he);
  EXPECT_NE(errorOf<std::runtime_error>([&] { ptLoad(p, test::sealedForm(out.str())); }).find("do not match the shape"),
            std::string::npos);
  // The stream had already named LAZY_ENCODING when the load failed, yet the target keeps its own
  // mode.
  EXPECT_EQ(p.getLazyMode(), NONE);
}

TEST(PTileTensorTest, LazyLoading)
{
  TileTempDir dir;
  auto he = tileMockup(16, 6);
  PTileTensor p(*he);
  TTEncoder(*he, LAZY_LOADING).encode(p, TTShape({4, 4}), countingTensor({6, 5}), 4);
  // Encoding in this mode writes the tiles to a file and puts the tensor to sleep without a
  // separate call.
  EXPECT_TRUE(p.isSleeping());
  EXPECT_EQ(dir.countFiles(), 1);
  testing::internal::CaptureStdout();
  p.printInfo("weights");
  const std::string info = testing::internal::GetCapturedStdout();
  EXPECT_EQ(info.rfind("weights: [P] [sleep] ", 0), 0u) << info;
  // The memory estimate of a sleeping tensor is -1 byte, which in gigabytes with two decimals
  // prints as -0.00.
  EXPECT_NE(info.find(" memory=-0.00 GB[not packed]\n"), std::string::npos) << info;
  p.wakeup();
  EXPECT_EQ(TTEncoder(*he).decodeDouble(p).getFlattened(), countingTensor({6, 5}).getFlattened());
  {
    PTileTensor copy(p); // shares p's file until it sleeps with saving
    EXPECT_EQ(dir.countFiles(), 1);
    // Saving gives the copy a file of its own instead of overwriting the shared one, so the count
    // goes from 1 to 2. The copy removes its file when the block ends, and p's file remains.
    copy.sleep(true);
    EXPECT_EQ(dir.countFiles(), 2);
    copy.wakeup();
    EXPECT_EQ(TTEncoder(*he).decodeDouble(copy).getFlattened(), countingTensor({6, 5}).getFlattened());
  }
  EXPECT_EQ(dir.countFiles(), 1);

  // A sleeping tensor saves its awake form; a sleeping form in bytes is refused.
  p.sleep(false);
  PTileTensor loaded(*he);
  ptLoad(loaded, ptBytes(p));
  EXPECT_TRUE(loaded.getIsPacked());
  EXPECT_EQ(loaded.getChainIndex(), 4);
  EXPECT_EQ(TTEncoder(*he).decodeDouble(loaded).getFlattened(), countingTensor({6, 5}).getFlattened());
  // Builds the form that save avoids: a lazy loading tensor that names a file in place of holding
  // tiles. Bytes from elsewhere must not decide which file gets read, so load refuses it.
  std::ostringstream sleeping(std::ios::binary);
  PTileTensor(*he).saveHeader(sleeping);
  p.getShape().save(sleeping);
  BinIoUtils::writeBool(sleeping, false);
  BinIoUtils::writeInt32(sleeping, LAZY_LOADING);
  BinIoUtils::writeInt32(sleeping, 4);
  BinIoUtils::writeString(sleeping, dir.file("elsewhere.bin"));
  EXPECT_NE(
      errorOf<std::runtime_error>([&] { ptLoad(loaded, test::sealedForm(sleeping.str())); }).find("holds no tiles"),
      std::string::npos);
  // The tiles from the earlier successful load are still there after the refusal.
  EXPECT_TRUE(loaded.getIsPacked());
}

TEST(PTileTensorTest, DebugEmptyContextCountsLazySaving)
{
  TileTempDir dir;
  auto he = test::tileEmpty();
  he->startOperationCountTrack();
  PTileTensor p(*he);
  TTEncoder(*he, LAZY_LOADING).encode(p, TTShape({4, 4}), countingTensor({6, 5}), 3);
  p.wakeup();
  EXPECT_EQ(dir.countFiles(), 0);
  // The empty context writes no file but still counts one save and one load per tile: four tiles
  // at chain index 3.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::P_SAVE, 3), 4);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::P_LOAD, 3), 4);
}

TEST(PTileTensorTest, MovesLeaveAnEmptyTensor)
{
  auto he = tileMockup(16, 6);
  PTileTensor p(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(p, TTShape({4, 4}), countingTensor({6, 5}), 3);
  PTileTensor moved(std::move(p));
  EXPECT_EQ(TTEncoder(*he).decodeDouble(moved).getFlattened(), countingTensor({6, 5}).getFlattened());
  // A moved-from tensor must look newly made, with no mode, raw values, tiles or dimensions left
  // over. Both move construction and move assignment are held to this.
  EXPECT_EQ(p.getLazyMode(), NONE); // NOLINT: the moved-from state is specified
  EXPECT_EQ(p.getRawData(), nullptr);
  EXPECT_FALSE(p.getIsPacked());
  EXPECT_EQ(p.getShape().getNumDims(), 0);
  PTileTensor assigned(*he);
  assigned = std::move(moved);
  EXPECT_EQ(TTEncoder(*he).decodeDouble(assigned).getFlattened(), countingTensor({6, 5}).getFlattened());
  EXPECT_EQ(moved.getRawData(), nullptr); // NOLINT
  EXPECT_EQ(moved.getShape().getNumDims(), 0);
}

// ---------------------------------------------------------------- slices

TEST(PTileTensorTest, SlicesByWholeTiles)
{
  auto he = tileMockup(16, 6);
  const TTEncoder enc(*he);
  struct Case
  {
    std::string name;
    TTShape shape;
    std::vector<int> sizes;
    int dim, start, depth;
    bool unknown; // the sliced dimension's unused slots become unknown
  };
  TTShape interleaved({4, 4});
  interleaved.getDim(0).setInterleaved(true);
  // Unused slots become unknown when dropped values stay behind in kept tiles. Taking 3 of 5 rows
  // keeps a tile whose fourth row still holds data, while taking all 5 leaves the zero padding as
  // it was. Eight of nine rows would fill two tiles exactly without interleaving; interleaved, the
  // dropped row shares a tile with kept ones.
  const std::vector<Case> cases = {
      {"last dim by -1", TTShape({4, 4}), {5, 8}, -1, 4, 4, false},
      {"partial tile", TTShape({4, 4}), {5, 8}, 0, 0, 3, true},
      {"whole", TTShape({4, 4}), {5, 8}, 0, 0, 5, false},
      {"interleaved head", interleaved, {9, 4}, 0, 0, 8, true},
      {"interleaved short", interleaved, {9, 4}, 0, 0, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor t = countingTensor(c.sizes);
    PTileTensor p(*he);
    enc.encode(p, c.shape, t);
    const PTileTensor slice = p.getSlice(c.dim, c.start, c.depth);
    // Turns -1 into 1 for these two-dimensional cases, so that the shape check and the expected
    // slice use the same dimension.
    const int dim = c.dim < 0 ? c.dim + static_cast<int>(c.sizes.size()) : c.dim;
    EXPECT_EQ(slice.getShape().getDim(dim).getAreUnusedSlotsUnknown(), c.unknown);
    EXPECT_EQ(enc.decodeDouble(slice).getFlattened(), t.getSlice(dim, c.start, c.depth).getFlattened());
    // Known unused slots really hold zero.
    EXPECT_EQ(slice.assertIntegrity(0), 0);
  }
  PTileTensor p(*he);
  enc.encode(p, TTShape({4, 4}), countingTensor({5, 8}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { p.getSlice(2, 0, 1); }), "Invalid dim");
  // The refusals probe the limits of size 5: start 5 is the first one outside, and start 4 with
  // depth 2 would end at 6. Start 1 is within range but would cut through a tile of 4, and slicing
  // only picks whole tiles.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { p.getSlice(0, 5, 1); }),
            "Start index 5 is outside dim 0 of size 5; give a start index from 0 to 4");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { p.getSlice(0, 4, 2); }),
            "Slice depth 2 from start index 4 runs past dim 0 of size 5; give a slice depth of at most 1");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { p.getSlice(1, 1, 2); }),
            "The start index must be a multiple of the dim's tile size");
  PTileTensor lazy(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, TTShape({4, 4}), countingTensor({5, 8}));
  // Slicing works on tiles and does not wake the tensor by itself, so a lazily encoded one has to
  // be woken first.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { lazy.getSlice(0, 0, 4); }), "This tile tensor has not been packed");
}

TEST(PTileTensorTest, FromTiles)
{
  auto he = tileMockup(16, 6);
  TTShape shape({4, 4});
  // Sizes 8 x 8 in 4 x 4 tiles need 2 x 2 = 4 tiles. Without original sizes no count can be worked
  // out, which is why the bare shape below is refused before its vector size matters.
  shape.setOriginalSizes({8, 8});
  const PTile tile(*he);
  EXPECT_EQ(shapeErrorText([&] {
              PTileTensor::internalCreateFromPTileVector(*he, shape, {tile, tile, tile});
            }),
            "Number of tiles in the given shape doesn't match the vector size. The given shape has 4 tiles. While "
            "the given vector is of size 3.");
  EXPECT_EQ(shapeErrorText([&] {
              PTileTensor::internalCreateFromPTileVector(*he, TTShape({4, 4}), {tile});
            }),
            "Object must have a complete shape");
  // The tiles were never encoded, so this shows that only their number is matched to the shape,
  // not their contents.
  EXPECT_TRUE(PTileTensor::internalCreateFromPTileVector(*he, shape, {tile, tile, tile, tile}).getIsPacked());
}

} // namespace orvane::ptile_tensor_test
