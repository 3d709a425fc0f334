/*
 * Checks compression, which moves elements from a dimension spread over several tiles into free
 * room along other dimensions so that fewer tiles are used, and the way back. The tests go from
 * the choice of a single step, through the combined slot permutation of several steps, to
 * encrypted round trips compared by value, shape and chain index. Plans are kept in a cache that
 * lives for the whole process and is shared by the tests, so cache checks compare sizes before and
 * after and depend on layouts that no other test here uses. The last test compresses from eight
 * threads to exercise that cache and a shared context.
 */
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"
#include "math/algorithms/PermutatorTestUtils.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

// TTRemapOpsCacheProbe reads the size of the compression plan cache.
struct TTRemapOpsCacheProbe
{
  static size_t size()
  {
    // Holds the cache's own mutex while reading, so the size cannot be read in the middle of a
    // guarded insertion by another thread.
    std::lock_guard<std::mutex> lock(TTRemapOps::cacheMutex);
    return TTRemapOps::compressionCache.size();
  }
};

namespace compression_test {

using namespace test;

// Returns the decrypted values of t in its original sizes.
std::vector<double> valuesOf(const CTileTensor& t)
{
  // Decoding to the original sizes leaves out unused slots and duplicates; tests that care about
  // those compare raw tile slots instead.
  return TTEncoder(t.getHeContext()).decryptDecodeDouble(t).getFlattened();
}

// Returns 1, 2, ..., n.
std::vector<double> counting(int n)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = i + 1;
  return v;
}

// ---------------------------------------------------------------- choosing a step

TEST(TTRemapOpsCompressionTest, SingleIterationCompressDims)
{
  struct Case
  {
    const char* name;
    TTShape shape;
    bool applies;
    int srcDim;
    int dstDim;
    int factor; // untouched (-7) when no step applies
  };
  // The source is the dimension with the most tiles, at least 2, and the destination the one with
  // the most room, tile size divided by original size rounded down, also at least 2. The factor is
  // the smaller of the two numbers. In sourceAfterDestination, 40 over 4 gives 10 tiles and 8 over
  // 3 gives room 2, so the factor is 2. In roomBelowTwo, 8 over 5 gives room 1, so no destination
  // is found.
  const Case cases[] = {
      {"fourTilesIntoRoomEight", permShape({TTDim(32, 8), TTDim(2, 16)}), true, 0, 1, 4},
      {"largestRoomWins", permShape({TTDim(64, 8), TTDim(1, 4), TTDim(1, 2)}), true, 0, 1, 4},
      {"factorLimitedByTiles", permShape({TTDim(16, 8), TTDim(1, 8)}), true, 0, 1, 2},
      {"tiesKeepTheEarlierDimension", permShape({TTDim(8, 2), TTDim(8, 2), TTDim(1, 4), TTDim(1, 4)}), true, 0, 2, 4},
      {"sourceAfterDestination", permShape({TTDim(3, 8), TTDim(40, 4)}), true, 1, 0, 2},
      {"interleavedSource", permShape({permInterleaved(10, 4), TTDim(2, 8)}), true, 0, 1, 3},
      {"duplicatedDestinationHasRoom", permShape({TTDim(16, 4), permDup(4)}), true, 0, 1, 4},
      {"fitsOneTile", permShape({TTDim(8, 8), TTDim(2, 8)}), false, -1, 1, -7},
      {"roomBelowTwo", permShape({TTDim(32, 8), TTDim(5, 8)}), false, 0, -1, -7},
      {"noDimensions", TTShape(), false, -1, -1, -7},
  };
  for (const Case& c : cases) {
    // The start values differ from any expected dimension, so they reveal an output that was not
    // written. The dimensions are written even when no step applies, with -1 for a missing one,
    // while the factor then keeps its -7.
    int srcDim = 99;
    int dstDim = 99;
    int factor = -7;
    EXPECT_EQ(TTRemapOps::getSingleIterationCompressDims(c.shape, srcDim, dstDim, factor), c.applies) << c.name;
    EXPECT_EQ(srcDim, c.srcDim) << c.name;
    EXPECT_EQ(dstDim, c.dstDim) << c.name;
    EXPECT_EQ(factor, c.factor) << c.name;
    EXPECT_EQ(TTRemapOps::requiresCompress(c.shape), c.applies) << c.name;
  }
}

