/*
 * Checks a store that maps integer ids to plaintext tensors, real or complex, each with its tile
 * shape, and that writes out the slot values of single tiles. The helpers build one 3 x 5 matrix
 * and work out its tiles independently, and the tests compare those with what extractTileValues
 * writes. Further tests pin the id counter, adding and removing, use from several threads and the
 * saved byte layout. Whether an entry carries a slot table depends on useTileMappingRepository
 * when it is added or loaded, so the tests that check the table set the flag first.
 */
#include "CircuitTestUtils.h"
#include "circuit/values/TensorRepository.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <complex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {
namespace {

using Cplx = std::complex<double>;

// A 3 x 5 matrix in tiles of 2 x 4 slots: 2 x 2 tiles, numbered with dimension 0 fastest; in a
// tile the last dimension is fastest.
TTShape repoShape()
{
  // Neither 3 nor 5 is a multiple of its tile size, so the tiles at the far ends are partly
  // padding; tile 3 has one element and seven zeros.
  TTShape shape({2, 4});
  shape.setOriginalSizes({3, 5});
  return shape;
}

// Element (i, j) holds i + 3 j + 1 (its storage index plus one).
DoubleTensor repoTensor()
{
  DoubleTensor t({3, 5});
  // No element is 0, so a lost element cannot pass for padding.
  std::vector<double> vals(15);
  for (int k = 0; k < 15; ++k)
    vals[k] = k + 1;
  t.init(vals);
  return t;
}

ComplexTensor repoComplexTensor()
{
  ComplexTensor t({3, 5});
  std::vector<Cplx> vals(15);
  for (int k = 0; k < 15; ++k)
    vals[k] = Cplx(k + 1, -k);
  t.init(vals);
  return t;
}

// The slot values of tile t, written from the layout rules above (not through the tile walk).
std::vector<double> expectedTile(int t)
{
  // For t = 1 the condition leaves i = 2 with j = 0 to 3, which fill slots 0 to 3 with 3, 6, 9,
  // 12; slots 4 to 7 stay 0 as padding.
  std::vector<double> res(8, 0.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j)
      if (i / 2 + 2 * (j / 4) == t)
        res[(i % 2) * 4 + j % 4] = i + 3 * j + 1;
  return res;
}

TEST(TensorRepositoryTest, HandsOutValuesIdsFrom1)
{
  // fetch_add answers the value before the increment, so the caller owns the id it gets back.
  TensorRepository repo;
  EXPECT_EQ(repo.nextValsId.fetch_add(1), 1);
  EXPECT_EQ(repo.nextValsId.fetch_add(1), 2);
  EXPECT_EQ(repo.nextValsId.fetch_add(1), 3);
}

TEST(TensorRepositoryTest, ValuesIdsAreUniqueAcrossThreads)
{
  TensorRepository repo;
  constexpr int THREADS = 4, PER_THREAD = 1000;
  std::vector<std::vector<int>> taken(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector, so the counter is the one object the threads share
      // for writing.
      for (int i = 0; i < PER_THREAD; ++i)
        taken[t].push_back(repo.nextValsId.fetch_add(1));
    });
  for (auto& th : threads)
    th.join();
  std::set<int> all;
  for (const auto& v : taken)
    all.insert(v.begin(), v.end());
  // 4000 distinct ids rule out duplicates; with a smallest id of 1 and a largest of 4000 there are
  // no gaps either.
  EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * PER_THREAD));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), THREADS * PER_THREAD);
}

TEST(TensorRepositoryTest, ExtractsEveryTileWithAndWithoutSlotTables)
{
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "slot table" : "walk");
    // The flag has to be set before add, because the entry gets its slot table, or none, at that
    // point.
    FlagScope flag(orvaneInternalFlags().useTileMappingRepository, cached);
    TensorRepository repo;
    repo.add(4, repoTensor(), repoShape());
    EXPECT_EQ(repo.getTensors().at(4).tileMapping != nullptr, cached);
    // The wrong size and the stale 99s show that extraction resizes its output and overwrites it,
    // padding slots included.
    std::vector<double> vals{99, 99};
    for (int t = 0; t < 4; ++t) {
      repo.extractTileValues(vals, 4, t);
      EXPECT_EQ(vals, expectedTile(t)) << "tile " << t;
    }
  }
}

