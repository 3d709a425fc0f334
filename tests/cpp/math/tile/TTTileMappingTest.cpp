/*
 * Checks the table that gives, for each slot of each tile, the storage index of the element it
 * holds, or -1 where the slot is unused. A reference slot walk and TTIterator provide the expected
 * indices, both for the table and for the tiles that fillTile writes from a tensor. The later
 * tests cover the process-wide repository, which hands out shared mappings, builds one per
 * distinct shape and counts the requests served. Because that state outlives a test, the fixture
 * empties the repository around each one.
 */
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTIterator.h"
#include "math/tile/TTTileMapping.h"
#include "math/tile/TTTileMappingRepository.h"
#include "math/tile/TileTestUtils.h"
#include "math/tile/TileWalkReference.h"

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace orvane;
using orvane::test::errorOf;
using orvane::test::fullyDuplicated;
using orvane::test::interleavedDim;
using orvane::test::referenceWalk;
using orvane::test::shapeOf;
using orvane::test::SlotRef;

namespace {

// numbered returns a tensor whose element at storage index k is 100 + k.
DoubleTensor numbered(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  std::vector<double> vals(t.size());
  for (int k = 0; k < t.size(); ++k)
    vals[k] = 100 + k;
  t.init(vals, true);
  return t;
}

// Each entry builds its shape only when a test calls it, so this list constructs no TTShape during
// static initialisation.
const std::vector<std::function<TTShape()>> MAPPING_SHAPES = {
    [] { return shapeOf({TTDim(5, 4)}); },
    [] {
      return shapeOf({TTDim(3, 4), TTDim(2, 2)});
    },
    [] {
      return shapeOf({TTDim(5, 4, 1, true), fullyDuplicated(2), TTDim(6, 4, 1, false, true)});
    },
    [] {
      return shapeOf({TTDim(2, 1), interleavedDim(3, 1, 4)});
    },
    [] {
      return shapeOf({TTDim(3, 1), TTDim(10, 4, 1, false, false, true), TTDim(5, 2)});
    },
    [] {
      return shapeOf({TTDim(1, 4, 2), interleavedDim(7, 2, 5), TTDim(3, 4)});
    },
};

// The table equals the slot walk, slot for slot.
TEST(TTTileMapping, EqualsTheWalk)
{
  for (const auto& make : MAPPING_SHAPES) {
    const TTShape shape = make();
    SCOPED_TRACE(shape.toString());
    const TTTileMapping mapping(shape);
    const std::vector<SlotRef> walk = referenceWalk(shape);
    const int numSlots = shape.getNumSlotsInTile();
    for (const SlotRef& r : walk)
      EXPECT_EQ(mapping.getTileMapping(r.tile).at(r.slot), r.original) << r.tile << "/" << r.slot;
    // Sizes are checked for each tile because the walk comparison above would not notice extra
    // entries at the end of a table. Capacity must equal size, since getMemoryUsage counts 4 bytes
    // per slot and slack would make it too low: [5/4] has 2 tiles of 4 slots, hence 32 bytes.
    for (int t = 0; t < shape.getNumUsedTiles(); ++t) {
      EXPECT_EQ(static_cast<int>(mapping.getTileMapping(t).size()), numSlots);
      EXPECT_EQ(mapping.getTileMapping(t).capacity(), mapping.getTileMapping(t).size());
    }
    EXPECT_EQ(mapping.getMemoryUsage(), int64_t(shape.getNumUsedTiles()) * numSlots * 4);
    EXPECT_EQ(mapping.getNumTileTensors(), 1);
    EXPECT_TRUE(mapping.getShape() == shape);
  }
}

// fillTile gives what filling the tile along the walk gives.
TEST(TTTileMapping, FillTileEqualsTheWalk)
{
  for (const auto& make : MAPPING_SHAPES) {
    const TTShape shape = make();
    SCOPED_TRACE(shape.toString());
    std::vector<int> sizes = shape.getOriginalSizes();
    const DoubleTensor t = numbered(sizes);
    ComplexTensor c(sizes);
    std::vector<std::complex<double>> cvals(c.size());
    for (int k = 0; k < c.size(); ++k)
      cvals[k] = {1.0 * k, -2.0 * k};
    c.init(cvals, true);
    const TTTileMapping mapping(shape);
    // Both vectors are reused for all tiles, so a value left over from the previous tile would
    // show up in a slot that must be zero.
    std::vector<double> vals = {7, 7}; // replaced whole
    std::vector<std::complex<double>> complexVals;
    TTIterator it(shape);
    for (int tile = 0; tile < shape.getNumUsedTiles(); ++tile) {
      mapping.fillTile(vals, t, tile);
      mapping.fillTile(complexVals, c, tile);
      ASSERT_EQ(static_cast<int>(vals.size()), shape.getNumSlotsInTile());
      it.setTile(tile);
      do {
        const int k = it.getInternalPos();
        // Numbering from 100 keeps element 0 (value 100) distinct from the 0.0 of an unused slot.
        EXPECT_EQ(vals[k], it.isUsed() ? 100 + it.getOriginalPos() : 0.0);
        EXPECT_EQ(complexVals[k], it.isUsed() ? cvals[it.getOriginalPos()] : std::complex<double>(0));
      } while (it.nextInTile());
    }
  }
}

TEST(TTTileMapping, DuplicatesAndPartlyUsedTiles)
{
  // [*/4, 3/2]: every duplicate slot carries the index of the one element.
  const TTShape dup = shapeOf({fullyDuplicated(4), TTDim(3, 2)});
  // The last dimension varies fastest within a tile, so each of the 4 duplicate rows takes two
  // neighbouring slots. Tile 0 holds elements 0 and 1; tile 1 holds element 2 and an unused
  // column.
  const TTTileMapping m(dup);
  EXPECT_EQ(m.getTileMapping(0), (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(m.getTileMapping(1), (std::vector<int>{2, -1, 2, -1, 2, -1, 2, -1}));
  std::vector<double> vals;
  m.fillTile(vals, numbered({1, 3}), 1);
  EXPECT_EQ(vals, (std::vector<double>{102, 0, 102, 0, 102, 0, 102, 0}));

  // Unknown unused slots are -1 too.
  const TTTileMapping unknown(shapeOf({TTDim(5, 4, 1, true)}));
  EXPECT_EQ(unknown.getTileMapping(1), (std::vector<int>{4, -1, -1, -1}));
}

TEST(TTTileMapping, FillTileRefusals)
{
  const TTTileMapping m(shapeOf({TTDim(5, 4)}));
  std::vector<double> vals;
  // Five elements in tiles of 4 give tiles 0 and 1 only, so tile 2 is refused.
  EXPECT_THROW(m.fillTile(vals, numbered({5}), 2), std::out_of_range);
  // Tile 1 needs element 4, which a tensor of 4 elements lacks. Tile 0 reads only elements 0 to 3,
  // so the same short tensor is accepted there: what counts is the indices read, not equal shapes.
  EXPECT_THROW(m.fillTile(vals, numbered({4}), 1), std::out_of_range);
  EXPECT_NO_THROW(m.fillTile(vals, numbered({4}), 0));
  const TTTileMapping m2(shapeOf({TTDim(5, 4), TTDim(3, 2)}));
  // Tile 3 holds just the last element, row 4 and column 2, at storage index 4 + 2 * 5 = 14. A 5 x
  // 2 tensor ends at index 9, a 5 x 3 tensor at 14.
  EXPECT_THROW(m2.fillTile(vals, numbered({5, 2}), 3), std::out_of_range);
  EXPECT_NO_THROW(m2.fillTile(vals, numbered({5, 3}), 3));
  // A shape without dimensions still has one tile with one slot, so the four values left in vals
  // shrink to one.
  const TTTileMapping m0(TTShape{});
  m0.fillTile(vals, DoubleTensor(std::vector<int>{}), 0);
  EXPECT_EQ(vals, (std::vector<double>{0.0}));
  // This table also asks for element 1, which a tensor without dimensions refuses by assertion
  // instead of std::out_of_range.
  const TTTileMapping two(shapeOf({TTDim(2, 2)}));
  EXPECT_NE(errorOf<assert_error>([&] { two.fillTile(vals, DoubleTensor(std::vector<int>{}), 0); }).find("i == 0"),
            std::string::npos);
  // Tile sizes alone leave the original size open, and no table can be built before it is known.
  EXPECT_NE(errorOf<assert_error>([] { TTTileMapping x(TTShape({4})); }).find("!shape.isIncomplete()"),
            std::string::npos);
}

// ---- The repository ----

class TTTileMappingRepositoryTest : public ::testing::Test
{
protected:
  void SetUp() override { TTTileMappingRepository::get().clear(); }
  void TearDown() override { TTTileMappingRepository::get().clear(); }
};

TEST_F(TTTileMappingRepositoryTest, EqualTextsShareOneMapping)
{
  TTTileMappingRepository& repo = TTTileMappingRepository::get();
  EXPECT_EQ(&repo, &TTTileMappingRepository::get());
  const TTShape a = shapeOf({TTDim(5, 4), TTDim(3, 2)});
  // b reaches the same sizes as a by another route, so a lookup has to go by the content of the
  // shape, not by the object.
  TTShape b({4, 2});
  b.setOriginalSizes({5, 3});
  auto first = repo.getTileMapping(a);
  // The count is of requests, not of tables: it reaches 3 below although only two mappings exist.
  EXPECT_EQ(repo.getNumTileTensors(), 1);
  auto second = repo.getTileMapping(b);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(repo.getNumTileTensors(), 2);
  // Marking the unused slots as unknown is enough to make it a different shape with its own
  // mapping.
  auto other = repo.getTileMapping(shapeOf({TTDim(5, 4, 1, true), TTDim(3, 2)}));
  EXPECT_NE(other.get(), first.get());
  EXPECT_EQ(repo.getNumTileTensors(), 3);

  repo.clear();
  EXPECT_EQ(repo.getNumTileTensors(), 0);
  EXPECT_EQ(first->getTileMapping(1).at(0), 4); // still held by its users
  auto fresh = repo.getTileMapping(a);
  // first is still alive here, so its address cannot be reused and differing pointers prove a
  // rebuild.
  EXPECT_NE(fresh.get(), first.get());
  EXPECT_EQ(repo.getNumTileTensors(), 1);
}

TEST_F(TTTileMappingRepositoryTest, UsageReport)
{
  TTTileMappingRepository& repo = TTTileMappingRepository::get();
  std::ostringstream empty;
  repo.debugPrint("", VERBOSITY_REGULAR, empty);
  // The comparison stops before the percentage, which is 0 / 0 here. The printed sign of a NaN
  // varies between platforms, so only "nan reduction" is searched for afterwards.
  EXPECT_EQ(empty.str().substr(0, empty.str().find("MiB ( ") + 6),
            "Serving a total of 0 tensors.\n0 unique shapes.\n0 MiB used instead of 0 MiB ( ");
  EXPECT_NE(empty.str().find("nan reduction).\n"), std::string::npos) << empty.str();

  // 2^18 slots of 4 bytes: 1 MiB per table.
  TTShape big({1024, 256});
  big.setOriginalSizes({1000, 200});
  for (int i = 0; i < 3; ++i)
    repo.getTileMapping(big);
  repo.getTileMapping(shapeOf({TTDim(5, 4)}));
  std::ostringstream out;
  repo.debugPrint("Mappings", VERBOSITY_REGULAR, out);
  // Three requests share one 1 MiB table, and the [5/4] table adds 2 * 4 * 4 = 32 bytes to both
  // sides. These bytes vanish in the whole MiB printed but count in the percentage, about 66.67.
  const double reduction = 100 - (1048576.0 + 32) * 100 / (3 * 1048576.0 + 32);
  std::ostringstream want;
  want << "Mappings Serving a total of 4 tensors.\n2 unique shapes.\n1 MiB used instead of 3 MiB ( " << reduction
       << " reduction).\n";
  EXPECT_EQ(out.str(), want.str());
  std::ostringstream none;
  repo.debugPrint("Mappings", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST_F(TTTileMappingRepositoryTest, ConcurrentFirstRequestsBuildOnce)
{
  TTShape shape({64, 32});
  shape.setOriginalSizes({100, 50});
  // Each thread writes only its own element, so the vector needs no lock; the results are read
  // after all threads have joined.
  std::vector<std::shared_ptr<const TTTileMapping>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { got[i] = TTTileMappingRepository::get().getTileMapping(shape); });
  for (std::thread& t : threads)
    t.join();
  for (const auto& m : got)
    EXPECT_EQ(m.get(), got[0].get());
  // A count of 8 on both the mapping and the repository shows that no concurrent request was lost
  // from the totals.
  EXPECT_EQ(got[0]->getNumTileTensors(), 8);
  EXPECT_EQ(TTTileMappingRepository::get().getNumTileTensors(), 8);
}

} // namespace
