// Tests of the cache hub: registration, the cost table and its ties, transfers between a memory
// cache and a disk cache (or a second memory cache), eviction to disk, the readiness check and
// the hub pointers of removed caches and of a destroyed hub.

#include "DiskCacheTestUtils.h"
#include "circuit/cache/CacheHub.h"
#include "circuit/cache/CtxtCacheDisk.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/nodes/Node.h"
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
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

// HubTestGpuCache is a cache of the accelerator kind (no real class exists): it holds tiles in a
// plain map, so that the cost table's third kind and ties between caches of one kind can be
// exercised.
class HubTestGpuCache : public CtxtCache
{
public:
  using CtxtCache::CtxtCache;
  std::map<uint64_t, std::shared_ptr<Tile>> tiles;

  bool hasIdReady(const uint64_t& id) const override { return tiles.count(id) != 0; }
  bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) override
  {
    out = tiles.at(id);
    return false;
  }
  void setByIdShare(const uint64_t& id, const std::shared_ptr<Tile>& tile) override { tiles[id] = tile; }
  void translateLabelsToIds(const std::map<std::string, uint64_t>& /*labelToId*/) override {}
  std::vector<uint64_t> getCtxtIdsInMemory() const override { return {}; }
  CacheType getCacheType() override { return CACHE_GPU; }
  std::string getClassNameImpl() const override { return "HubTestGpuCache"; }
};

class CacheHubTest : public ::testing::Test
{
protected:
  std::shared_ptr<HeContext> he = diskCacheSeal();
  TempDirScope tmp;
};

const std::string hubMissingText = "Assertion failed: cacheHub != nullptr";

} // namespace

TEST_F(CacheHubTest, CostTableHasExactlyTheNineEntries)
{
  using C = CtxtCache;
  const std::map<std::pair<C::CacheType, C::CacheType>, int> expected = {
      {{C::CACHE_RAM, C::CACHE_RAM}, 1},    {{C::CACHE_RAM, C::CACHE_DISK}, 100}, {{C::CACHE_RAM, C::CACHE_GPU}, 10},
      {{C::CACHE_DISK, C::CACHE_RAM}, 100}, {{C::CACHE_DISK, C::CACHE_DISK}, 50}, {{C::CACHE_DISK, C::CACHE_GPU}, 110},
      {{C::CACHE_GPU, C::CACHE_RAM}, 10},   {{C::CACHE_GPU, C::CACHE_DISK}, 110}, {{C::CACHE_GPU, C::CACHE_GPU}, 20},
  };
  EXPECT_EQ(CacheHub::costsMap.size(), expected.size());
  for (const auto& [key, cost] : expected)
    EXPECT_EQ(CacheHub::costsMap.at(key), cost) << key.first << "->" << key.second;
  EXPECT_EQ(CacheHub::NO_HOLDER_COST, 2147483647);
}

TEST_F(CacheHubTest, CostsAndHoldersForIdsInNoneOneOrTwoCaches)
{
  CtxtCacheMem mem(*he);
  CtxtCacheDisk disk(*he, tmp.dir());
  CacheHub hub;
  hub.registerCache(&mem);
  hub.registerCache(&disk);
  auto tile = diskCacheTile(*he, 1);
  mem.setByIdShare(1, tile);  // memory only
  disk.setByIdShare(2, tile); // disk only
  mem.setByIdShare(3, tile);  // both
  disk.setByIdShare(3, tile);
  disk.waitAllWritesFinish();

  CtxtCache* const untouched = reinterpret_cast<CtxtCache*>(0x1);
  struct Row
  {
    uint64_t id;
    CtxtCache::CacheType target;
    int cost;
    CtxtCache* holder;
  };
  const std::vector<Row> rows = {
      {1, CtxtCache::CACHE_RAM, 1, &mem},    {1, CtxtCache::CACHE_DISK, 100, &mem},
      {1, CtxtCache::CACHE_GPU, 10, &mem},   {2, CtxtCache::CACHE_RAM, 100, &disk},
      {2, CtxtCache::CACHE_DISK, 50, &disk}, {2, CtxtCache::CACHE_GPU, 110, &disk},
      {3, CtxtCache::CACHE_RAM, 1, &mem},    {3, CtxtCache::CACHE_DISK, 50, &disk},
      {3, CtxtCache::CACHE_GPU, 10, &mem},   {4, CtxtCache::CACHE_RAM, 2147483647, untouched},
  };
  for (const Row& row : rows) {
    CtxtCache* holder = untouched;
    EXPECT_EQ(hub.getCost(row.id, row.target, &holder), row.cost) << row.id << " -> " << row.target;
    EXPECT_EQ(holder, row.holder) << row.id << " -> " << row.target;
  }
  EXPECT_EQ(hub.getCachesById(3), (std::set<CtxtCache*>{&mem, &disk}));
  EXPECT_TRUE(hub.getCachesById(4).empty());
}

