// Tests of the disk ciphertext cache: background writes and reads back, tiles in flight served
// from memory, file naming, saved form, the limit of accesses in flight, failed writes and
// untrusted saved names.

#include "DiskCacheTestUtils.h"
#include "circuit/cache/CtxtCacheDisk.h"
#include "circuit/values/LeveledRawValues.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace orvane::circuit {

using test::AccessGate;
using test::diskCacheFileBytes;
using test::diskCacheFileExists;
using test::diskCacheSeal;
using test::diskCacheTile;
using test::diskCacheValues;
using test::errorOf;
using test::expectDiskCacheTile;
using test::TempDirScope;

namespace {

class CtxtCacheDiskTest : public ::testing::Test
{
protected:
  std::shared_ptr<HeContext> he = diskCacheSeal();
  TempDirScope tmp;

  // Reads the tile of the id back and checks its values.
  void expectReadBack(CtxtCacheDisk& cache, uint64_t id, int seed)
  {
    std::shared_ptr<Tile> got;
    EXPECT_TRUE(cache.getById(got, id));
    expectDiskCacheTile(*he, got, seed);
  }
};

// Returns the bytes of a saved disk cache holding one raw value (id 9) and the (id, name) rows.
// Returns the content of a saved cache holding rows (test::sealedForm makes it loadable).
std::string savedCacheWithNames(const HeContext& he, const std::vector<std::pair<uint64_t, std::string>>& rows)
{
  CtxtCacheDisk empty(he);
  std::ostringstream emptyOut;
  empty.save(emptyOut);
  const std::string emptyBytes = test::savedContent(emptyOut.str());
  // An empty cache's body is four 8-byte values: raw-values count, id count, label count, next.
  test::ContentStream out;
  out << emptyBytes.substr(0, emptyBytes.size() - 32);
  BinIoUtils::writeUint64(out, 1); // one raw value, id 9
  BinIoUtils::writeUint64(out, 9);
  LeveledRawValues({{1.0, 0.0}}, 1).save(out);
  BinIoUtils::writeUint64(out, rows.size());
  for (const auto& [id, name] : rows) {
    BinIoUtils::writeUint64(out, id);
    BinIoUtils::writeString(out, name);
    out << std::string(8 + 16, '\0'); // the file's identity: owner 0, a zero check value
  }
  BinIoUtils::writeUint64(out, 0);
  BinIoUtils::writeUint64(out, 7);
  return out.str();
}

} // namespace

TEST_F(CtxtCacheDiskTest, WriteThenReadBackDecryptsToOriginal)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  auto tile = diskCacheTile(*he, 1);
  cache.setByIdShare(7, tile);
  EXPECT_TRUE(cache.hasIdReady(7));
  cache.waitAllWritesFinish();

  EXPECT_EQ(cache.getFilesById(), (std::map<uint64_t, std::string>{{7, "tile0"}}));
  ASSERT_TRUE(diskCacheFileExists(tmp.file("tile0")));
  EXPECT_EQ(cache.getMemoryUsed(), static_cast<int64_t>(diskCacheFileBytes(tmp.file("tile0")).size()));

  // Each read is a fresh tile, and the file stays.
  std::shared_ptr<Tile> first;
  std::shared_ptr<Tile> second;
  EXPECT_TRUE(cache.getById(first, 7));
  EXPECT_TRUE(cache.getById(second, 7));
  EXPECT_NE(first.get(), tile.get());
  EXPECT_NE(first.get(), second.get());
  expectDiskCacheTile(*he, first, 1);
  EXPECT_FALSE(cache.isReadingId(7));

  // removeById keeps the id and its file; nothing is held in memory.
  cache.removeById(7);
  EXPECT_TRUE(cache.hasIdReady(7));
  EXPECT_TRUE(diskCacheFileExists(tmp.file("tile0")));
  EXPECT_TRUE(cache.getCtxtIdsInMemory().empty());
  EXPECT_EQ(cache.getCacheType(), CtxtCache::CACHE_DISK);
}