TEST(TensorRepositoryTest, ExtractsComplexTiles)
{
  TensorRepository repo;
  repo.add(2, repoComplexTensor(), repoShape());
  std::vector<Cplx> vals;
  repo.extractTileValues(vals, 2, 3);
  // Tile 3 holds the elements (2, 4) only, at slot 0.
  std::vector<Cplx> expected(8, Cplx(0, 0));
  // Element (2, 4) has storage index 2 + 3 * 4 = 14, so its value is 15 - 14i.
  expected[0] = Cplx(2 + 12 + 1, -(2 + 12));
  EXPECT_EQ(vals, expected);
}

// The two mismatches end differently: asking a complex entry for real values empties the output
// without an error, while asking a real entry for complex values raises an assertion.
TEST(TensorRepositoryTest, RealExtractionOfAComplexEntryAnswersNoValues)
{
  TensorRepository repo;
  repo.add(2, repoComplexTensor(), repoShape());
  std::vector<double> vals{1, 2, 3};
  repo.extractTileValues(vals, 2, 0);
  EXPECT_TRUE(vals.empty());

  repo.add(3, repoTensor(), repoShape());
  std::vector<Cplx> cvals;
  EXPECT_NE(errorOf<assert_error>([&] {
              repo.extractTileValues(cvals, 3, 0);
            }).find("Assertion failed: data.doubleTensor.size() == 0"),
            std::string::npos);
}

TEST(TensorRepositoryTest, RefusesUnknownIdsAndTileIndexesOutsideTheShape)
{
  TensorRepository repo;
  repo.add(1, repoTensor(), repoShape());
  std::vector<double> vals;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { repo.extractTileValues(vals, 7, 0); }),
            "Tensor 7 does not exist in repository");
  // The shape has tiles 0 to 3, so 4 is the first index past the end. 1 << 30 times 8 slots
  // exceeds a 32-bit int, so the bound must hold without relying on such a product.
  for (int bad : {-1, 4, 1 << 30}) {
    EXPECT_THROW(repo.extractTileValues(vals, 1, bad), std::out_of_range) << bad;
    std::vector<Cplx> cvals;
    // Entry 1 is real, so this call has two faults; the index is the one that must be reported.
    EXPECT_THROW(repo.extractTileValues(cvals, 1, bad), std::out_of_range) << bad;
  }
}

TEST(TensorRepositoryTest, FirstAddWinsAndRemoveForgets)
{
  TensorRepository repo;
  repo.add(5, repoComplexTensor(), repoShape());
  // The second add differs in both value kind and shape, so the checks below would show a partial
  // overwrite as well as a full one.
  repo.add(5, repoTensor(), TTShape({8}));
  const TensorRepository::TensorData& data = repo.getTensors().at(5);
  EXPECT_EQ(data.complexTensor.size(), 15);
  EXPECT_EQ(data.doubleTensor.size(), 0);
  EXPECT_TRUE(data.shape == repoShape());
  repo.remove(42); // unknown: nothing happens
  EXPECT_EQ(repo.getTensors().size(), 1u);
  repo.remove(5);
  EXPECT_TRUE(repo.getTensors().empty());
}

TEST(TensorRepositoryTest, RefusesATensorWithoutElements)
{
  TensorRepository repo;
  EXPECT_THROW(repo.add(1, DoubleTensor(), repoShape()), std::invalid_argument);
  EXPECT_THROW(repo.add(1, ComplexTensor(), repoShape()), std::invalid_argument);
  // A refused add must leave no entry behind, or the id would count as taken for a later add.
  EXPECT_TRUE(repo.getTensors().empty());
}

TEST(TensorRepositoryTest, ConcurrentAddsOfOneIdStoreItOnce)
{
  TensorRepository repo;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // All four threads offer the same 50 ids, so 200 calls compete and three out of four must
      // find the id taken.
      for (int id = 1; id <= 50; ++id)
        repo.add(id, repoTensor(), repoShape());
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(repo.getTensors().size(), 50u);
}