TEST_F(CacheHubTest, EqualCostsGoToTheLowerAddress)
{
  HubTestGpuCache first(*he);
  HubTestGpuCache second(*he);
  CtxtCache* const lower = std::min<CtxtCache*>(&first, &second, std::less<CtxtCache*>());
  CacheHub hub;
  hub.registerCache(lower == &first ? &second : &first); // registration order plays no part
  hub.registerCache(lower);
  auto tile = diskCacheTile(*he, 1);
  first.tiles[5] = tile;
  second.tiles[5] = tile;
  CtxtCache* holder = nullptr;
  EXPECT_EQ(hub.getCost(5, CtxtCache::CACHE_RAM, &holder), 10);
  EXPECT_EQ(holder, lower);
  EXPECT_EQ(hub.getCost(5, CtxtCache::CACHE_GPU, &holder), 20);
}

TEST_F(CacheHubTest, FromDiskByMoveTheDiskKeepsItsFile)
{
  CtxtCacheMem mem(*he);
  CtxtCacheDisk disk(*he, tmp.dir());
  CacheHub hub;
  hub.registerCache(&disk); // disk first: either order works
  hub.registerCache(&mem);
  disk.setByIdShare(6, diskCacheTile(*he, 6));
  disk.waitAllWritesFinish();

  EXPECT_TRUE(hub.bringIdToCache(6, &mem));
  EXPECT_TRUE(mem.hasIdReady(6));
  EXPECT_TRUE(disk.hasIdReady(6));
  EXPECT_TRUE(diskCacheFileExists(tmp.file(disk.getFilesById().at(6))));
  std::shared_ptr<Tile> got;
  EXPECT_FALSE(mem.getById(got, 6)); // now present in memory
  expectDiskCacheTile(*he, got, 6);

  // A memory cache fetches a missing id through its hub by itself.
  disk.setByIdShare(7, diskCacheTile(*he, 7));
  disk.waitAllWritesFinish();
  EXPECT_TRUE(mem.getById(got, 7));
  expectDiskCacheTile(*he, got, 7);

  EXPECT_EQ(errorOf([&] { hub.bringIdToCache(99, &mem); }), "The given ID was not found in the cache hub. ID: 99");
}

TEST_F(CacheHubTest, FromMemoryByCopyTheHolderKeepsItsTile)
{
  CtxtCacheMem holder(*he);
  CtxtCacheMem target(*he);
  CacheHub hub;
  hub.registerCache(&holder);
  auto tile = diskCacheTile(*he, 3);
  holder.setByIdShare(3, tile);

  EXPECT_FALSE(hub.bringIdToCache(3, &target));
  std::shared_ptr<Tile> inHolder;
  std::shared_ptr<Tile> inTarget;
  EXPECT_FALSE(holder.getById(inHolder, 3));
  EXPECT_FALSE(target.getById(inTarget, 3));
  EXPECT_EQ(inHolder.get(), tile.get());
  EXPECT_NE(inTarget.get(), tile.get());
  expectDiskCacheTile(*he, inTarget, 3);
}