TEST_F(CtxtCacheDiskTest, PlaintextTileRoundTrips)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  auto ptile = std::make_shared<PTile>(*he);
  Encoder(*he).encode(*ptile, diskCacheValues(*he, 3));
  cache.setByIdShare(2, ptile);
  cache.waitAllWritesFinish();
  std::shared_ptr<PTile> got;
  EXPECT_TRUE(cache.getPtxtById(got, 2));
  const std::vector<double> vals = Encoder(*he).decodeDouble(*got);
  const std::vector<double> want = diskCacheValues(*he, 3);
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(vals[k], want[k], 1e-3);
}

TEST_F(CtxtCacheDiskTest, ReadDuringWriteIsCopyAndTouchesNoFile)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  AccessGate gate(true, false);
  cache.setAccessHookForTesting(gate.hook());
  auto tile = diskCacheTile(*he, 2);
  cache.setByIdShare(9, tile);
  gate.waitForArrivals(1, true);

  // The write is held before its file exists: the read can only come from memory.
  EXPECT_TRUE(cache.hasIdReady(9));
  EXPECT_FALSE(cache.isReadingId(9));
  std::shared_ptr<Tile> got;
  EXPECT_TRUE(cache.getById(got, 9));
  EXPECT_NE(got.get(), tile.get());
  expectDiskCacheTile(*he, got, 2);
  EXPECT_FALSE(diskCacheFileExists(tmp.file("tile0")));
  EXPECT_TRUE(gate.arrivals(false).empty());

  // A second share of the id in flight starts no second write.
  cache.setByIdShare(9, diskCacheTile(*he, 5));
  gate.open();
  cache.waitAllWritesFinish();
  cache.setByIdShare(9, diskCacheTile(*he, 5));
  cache.waitAllWritesFinish();
  EXPECT_EQ(gate.arrivals(true).size(), 1u);
  EXPECT_FALSE(diskCacheFileExists(tmp.file("tile1")));
  expectReadBack(cache, 9, 2);
}

TEST_F(CtxtCacheDiskTest, NamesContinueAfterReloadAndSavedCacheReadsItsTiles)
{
  std::string saved;
  {
    CtxtCacheDisk cache(*he, tmp.dir());
    cache.setByIdShare(10, diskCacheTile(*he, 0));
    cache.waitAllWritesFinish();
    cache.setByIdShare(11, diskCacheTile(*he, 1));
    cache.setByLabelCopy("x", *diskCacheTile(*he, 4));
    std::ostringstream out;
    cache.save(out); // waits for the writes in flight
    saved = out.str();
    EXPECT_EQ(cache.getFilesById(), (std::map<uint64_t, std::string>{{10, "tile0"}, {11, "tile1"}}));
    EXPECT_EQ(cache.getFilesByLabel(), (std::map<std::string, std::string>{{"x", "tile2"}}));
  }

  // Constructed with the directory, then loaded: lists the tiles and reads them.
  CtxtCacheDisk reloaded(*he, tmp.dir());
  std::istringstream in(saved);
  reloaded.load(in);
  EXPECT_EQ(reloaded.getFilesById(), (std::map<uint64_t, std::string>{{10, "tile0"}, {11, "tile1"}}));
  EXPECT_TRUE(reloaded.hasByLabel("x"));
  expectReadBack(reloaded, 10, 0);
  expectReadBack(reloaded, 11, 1);
  reloaded.setByIdShare(12, diskCacheTile(*he, 2));
  reloaded.waitAllWritesFinish();
  EXPECT_EQ(reloaded.getFilesById().at(12), "tile3");
  expectReadBack(reloaded, 12, 2);

  // Made by the registry loader: no directory, so the listed tiles cannot be read.
  std::istringstream in2(saved);
  auto loaded = std::dynamic_pointer_cast<CtxtCacheDisk>(Saveable::load(*he, in2));
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->getDir().empty());
  EXPECT_TRUE(loaded->hasIdReady(10));
  std::shared_ptr<Tile> got;
  EXPECT_NE(errorOf<assert_error>([&] { loaded->getById(got, 10); }).find("Assertion failed: !(dir.empty())"),
            std::string::npos);
  EXPECT_FALSE(loaded->isReadingId(10)); // the read slot was freed
}