// ---------------------------------------------------------------- round trips

TEST(TTRemapOpsCompressionTest, FourTilesCompressIntoOneByFactorFour)
{
  auto he = permMockup(128);
  const TTShape shape = permShape({TTDim(32, 8), TTDim(2, 16)});
  const CTileTensor x = encryptCounting(*he, shape);
  const CTileTensor compressed = TTRemapOps::getCompress(x);
  // The factor 4 divides the size of dimension 0, 32 to 8, and multiplies that of dimension 1, 2
  // to 8; the tile sizes stay.
  EXPECT_EQ(compressed.getShape(), permShape({TTDim(8, 8), TTDim(8, 16)}));
  EXPECT_EQ(compressed.getChainIndex(), x.getChainIndex() - 1);
  // Element (i, j) (value 1 + i + 32 j) lands at in-tile coordinates (i mod 8, j + 2 (i div 8)).
  const std::vector<double> slots = permTileSlots(compressed).at(0);
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_EQ(slots[(i % 8) * 16 + j + 2 * (i / 8)], 1 + i + 32 * j) << i << ", " << j;
  const CTileTensor back = TTRemapOps::getUncompress(compressed, shape);
  EXPECT_EQ(back.getShape(), shape);
  // Each direction costs one chain index, so the round trip needs two.
  EXPECT_EQ(back.getChainIndex(), x.getChainIndex() - 2);
  EXPECT_EQ(valuesOf(back), counting(64));
  EXPECT_EQ(permTileSlots(back), permTileSlots(x)); // unused slots zero as in x
}

TEST(TTRemapOpsCompressionTest, TwoStepsCompressEightTilesIntoOne)
{
  auto he = permMockup(64);
  const TTShape shape = permShape({TTDim(64, 8), TTDim(1, 4), TTDim(1, 2)});
  TTShape compressedShape;
  SlotPermutation perm;
  // After the first step 2 tiles are left and dimension 1 is full, so the second step can only use
  // dimension 2. The permutation returned leads straight from the original layout to the final
  // one.
  ASSERT_TRUE(TTRemapOps::getMultiIterationsCompressInfo(shape, compressedShape, perm));
  // Factor 4 into dimension 1, then factor 2 into dimension 2.
  EXPECT_EQ(compressedShape, permShape({TTDim(8, 8), TTDim(4, 4), TTDim(2, 2)}));
  ASSERT_EQ(perm.size(), 64u);
  std::set<FlatIndexDetails> destinations;
  for (const auto& [dest, src] : perm) {
    EXPECT_EQ(dest.tileIndex, 0);
    // Source tile n along dimension 0 lands shifted by (n mod 4) along dimension 1 and (n div 4)
    // along dimension 2; its slot along dimension 0 stays.
    const int n = src.tileIndex;
    // Dimensions 1 and 2 start with size 1, so a source slot is a multiple of 8. Slot 24 of tile 6
    // goes to 24 + 2 * 2 + 1 = 29.
    EXPECT_EQ(dest.indexInTile, (src.indexInTile / 8) * 8 + (n % 4) * 2 + n / 4) << n;
    destinations.insert(dest);
  }
  // As many distinct destinations as elements means that no two elements overwrite each other;
  // here they fill the whole tile.
  EXPECT_EQ(destinations.size(), 64u);

  const CTileTensor x = encryptCounting(*he, shape);
  const CTileTensor compressed = TTRemapOps::getCompress(x);
  EXPECT_EQ(compressed.getShape(), compressedShape);
  EXPECT_EQ(compressed.getShape().getNumUsedTiles(), 1);
  const CTileTensor back = TTRemapOps::getUncompress(compressed, shape);
  EXPECT_EQ(back.getShape(), shape);
  EXPECT_EQ(valuesOf(back), counting(64));
}