TEST_F(CacheHubTest, FetchWaitsWhileTheDiskCacheReadsTheSameId)
{
  CtxtCacheMem mem(*he);
  CtxtCacheDisk disk(*he, tmp.dir());
  CacheHub hub;
  hub.registerCache(&mem);
  hub.registerCache(&disk);
  disk.setByIdShare(8, diskCacheTile(*he, 8));
  disk.waitAllWritesFinish();

  AccessGate gate(false, true);
  disk.setAccessHookForTesting(gate.hook());
  std::shared_ptr<Tile> direct;
  std::thread reader([&] { disk.getById(direct, 8); });
  gate.waitForArrivals(1, false);
  ASSERT_TRUE(disk.isReadingId(8));

  std::atomic<bool> fetched{false};
  std::string fetchError;
  std::thread fetcher([&] {
    try {
      hub.bringIdToCache(8, &mem);
    } catch (const std::exception& e) {
      fetchError = e.what();
    }
    fetched = true;
  });
  // Give the fetcher time to find the read in flight; it must wait rather than read.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(fetched.load());
  EXPECT_EQ(gate.arrivals(false).size(), 1u);
  gate.open();
  reader.join();
  fetcher.join();
  EXPECT_EQ(fetchError, "");
  EXPECT_EQ(gate.arrivals(false).size(), 2u); // the hub read the file after the first read
  std::shared_ptr<Tile> got;
  EXPECT_FALSE(mem.getById(got, 8));
  expectDiskCacheTile(*he, got, 8);
  expectDiskCacheTile(*he, direct, 8);
}

TEST_F(CacheHubTest, RegistrationRules)
{
  CtxtCacheMem mem(*he);
  CtxtCacheMem mem2(*he);
  CtxtCacheDisk disk(*he, tmp.dir());
  CtxtCacheDisk disk2(*he, tmp.dir());
  CacheHub hub;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { hub.registerCache(nullptr); }), "Given cache is nullptr.");
  hub.registerCache(&mem);
  hub.registerCache(&disk);
  EXPECT_EQ(hub.getMemCache(), &mem);
  EXPECT_EQ(hub.getDiskCache(), &disk);
  EXPECT_EQ(mem.getCacheHub(), &hub);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { hub.registerCache(&mem2); }), "Cache of type CtxtCacheMem already set.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { hub.registerCache(&disk2); }),
            "Cache of type CtxtCacheDisk already set.");
  EXPECT_NE(errorOf<assert_error>([&] { mem2.getCacheHub(); }).find(hubMissingText), std::string::npos);
  EXPECT_EQ(hub.getMemCache(), &mem);

  // Removing a cache that was never registered changes nothing; a null one is refused.
  hub.removeCache(&mem2);
  EXPECT_EQ(hub.getMemCache(), &mem);
  EXPECT_EQ(mem.getCacheHub(), &hub);
  EXPECT_THROW(hub.removeCache(nullptr), std::invalid_argument);

  // Removing frees the kind for another cache, and the removed cache no longer reaches the hub.
  hub.removeCache(&mem);
  EXPECT_EQ(hub.getMemCache(), nullptr);
  hub.registerCache(&mem2);
  EXPECT_EQ(hub.getMemCache(), &mem2);
  std::shared_ptr<Tile> got;
  EXPECT_NE(errorOf<assert_error>([&] { mem.getById(got, 1); }).find(hubMissingText), std::string::npos);
}

TEST_F(CacheHubTest, FetchAfterTheHubIsGoneFailsTheHubAssertion)
{
  CtxtCacheMem mem(*he);
  CtxtCacheDisk disk(*he, tmp.dir());
  {
    CacheHub hub;
    hub.registerCache(&mem);
    hub.registerCache(&disk);
  }
  std::shared_ptr<Tile> got;
  EXPECT_NE(errorOf<assert_error>([&] { mem.getById(got, 1); }).find(hubMissingText), std::string::npos);
  EXPECT_NE(errorOf<assert_error>([&] { disk.getCacheHub(); }).find(hubMissingText), std::string::npos);
}