TEST_F(CtxtCacheDiskTest, NeverWrittenIdFailsTheListingAssertionAndFreesItsSlot)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  std::shared_ptr<Tile> got;
  const std::string msg = errorOf<assert_error>([&] { cache.getById(got, 42); });
  EXPECT_NE(msg.find("Assertion failed: cacheById.find(id) != cacheById.end() 42"), std::string::npos) << msg;
  EXPECT_FALSE(cache.isReadingId(42));
  EXPECT_FALSE(cache.hasIdReady(42));
}

TEST_F(CtxtCacheDiskTest, SecondReadOfTheSameIdIsRefusedWhileTheFirstReads)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  cache.setByIdShare(3, diskCacheTile(*he, 3));
  cache.waitAllWritesFinish();
  AccessGate gate(false, true);
  cache.setAccessHookForTesting(gate.hook());
  std::shared_ptr<Tile> first;
  std::thread reader([&] { cache.getById(first, 3); });
  gate.waitForArrivals(1, false);
  EXPECT_TRUE(cache.isReadingId(3));
  EXPECT_TRUE(cache.hasIdReady(3));
  std::shared_ptr<Tile> second;
  EXPECT_EQ(errorOf([&] { cache.getById(second, 3); }),
            "Tile 3 of the disk cache is being read already: wait for that read to finish before reading it again");
  gate.open();
  reader.join();
  expectDiskCacheTile(*he, first, 3);
  EXPECT_FALSE(cache.isReadingId(3));
}

TEST_F(CtxtCacheDiskTest, AccessesInFlightStopAt1024)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  cache.setByIdShare(5000, diskCacheTile(*he, 1));
  cache.waitAllWritesFinish();
  AccessGate gate(true, false);
  cache.setAccessHookForTesting(gate.hook());
  auto tile = diskCacheTile(*he, 0);
  for (uint64_t id = 0; id < CtxtCacheDisk::MAX_DISK_ACCESSES; ++id)
    cache.setByIdShare(id, tile);
  // Every writer is held at the gate, the other writes wait in the queue: all slots stay busy.
  gate.waitForArrivals(1, true);

  EXPECT_EQ(errorOf([&] { cache.setByIdShare(2000, tile); }), "Cannot start another disk access.");
  EXPECT_EQ(errorOf([&] { cache.setByLabelCopy("y", *tile); }), "Cannot start another disk access.");
  std::shared_ptr<Tile> got;
  EXPECT_EQ(errorOf([&] { cache.getById(got, 5000); }), "Cannot start another disk access.");
  EXPECT_FALSE(cache.hasIdReady(2000));
  // A tile in flight is still served, without a slot.
  EXPECT_TRUE(cache.getById(got, 17));
  expectDiskCacheTile(*he, got, 0);

  gate.open();
  cache.waitAllWritesFinish();
  EXPECT_EQ(cache.getFilesById().size(), static_cast<std::size_t>(CtxtCacheDisk::MAX_DISK_ACCESSES + 1));
  expectReadBack(cache, 5000, 1);
  expectReadBack(cache, 1023, 0);
}

TEST_F(CtxtCacheDiskTest, EncryptWritesEveryRawValueAndKeepsThemWhenAWriteCannotStart)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  for (int id = 1; id <= 3; ++id) {
    const std::vector<double> vals = diskCacheValues(*he, id);
    cache.setById(id, std::vector<std::complex<double>>(vals.begin(), vals.end()), -1);
  }
  // Every slot busy: no write can start, the raw values stay.
  AccessGate gate(true, false);
  cache.setAccessHookForTesting(gate.hook());
  auto filler = diskCacheTile(*he, 0);
  for (uint64_t id = 100; id < 100 + CtxtCacheDisk::MAX_DISK_ACCESSES; ++id)
    cache.setByIdShare(id, filler);
  EXPECT_EQ(errorOf([&] { cache.encrypt(); }), "Cannot start another disk access.");
  std::ostringstream counts;
  cache.debugPrint("", VERBOSITY_NONE, counts);
  EXPECT_NE(counts.str().find("->plaintextCacheById has 3 raw values"), std::string::npos);

  gate.open();
  cache.waitAllWritesFinish();
  cache.encrypt();
  cache.waitAllWritesFinish();
  for (int id = 1; id <= 3; ++id)
    expectReadBack(cache, id, id);
  std::ostringstream after;
  cache.debugPrint("", VERBOSITY_NONE, after);
  EXPECT_NE(after.str().find("->plaintextCacheById has 0 raw values"), std::string::npos);
}