TEST(TensorRepositoryTest, SaveAndLoadKeepIdsTensorsShapesAndCounter)
{
  TensorRepository repo;
  // The counter is set above the largest id in use, 8, so a load that derived it from the ids
  // alone would need luck to give 9 rather than the saved value.
  repo.nextValsId = 9;
  repo.add(3, repoTensor(), repoShape());
  repo.add(8, repoComplexTensor(), repoShape());
  std::ostringstream out;
  const std::streamoff written = repo.save(out);
  EXPECT_EQ(written, static_cast<std::streamoff>(out.str().size()));
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "slot tables on load" : "no slot tables");
    FlagScope flag(orvaneInternalFlags().useTileMappingRepository, cached);
    TensorRepository loaded;
    loaded.add(1, repoTensor(), repoShape()); // cleared by load
    std::istringstream in(out.str());
    EXPECT_EQ(loaded.load(in), written);
    EXPECT_EQ(loaded.nextValsId.load(), 9);
    ASSERT_EQ(loaded.getTensors().size(), 2u);
    EXPECT_EQ(loaded.getTensors().count(1), 0u);
    const auto& real = loaded.getTensors().at(3);
    const auto& cplx = loaded.getTensors().at(8);
    EXPECT_EQ(real.doubleTensor.size(), 15);
    EXPECT_EQ(cplx.complexTensor.size(), 15);
    EXPECT_TRUE(real.shape == repoShape());
    // The same bytes give entries with or without slot tables, so the tables follow the flag at
    // load time and not the saved form.
    EXPECT_EQ(real.tileMapping != nullptr, cached);
    EXPECT_EQ(cplx.tileMapping != nullptr, cached);
    std::vector<double> vals;
    loaded.extractTileValues(vals, 3, 1);
    EXPECT_EQ(vals, expectedTile(1));
    std::ostringstream again;
    // Saving the loaded repository must reproduce the bytes exactly, also when slot tables were
    // built, so the tables do not reach the output and the entries keep their order.
    loaded.save(again);
    EXPECT_EQ(again.str(), out.str());
  }
}

TEST(TensorRepositoryTest, AnEmptyRepositoryIsTheCounterAndAZeroCount)
{
  TensorRepository repo;
  std::ostringstream out;
  repo.save(out);
  std::ostringstream expected;
  // The counter comes first as an int32, 1 when no id was handed out, then the entry count as a
  // uint64.
  BinIoUtils::writeInt32(expected, 1);
  BinIoUtils::writeUint64(expected, 0);
  EXPECT_EQ(out.str(), expected.str());
}

// Writes a saved repository with one hand-made entry.
std::string oneEntryBytes(const DoubleTensor& d, const ComplexTensor& c)
{
  // The layout is the counter, the entry count and then, for each entry, its id, real tensor,
  // complex tensor and shape. The tensor of the unused kind is written too, without elements.
  // Entry 1 is well formed; entry 6 takes whatever the caller passes.
  std::ostringstream out;
  BinIoUtils::writeInt32(out, 2);
  BinIoUtils::writeUint64(out, 2);
  BinIoUtils::writeInt32(out, 1);
  repoTensor().save(out);
  ComplexTensor().save(out);
  repoShape().save(out);
  BinIoUtils::writeInt32(out, 6);
  d.save(out);
  c.save(out);
  repoShape().save(out);
  return out.str();
}

TEST(TensorRepositoryTest, HostileSavedFormsFailWithClearErrors)
{
  struct Case
  {
    const char* name;
    std::string bytes;
    std::string message; // start of the message
  };
  // The count is one above the limit of 100000 and no entries follow it, so the expected message
  // about the value requires the count to be checked before any entry is read.
  std::ostringstream tooMany;
  BinIoUtils::writeInt32(tooMany, 1);
  BinIoUtils::writeUint64(tooMany, 100001);
  const std::string bothBytes = oneEntryBytes(repoTensor(), repoComplexTensor());
  const std::string neitherBytes = oneEntryBytes(DoubleTensor(), ComplexTensor());
  const Case cases[] = {
      {"countAbove100000", tooMany.str(), "The loaded value ("},
      // Internal assertions refused these.
      {"bothTensors", bothBytes,
       "The saved circuit tensor 6 holds both real and complex values, where a tensor holds one of them: the bytes "
       "are damaged; give an undamaged copy"},
      {"neitherTensor", neitherBytes,
       "The saved circuit tensor 6 holds no values, where a tensor holds one of them: the bytes are damaged; give an "
       "undamaged copy"},
      {"truncated", bothBytes.substr(0, bothBytes.size() / 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorRepository repo;
    std::istringstream in(c.bytes);
    // errorOf answers the text <no exception> when nothing is thrown, which the next check turns
    // into a failure.
    const std::string msg = errorOf<std::runtime_error>([&] { repo.load(in); });
    EXPECT_NE(msg, "<no exception>");
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
  // The entries read before the failure stay.
  TensorRepository repo;
  std::istringstream in(neitherBytes);
  EXPECT_THROW(repo.load(in), std::runtime_error);
  EXPECT_EQ(repo.getTensors().size(), 1u);
}

} // namespace
} // namespace orvane::test