TEST_F(CacheHubTest, ACacheDestroyedBeforeTheHubLeavesIt)
{
  CacheHub hub;
  CtxtCacheMem kept(*he);
  hub.registerCache(&kept);
  {
    CtxtCacheMem mem(*he);
    CtxtCacheDisk disk(*he, tmp.dir());
    EXPECT_THROW(hub.registerCache(&mem), std::runtime_error);
    hub.removeCache(&kept);
    hub.registerCache(&mem);
    hub.registerCache(&disk);
    EXPECT_EQ(hub.getMemCache(), &mem);
    EXPECT_EQ(hub.getDiskCache(), &disk);
  }
  // Both left the hub when they were destroyed: the kinds are free, and no holder is left.
  EXPECT_EQ(hub.getMemCache(), nullptr);
  EXPECT_EQ(hub.getDiskCache(), nullptr);
  EXPECT_TRUE(hub.getCachesById(1).empty());
  hub.registerCache(&kept);
  EXPECT_EQ(hub.getMemCache(), &kept);
}

TEST_F(CacheHubTest, VerifyAllCachesReadyBeforeAndAfterEncrypt)
{
  CtxtCacheMem mem(*he);
  CtxtCacheDisk disk(*he, tmp.dir());
  CacheHub hub;
  hub.registerCache(&mem);
  hub.registerCache(&disk);
  EXPECT_NO_THROW(hub.verifyAllCachesReady());
  const std::string notReady = "All caches with unlabeled inputs should be encrypted "
                               "before circuit run.";
  const std::vector<double> vals = diskCacheValues(*he, 2);
  const std::vector<std::complex<double>> cvals(vals.begin(), vals.end());
  mem.setById(1, cvals, -1);
  disk.setById(2, cvals, -1);
  EXPECT_EQ(errorOf([&] { hub.verifyAllCachesReady(); }), notReady);
  mem.encrypt();
  EXPECT_EQ(errorOf([&] { hub.verifyAllCachesReady(); }), notReady);
  disk.encrypt();
  EXPECT_NO_THROW(hub.verifyAllCachesReady());
  disk.waitAllWritesFinish();
  std::shared_ptr<Tile> got;
  EXPECT_TRUE(disk.getById(got, 2));
  expectDiskCacheTile(*he, got, 2);
}

TEST_F(CacheHubTest, CacheNodeEvictsToDisk)
{
  CtxtCacheMem mem(*he);
  CtxtCacheDisk disk(*he, tmp.dir());
  CacheHub hub;
  hub.registerCache(&mem);
  auto tile = diskCacheTile(*he, 4);
  mem.setByIdShare(4, tile);

  // Without a disk cache: refused, the tile stays; an id not held: nothing happens.
  EXPECT_EQ(errorOf([&] { hub.cacheNode(4, &mem); }), "Disk cache is not set.");
  EXPECT_TRUE(mem.hasIdReady(4));
  EXPECT_NO_THROW(hub.cacheNode(77, &mem));

  hub.registerCache(&disk);
  hub.cacheNode(4, &mem);
  EXPECT_TRUE(disk.hasIdReady(4));
  // The memory copy goes once the disk cache has the tile in its file.
  disk.waitAllWritesFinish();
  EXPECT_TRUE(mem.getCtxtIdsInMemory().empty());
  EXPECT_EQ(mem.getMemoryUsed(), 0);
  EXPECT_TRUE(diskCacheFileExists(tmp.file("tile0")));
  // And back into memory from the file.
  std::shared_ptr<Tile> got;
  EXPECT_TRUE(mem.getById(got, 4));
  expectDiskCacheTile(*he, got, 4);

  EXPECT_EQ(errorOf([&] { hub.cacheNode(4, &disk); }),
            "Taking a tile out by id is not implemented by this cache: a memory cache provides it");
  EXPECT_EQ(errorOf([&] { hub.cacheNode(std::shared_ptr<Node>(), &mem); }), "handle this...");
  EXPECT_NO_THROW(hub.retireInputs(std::shared_ptr<Node>()));
}