TEST_F(CtxtCacheDiskTest, LabelsAreWrittenAndTranslatedToIds)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  cache.setByLabelCopy("a", *diskCacheTile(*he, 1));
  cache.setByLabelCopy("b", *diskCacheTile(*he, 2));
  cache.waitAllWritesFinish();
  EXPECT_TRUE(cache.hasByLabel("a"));

  // A write by label still in flight adds its label after the translation.
  AccessGate gate(true, false);
  cache.setAccessHookForTesting(gate.hook());
  cache.setByLabelCopy("c", *diskCacheTile(*he, 3));
  gate.waitForArrivals(1, true);
  cache.translateLabelsToIds({{"a", 20}, {"c", 22}});
  EXPECT_EQ(cache.getFilesById(), (std::map<uint64_t, std::string>{{20, "tile0"}}));
  EXPECT_FALSE(cache.hasByLabel("b"));
  gate.open();
  cache.waitAllWritesFinish();
  EXPECT_EQ(cache.getFilesByLabel(), (std::map<std::string, std::string>{{"c", "tile2"}}));
  expectReadBack(cache, 20, 1);

  EXPECT_EQ(errorOf([&] { cache.isReadyByLabel("a"); }),
            "Asking whether a label is ready is not implemented by this cache: a memory cache provides it");
  EXPECT_EQ(errorOf([&] { cache.setByLabelMove("m", CTile(*diskCacheTile(*he, 1))); }),
            "Sharing a tile by label is not implemented by this cache: a memory cache provides it");
}

TEST_F(CtxtCacheDiskTest, OperationsItDoesNotProvideAreRefused)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  auto tile = diskCacheTile(*he, 1);
  const CtxtCacheDisk& constCache = cache;
  std::shared_ptr<Tile> got;
  CtxtCacheDisk other(*he);
  struct Row
  {
    const char* expected;
    std::function<void()> call;
  };
  const std::vector<Row> rows = {
      {"Taking a tile out by id", [&] { cache.getAndDeleteById(1); }},
      {"Reading a tile by id", [&] { constCache.getById(got, 1); }},
      {"Merging another cache into this one", [&] { cache.merge(other); }},
      {"Storing a copy of a tile by id", [&] { cache.setByIdCopy(1, *tile); }},
      {"Moving a tile in by id", [&] { cache.setByIdMove(1, CTile(*tile)); }},
      {"Storing a plaintext by id", [&] { cache.setPtxtById(1, PTile(*he)); }},
      {"Sharing a tile by label", [&] { cache.setByLabelShare("l", tile); }},
  };
  for (const Row& row : rows)
    EXPECT_EQ(errorOf(row.call),
              std::string(row.expected) + " is not implemented by this cache: a memory cache provides it");
  EXPECT_THROW(cache.setByIdShare(1, nullptr), std::invalid_argument);
}

TEST_F(CtxtCacheDiskTest, DebugPrintByVerbosity)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  cache.setByIdShare(4, diskCacheTile(*he, 1));
  cache.setByLabelCopy("lab", *diskCacheTile(*he, 1));
  cache.setById(8, {{1.5, 0.0}}, 1);
  cache.waitAllWritesFinish();
  std::ostringstream addr;
  addr << static_cast<const void*>(&cache);
  const std::string counts = addr.str() + "->cacheById has 1 ctiles\n" + addr.str() + "->cacheByLabel has 1 ctiles\n" +
                             addr.str() + "->plaintextCacheById has 1 raw values\n";
  struct Row
  {
    Verbosity verbosity;
    std::string expectedStart;
    bool hasSet;
  };
  const std::vector<Row> rows = {
      {VERBOSITY_NONE, counts, false},
      {VERBOSITY_LOW, counts + "Ids I know:\n\t4\nLabels I know:\n\tlab\n", false},
      {VERBOSITY_DETAILED, counts + "Ids I know:\n\t4\nLabels I know:\n\tlab\nSET 8 CI=1", true},
  };
  for (const Row& row : rows) {
    std::ostringstream out;
    cache.debugPrint("title", row.verbosity, out);
    EXPECT_EQ(out.str().substr(0, row.expectedStart.size()), row.expectedStart) << row.verbosity;
    EXPECT_EQ(out.str().find("SET ") != std::string::npos, row.hasSet) << row.verbosity;
    if (!row.hasSet) {
      EXPECT_EQ(out.str(), row.expectedStart);
    }
  }

  CtxtCacheDisk::ThreadInfo info;
  info.identifier = "12";
  info.filename = "tile3";
  info.writeToCacheById = true;
  EXPECT_EQ(info.toString(), "Identifier= 12, filename= tile3, writeToCacheById= 1");
}