TEST(TTRemapOpsCompressionTest, RoundTripsDropDuplicationsAndUnknowns)
{
  auto he = permMockup(64);
  struct Case
  {
    const char* name;
    TTShape shape;
    TTShape expectedBack;
  };
  // Only the duplicated case comes back with another shape: the copies along dimension 1 give way
  // to moved elements, and uncompressing does not duplicate again.
  const Case cases[] = {
      {"duplicated", permShape({TTDim(20, 8), permDup(8)}), permShape({TTDim(20, 8), TTDim(1, 8)})},
      {"interleavedSource", permShape({permInterleaved(20, 8), TTDim(2, 8)}),
       permShape({permInterleaved(20, 8), TTDim(2, 8)})},
      {"threeDims", permShape({TTDim(3, 4), TTDim(9, 4), TTDim(1, 4)}),
       permShape({TTDim(3, 4), TTDim(9, 4), TTDim(1, 4)})},
  };
  for (const Case& c : cases) {
    // Without this check a layout that does not compress would pass the value comparison as a mere
    // copy.
    ASSERT_TRUE(TTRemapOps::requiresCompress(c.shape)) << c.name;
    const CTileTensor x = encryptCounting(*he, c.shape);
    const int n = static_cast<int>(valuesOf(x).size());
    const CTileTensor compressed = TTRemapOps::getCompress(x);
    EXPECT_LT(compressed.getShape().getNumUsedTiles(), c.shape.getNumUsedTiles()) << c.name;
    const CTileTensor back = TTRemapOps::getUncompress(compressed, c.shape);
    EXPECT_EQ(back.getShape(), c.expectedBack) << c.name;
    EXPECT_EQ(valuesOf(back), counting(n)) << c.name;
  }
  // Unknown unused slots: x + 1 on every slot, the unused ones marked unknown.
  const TTShape shape = permShape({TTDim(20, 8), TTDim(2, 8)});
  CTileTensor x = encryptCounting(*he, shape);
  // Adds 1 to the unused slots as well, so they no longer hold zero. The round trip must keep
  // these leftovers out of the slots that the moved elements use.
  x.addScalar(1, false);
  ASSERT_TRUE(x.getShape().containsUnknownUnusedSlots());
  // The target shape passed in still has the unknown marks; the result is expected without them.
  const CTileTensor back = TTRemapOps::getUncompress(TTRemapOps::getCompress(x), x.getShape());
  EXPECT_EQ(back.getShape(), shape);
  std::vector<double> expected = counting(40);
  for (double& e : expected)
    e += 1;
  EXPECT_EQ(valuesOf(back), expected);
  EXPECT_LE(back.assertIntegrity(1e-9), 1e-9); // the unused slots are known zeros again
}

TEST(TTRemapOpsCompressionTest, LayoutsThatDoNotCompressGiveCopies)
{
  auto he = permMockup(64);
  const TTShape shape = permShape({TTDim(8, 8), TTDim(2, 8)});
  ASSERT_FALSE(TTRemapOps::requiresCompress(shape));
  const CTileTensor x = encryptCounting(*he, shape);
  const CTileTensor compressed = TTRemapOps::getCompress(x);
  EXPECT_EQ(compressed.getShape(), shape);
  // No step applies, so neither direction may spend a chain index.
  EXPECT_EQ(compressed.getChainIndex(), x.getChainIndex());
  EXPECT_EQ(permTileSlots(compressed), permTileSlots(x));
  const CTileTensor back = TTRemapOps::getUncompress(compressed, shape);
  EXPECT_EQ(back.getShape(), shape);
  EXPECT_EQ(back.getChainIndex(), x.getChainIndex());
  EXPECT_EQ(permTileSlots(back), permTileSlots(x));
  // Both outputs start with recognisable contents, because a false result must leave them
  // untouched rather than clear them.
  TTShape out = permShape({TTDim(1, 1)});
  SlotPermutation perm = {{{1, 2}, {3, 4}}};
  EXPECT_FALSE(TTRemapOps::getCompressInfo(shape, out, perm));
  EXPECT_EQ(out, permShape({TTDim(1, 1)}));
  EXPECT_EQ(perm, (SlotPermutation{{{1, 2}, {3, 4}}}));
}