TEST_F(CacheHubTest, CacheNodeKeepsTheTileWhenTheDiskCannotTakeIt)
{
  CtxtCacheMem mem(*he);
  CtxtCacheDisk disk(*he, tmp.dir());
  CacheHub hub;
  hub.registerCache(&mem);
  hub.registerCache(&disk);
  AccessGate gate(true, false);
  disk.setAccessHookForTesting(gate.hook());
  auto filler = diskCacheTile(*he, 0);
  for (uint64_t id = 100; id < 100 + CtxtCacheDisk::MAX_DISK_ACCESSES; ++id)
    disk.setByIdShare(id, filler);
  auto tile = diskCacheTile(*he, 4);
  mem.setByIdShare(4, tile);
  const int64_t account = mem.getMemoryUsed();

  EXPECT_EQ(errorOf([&] { hub.cacheNode(4, &mem); }), "Cannot start another disk access.");
  std::shared_ptr<Tile> got;
  EXPECT_FALSE(mem.getById(got, 4));
  EXPECT_EQ(got.get(), tile.get());
  EXPECT_EQ(mem.getMemoryUsed(), account);
  gate.open();
  disk.waitAllWritesFinish();
}

TEST_F(CacheHubTest, EvictedTileStaysInMemoryUntilTheDiskConfirms)
{
  // Per row: how the write of the evicted tile ends, and what the memory cache holds afterwards.
  struct Row
  {
    const char* name;
    bool writeFails;
  };
  for (const Row row : {Row{"written", false}, Row{"write fails", true}}) {
    SCOPED_TRACE(row.name);
    TempDirScope dir;
    CtxtCacheMem mem(*he);
    CtxtCacheDisk disk(*he, dir.dir());
    CacheHub hub;
    hub.registerCache(&mem);
    hub.registerCache(&disk);
    std::atomic<bool> release{false};
    disk.setAccessHookForTesting([&](bool isWrite, const std::string& /*identifier*/) {
      while (isWrite && !release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (isWrite && row.writeFails)
        throw std::runtime_error("disk full");
    });
    auto tile = diskCacheTile(*he, 4);
    mem.setByIdShare(4, tile);
    const int64_t account = mem.getMemoryUsed();

    hub.cacheNode(4, &mem);
    // While the write is in flight the tile is still served from memory, and counted.
    std::shared_ptr<Tile> got;
    EXPECT_FALSE(mem.getById(got, 4));
    EXPECT_EQ(got.get(), tile.get());
    EXPECT_EQ(mem.getMemoryUsed(), account);
    release = true;
    if (row.writeFails) {
      // The failure reaches the caller of the next fetch once; the tile was not lost.
      EXPECT_NO_THROW(disk.waitAllWritesFinish());
      EXPECT_EQ(errorOf([&] { mem.getById(got, 4); }), "disk full");
      got.reset();
      EXPECT_FALSE(mem.getById(got, 4));
      EXPECT_EQ(got.get(), tile.get());
      EXPECT_EQ(mem.getMemoryUsed(), account);
      EXPECT_FALSE(disk.hasIdReady(4));
    } else {
      disk.waitAllWritesFinish();
      EXPECT_TRUE(mem.getCtxtIdsInMemory().empty());
      got.reset();
      EXPECT_TRUE(mem.getById(got, 4)); // back from the file
      expectDiskCacheTile(*he, got, 4);
    }
  }
}

TEST_F(CacheHubTest, CacheInTwoHubsLeavesBothWhenDestroyed)
{
  CacheHub first;
  CacheHub second;
  {
    CtxtCacheMem mem(*he);
    first.registerCache(&mem);
    second.registerCache(&mem);
    EXPECT_EQ(first.getMemCache(), &mem);
    EXPECT_EQ(second.getMemCache(), &mem);
  }
  // Neither hub keeps a pointer to the destroyed cache.
  EXPECT_EQ(first.getMemCache(), nullptr);
  EXPECT_EQ(second.getMemCache(), nullptr);
  EXPECT_TRUE(first.getCachesById(1).empty());
  EXPECT_NO_THROW(first.verifyAllCachesReady());
  CtxtCacheMem again(*he);
  EXPECT_NO_THROW(first.registerCache(&again));
  EXPECT_NO_THROW(second.registerCache(&again));
}

} // namespace orvane::circuit