// ---------------------------------------------------------------- failed writes

// How a failed write is reported: once, by whichever of these comes first.
struct FailedWriteRow
{
  const char* name;
  std::function<void(CtxtCacheDisk&)> report;
};

class CtxtCacheDiskFailedWriteTest : public CtxtCacheDiskTest, public ::testing::WithParamInterface<FailedWriteRow>
{};

TEST_P(CtxtCacheDiskFailedWriteTest, DirectoryReplacedByAFileSurfacesTheErrorOnce)
{
  auto cache = std::make_unique<CtxtCacheDisk>(*he, tmp.file("cache"));
  // Replace the directory by a regular file (permissions would not stop root).
  std::filesystem::remove(tmp.file("cache"));
  std::ofstream(tmp.file("cache")) << "not a directory";
  cache->setByIdShare(1, diskCacheTile(*he, 1));

  const std::string msg = errorOf([&] { GetParam().report(*cache); });
  EXPECT_EQ(msg, "Failed to open file " + tmp.file("cache") + "/tile0");
  // Reported once; the slot is free, the id is not listed.
  EXPECT_NO_THROW(cache->waitAllWritesFinish());
  EXPECT_FALSE(cache->hasIdReady(1));
  EXPECT_EQ(cache->getMemoryUsed(), 0);
  std::ostringstream out;
  EXPECT_NO_THROW(cache->save(out));
  cache.reset(); // no hang, no exception
}

INSTANTIATE_TEST_SUITE_P(
    Reporters, CtxtCacheDiskFailedWriteTest,
    ::testing::Values(FailedWriteRow{"waitAllWritesFinish", [](CtxtCacheDisk& c) { c.waitAllWritesFinish(); }},
                      FailedWriteRow{"save",
                                     [](CtxtCacheDisk& c) {
                                       std::ostringstream out;
                                       try {
                                         c.save(out);
                                       } catch (...) {
                                         EXPECT_TRUE(out.str().empty()); // not even a header
                                         throw;
                                       }
                                     }},
                      FailedWriteRow{"getById",
                                     [](CtxtCacheDisk& c) {
                                       // The writer may still run: wait for it without consuming.
                                       while (c.hasIdReady(1) && !c.getFilesById().count(1))
                                         std::this_thread::yield();
                                       std::shared_ptr<Tile> t;
                                       c.getById(t, 1);
                                     }}),
    [](const ::testing::TestParamInfo<FailedWriteRow>& info) { return std::string(info.param.name); });

TEST_F(CtxtCacheDiskTest, DestructorWaitsForAFailingWriterWithoutThrowing)
{
  {
    CtxtCacheDisk cache(*he, tmp.file("gone"));
    cache.setAccessHookForTesting([](bool, const std::string&) { throw std::runtime_error("injected"); });
    cache.setByIdShare(1, diskCacheTile(*he, 1));
  }
  SUCCEED();
}

TEST_F(CtxtCacheDiskTest, FailedWriteCanBeRetried)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  cache.setAccessHookForTesting([](bool, const std::string&) { throw std::runtime_error("injected"); });
  cache.setByIdShare(1, diskCacheTile(*he, 1));
  EXPECT_EQ(errorOf([&] { cache.waitAllWritesFinish(); }), "injected");
  cache.setAccessHookForTesting(nullptr);
  cache.setByIdShare(1, diskCacheTile(*he, 1));
  cache.waitAllWritesFinish();
  expectReadBack(cache, 1, 1);
  EXPECT_FALSE(diskCacheFileExists(tmp.file("tile0"))); // the failed write left no file
}

// ---------------------------------------------------------------- clobbering