TEST(TTRemapOpsCompressionTest, SealRoundTripWithinTolerance)
{
  HeConfigRequirement req = test::permReq(8, 2);
  req.fractionalPartPrecision = 40;
  req.integerPartPrecision = 20;
  auto he = HeContext::create("SEAL_CKKS", req);
  const TTShape shape = permShape({TTDim(16, 4), TTDim(1, 2)});
  const CTileTensor x = encryptCounting(*he, shape);
  const CTileTensor compressed = TTRemapOps::getCompress(x);
  // Dimension 0 has 4 tiles but dimension 1 only room for 2, so compression stops at factor 2 and
  // two tiles remain in use.
  EXPECT_EQ(compressed.getShape(), permShape({TTDim(8, 4), TTDim(2, 2)}));
  const std::vector<double> back = valuesOf(TTRemapOps::getUncompress(compressed, shape));
  ASSERT_EQ(back.size(), 16u);
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(back[i], i + 1, 1e-3) << i;
}

// ---------------------------------------------------------------- errors

TEST(TTRemapOpsCompressionTest, Refusals)
{
  auto he = permMockup(128);
  const CTileTensor unpacked(*he);
  const TTShape shape = permShape({TTDim(32, 8), TTDim(2, 16)});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTRemapOps::getCompress(unpacked); }),
            "This tile tensor has not been packed");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTRemapOps::getUncompress(unpacked, shape); }),
            "This tile tensor has not been packed");
  struct Case
  {
    const char* name;
    TTShape given;
    std::string condition;
  };
  // Both cases are held against the compressed form of shape, sizes 8 and 8 with tile sizes 8 and
  // 16. The first has the right original sizes but swapped tile sizes, the second the right tile
  // sizes but sizes 32 and 2. The conditions are compared as text, so rewording the asserted
  // expressions means changing them here too.
  const Case cases[] = {
      {"otherTileSizes", permShape({TTDim(8, 16), TTDim(8, 8)}),
       "shape.getIncompleteTileSizesAndInterleaved() == compressedShape.getIncompleteTileSizesAndInterleaved()"},
      {"notCompressed", shape, "shape.getOriginalSizes() == compressedShape.getOriginalSizes()"},
  };
  for (const Case& c : cases) {
    const CTileTensor given = encryptCounting(*he, c.given);
    EXPECT_EQ(assertConditionOf([&] { TTRemapOps::getUncompress(given, shape); }), c.condition) << c.name;
  }
}

// ---------------------------------------------------------------- the plan cache