TEST_F(CtxtCacheDiskTest, ExistingTileFilesStayUntouched)
{
  std::ofstream(tmp.file("tile0")) << "another cache's tile";
  std::ofstream(tmp.file("tile1")) << "and another";
  CtxtCacheDisk cache(*he, tmp.dir());
  cache.setByIdShare(1, diskCacheTile(*he, 1));
  cache.setByIdShare(2, diskCacheTile(*he, 2));
  cache.waitAllWritesFinish();
  EXPECT_EQ(diskCacheFileBytes(tmp.file("tile0")), "another cache's tile");
  EXPECT_EQ(diskCacheFileBytes(tmp.file("tile1")), "and another");
  const std::map<uint64_t, std::string> files = cache.getFilesById();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& [id, name] : files)
    EXPECT_TRUE(name != "tile0" && name != "tile1") << name;
  expectReadBack(cache, 1, 1);
  expectReadBack(cache, 2, 2);

  // Two caches on one directory never share a file.
  CtxtCacheDisk second(*he, tmp.dir());
  second.setByIdShare(1, diskCacheTile(*he, 5));
  second.waitAllWritesFinish();
  expectReadBack(cache, 1, 1);
  expectReadBack(second, 1, 5);
}

// ---------------------------------------------------------------- files that are not the ones written

// One way of finding another file than the one a cache wrote (id 1, seed 5, in tile0).
struct ForeignTileFileRow
{
  const char* name;
  // Changes what is at dir/tile0 after the cache wrote it.
  std::function<void(const HeContext& he, const std::string& dir)> replace;
  // The refusal's message after the path.
  std::string reason;
  // True when the opening refuses ("Failed to open file <path>: ..."), else the file.
  bool openError = false;
};

class CtxtCacheDiskForeignFileTest : public CtxtCacheDiskTest, public ::testing::WithParamInterface<ForeignTileFileRow>
{};

TEST_P(CtxtCacheDiskForeignFileTest, ReadRefusesItAndFreesTheSlot)
{
  CtxtCacheDisk cache(*he, tmp.dir());
  cache.setByIdShare(1, diskCacheTile(*he, 5));
  cache.waitAllWritesFinish();
  GetParam().replace(*he, tmp.dir());
  const std::string path = tmp.file("tile0");
  const std::string prefix =
      GetParam().openError ? "Failed to open file " + path + ": " : "disk-cache tile file " + path + " refused: ";
  std::shared_ptr<Tile> got;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.getById(got, 1); }), prefix + GetParam().reason);
  EXPECT_EQ(got, nullptr);
  EXPECT_FALSE(cache.isReadingId(1));
}

// Writes seed's tile as id 1 of a fresh cache on dir (its first file, tile0, once dir is empty).
void writeAnotherCachesTile(const HeContext& he, const std::string& dir, int seed)
{
  CtxtCacheDisk other(he, dir);
  other.setByIdShare(1, diskCacheTile(he, seed));
  other.waitAllWritesFinish();
}

const ForeignTileFileRow foreignTileFileRows[] = {
    // The directory was emptied and reused by another cache, which wrote its own tile0.
    {"AnotherCachesFile",
     [](const HeContext& he, const std::string& dir) {
       std::filesystem::remove(dir + "/tile0");
       writeAnotherCachesTile(he, dir, -36);
     },
     "written by another owner"},
    {"DamagedFile",
     [](const HeContext&, const std::string& dir) {
       std::string bytes = diskCacheFileBytes(dir + "/tile0");
       bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
       std::ofstream(dir + "/tile0", std::ios::binary | std::ios::trunc) << bytes;
     },
     "the file is damaged (check value mismatch)"},
    // A FIFO would block the read for ever.
    {"Fifo",
     [](const HeContext&, const std::string& dir) {
       std::filesystem::remove(dir + "/tile0");
       ASSERT_EQ(::mkfifo((dir + "/tile0").c_str(), 0600), 0);
     },
     "the path is not a regular file", true},
    {"SymbolicLink",
     [](const HeContext&, const std::string& dir) {
       std::filesystem::rename(dir + "/tile0", dir + "/real");
       std::filesystem::create_symlink(dir + "/real", dir + "/tile0");
     },
     "the path is a symbolic link", true},
    {"Missing", [](const HeContext&, const std::string& dir) { std::filesystem::remove(dir + "/tile0"); },
     "No such file or directory", true},
};

INSTANTIATE_TEST_SUITE_P(Rows, CtxtCacheDiskForeignFileTest, ::testing::ValuesIn(foreignTileFileRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CtxtCacheDiskTest, LoadedMappingReadsOnlyTheFilesItsCacheWrote)
{
  // A cache saves its mapping of id 1 (1.25 in slot 0) ...
  std::string saved;
  {
    CtxtCacheDisk cache(*he, tmp.dir());
    cache.setByIdShare(1, diskCacheTile(*he, 5));
    std::ostringstream out;
    cache.save(out);
    saved = out.str();
  }
  // ... and its files stay: a cache restored over them reads them.
  {
    CtxtCacheDisk restored(*he, tmp.dir());
    std::istringstream in(saved);
    restored.load(in);
    expectReadBack(restored, 1, 5);
    // Its own new files keep its own owner beside the loaded ones.
    restored.setByIdShare(2, diskCacheTile(*he, 6));
    restored.waitAllWritesFinish();
    expectReadBack(restored, 2, 6);
    expectReadBack(restored, 1, 5);
    EXPECT_NE(restored.getFileIdentities().at("tile0").ownerId, restored.getFileIdentities().at("tile1").ownerId);
  }
  // The directory is emptied and reused: another cache's tile0 (-9 in slot 0) is not taken.
  for (const auto& e : std::filesystem::directory_iterator(tmp.dir()))
    std::filesystem::remove(e.path());
  writeAnotherCachesTile(*he, tmp.dir(), -36);
  CtxtCacheDisk restored(*he, tmp.dir());
  std::istringstream in(saved);
  restored.load(in);
  std::shared_ptr<Tile> got;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { restored.getById(got, 1); }),
            "disk-cache tile file " + tmp.file("tile0") + " refused: written by another owner");
}

// ---------------------------------------------------------------- untrusted names

TEST_F(CtxtCacheDiskTest, SavedFileNamesMustBeTileAndDigits)
{
  const std::vector<std::string> bad = {"../tile0", "tile",        "tileX",  "tile1/../x",
                                        "",         "/etc/passwd", "tile-1", "tile 1"};
  for (const std::string& name : bad) {
    CtxtCacheDisk cache(*he, tmp.dir());
    std::istringstream in(test::sealedForm(savedCacheWithNames(*he, {{1, "tile0"}, {2, name}})));
    EXPECT_NE(errorOf([&] { cache.load(in); }).find("Invalid tile file name"), std::string::npos) << name;
    EXPECT_FALSE(cache.hasIdReady(1)) << name; // nothing was stored
    std::ostringstream counts;
    cache.debugPrint("", VERBOSITY_NONE, counts);
    EXPECT_NE(counts.str().find("->plaintextCacheById has 0 raw values"), std::string::npos) << name;
  }
  CtxtCacheDisk cache(*he, tmp.dir());
  std::istringstream in(test::sealedForm(savedCacheWithNames(*he, {{1, "tile0"}, {2, "tile12"}})));
  cache.load(in);
  EXPECT_EQ(cache.getFilesById(), (std::map<uint64_t, std::string>{{1, "tile0"}, {2, "tile12"}}));
}

TEST_F(CtxtCacheDiskTest, TruncatedOrOversizedSavedFormIsRefused)
{
  CtxtCacheDisk source(*he, tmp.dir());
  source.setByIdShare(1, diskCacheTile(*he, 1));
  std::ostringstream out;
  source.save(out);
  const std::string bytes = out.str();
  for (std::size_t cut : {bytes.size() - 1, bytes.size() - 9, bytes.size() / 2}) {
    CtxtCacheDisk cache(*he);
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_ANY_THROW(cache.load(in)) << cut;
  }
  // An id count beyond the bound.
  std::string huge = savedCacheWithNames(*he, {});
  const std::size_t countPos = huge.size() - 24; // the id count: then a label count and the number
  for (int b = 0; b < 8; ++b)
    huge[countPos + b] = '\xff';
  CtxtCacheDisk cache(*he);
  std::istringstream in(test::sealedForm(huge));
  EXPECT_NE(errorOf([&] { cache.load(in); }).find("The loaded value ("), std::string::npos);
}

} // namespace orvane::circuit