TEST(TTRemapOpsCompressionTest, LayoutsDifferingInDuplicationOrUnknownsShareOneEntry)
{
  // Layouts of this test only (the cache lives for the process).
  const TTShape plain = permShape({TTDim(40, 8), TTDim(3, 16), TTDim(1, 2)});
  const TTShape duplicated = permShape({TTDim(40, 8), TTDim(3, 16), permDup(2)});
  const TTShape unknowns = permShape({TTDim(40, 8), TTDim(3, 16, 1, true), permDup(2)});
  const size_t before = TTRemapOpsCacheProbe::size();
  TTShape first;
  SlotPermutation firstPerm;
  ASSERT_TRUE(TTRemapOps::getCompressInfo(plain, first, firstPerm));
  // This holds only if no earlier test has requested the same layout; reusing these sizes
  // elsewhere in the process would make the count stay at before.
  EXPECT_EQ(TTRemapOpsCacheProbe::size(), before + 1);
  // Neither duplication nor unknown marks affect where elements move, so the three requests must
  // return the plan already stored. Ending with plain repeats the very first request.
  for (const TTShape& other : {duplicated, unknowns, plain}) {
    TTShape compressed;
    SlotPermutation perm;
    ASSERT_TRUE(TTRemapOps::getCompressInfo(other, compressed, perm));
    EXPECT_EQ(compressed, first);
    EXPECT_EQ(perm, firstPerm);
  }
  EXPECT_EQ(TTRemapOpsCacheProbe::size(), before + 1);
  // A layout that does not compress is cached too.
  const TTShape flat = permShape({TTDim(40, 8), TTDim(5, 8)});
  TTShape none;
  SlotPermutation nonePerm;
  EXPECT_FALSE(TTRemapOps::getCompressInfo(flat, none, nonePerm));
  EXPECT_FALSE(TTRemapOps::getCompressInfo(flat, none, nonePerm));
  EXPECT_EQ(TTRemapOpsCacheProbe::size(), before + 2);
}

// Meant for a ThreadSanitizer build too (-DORVANE_TSAN=ON), run with OMP_NUM_THREADS=1: the OpenMP
// runtime is not instrumented, so its own synchronisation would be reported; the threads here are
// std::threads sharing the plan cache and the context.
TEST(TTRemapOpsCompressionTest, EightThreadsCompressAtOnce)
{
  auto he = permMockup(64);
  // Both layouts have 3 tiles along dimension 0, with room 8 and 2 along dimension 1, so the
  // threads work with two different plans. Like those above, they must be new to the cache for the
  // lower bound below to hold.
  const TTShape shapes[] = {permShape({TTDim(24, 8), TTDim(1, 8)}), permShape({TTDim(24, 8), TTDim(3, 8)})};
  const size_t before = TTRemapOpsCacheProbe::size();
  // Encrypts all inputs before the threads start, leaving only compression, uncompression and
  // decryption to run concurrently.
  std::vector<CTileTensor> inputs;
  for (int i = 0; i < 8; ++i)
    inputs.push_back(encryptCounting(*he, shapes[i % 2]));
  // Sized in advance so that each thread writes only its own element and no vector grows while
  // threads run; the results are read after the joins.
  std::vector<std::vector<double>> got(8);
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  // The index is captured by value, since the loop variable moves on while the thread runs.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // An exception that escapes a thread function ends the process, so it is caught inside the
      // thread and kept as text for the main thread to check.
      errors[i] = errorOf<std::exception>([&] {
        const CTileTensor compressed = TTRemapOps::getCompress(inputs[i]);
        got[i] = valuesOf(TTRemapOps::getUncompress(compressed, shapes[i % 2]));
      });
    });
  for (std::thread& t : threads)
    t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(errors[i], "<no exception>") << i;
    EXPECT_EQ(got[i], counting(i % 2 == 0 ? 24 : 72)) << i;
  }
  // Simultaneous misses may each append an entry; later requests find one.
  const size_t after = TTRemapOpsCacheProbe::size();
  // Two distinct layouts give at least 2 new entries; if all eight threads miss at once, each
  // appends one, which gives at most 8.
  EXPECT_GE(after, before + 2);
  EXPECT_LE(after, before + 8);
  TTShape compressed;
  SlotPermutation perm;
  // A request after the joins must find a stored plan, even if that layout was stored more than
  // once, and so leave the size unchanged.
  EXPECT_TRUE(TTRemapOps::getCompressInfo(shapes[1], compressed, perm));
  EXPECT_EQ(TTRemapOpsCacheProbe::size(), after);
}

} // namespace compression_test
} // namespace orvane
