/*
 * Moves tiles between registered caches, in two directions. A fetch asks each cache whether it has
 * the id, prices the holders by cache type, reads from the cheapest and stores into the target; an
 * eviction hands a tile to the disk cache and restores the old state if that is refused.
 * Registration is kept on both sides, in the hub's set and slots and in the cache's own hub set
 * and hub pointer, so these must change together. The hub takes no lock of its own, so the caches
 * have to be registered before threads start fetching.
 */
#include "circuit/cache/CacheHub.h"

#include "circuit/cache/CtxtCacheDisk.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "hebase/Tile.h"
#include "hebase/utils/AssertError.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::circuit {

// The nine entries cover every pairing of RAM, disk and GPU. getCost reads them with at(), so a
// new cache type needs entries both as holder and as target, or the lookup throws
// std::out_of_range.
const std::map<std::pair<CtxtCache::CacheType, CtxtCache::CacheType>, int> CacheHub::costsMap = {
    {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_RAM}, 1},    {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_DISK}, 100},
    {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_GPU}, 10},   {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_RAM}, 100},
    {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_DISK}, 50}, {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_GPU}, 110},
    {{CtxtCache::CACHE_GPU, CtxtCache::CACHE_RAM}, 10},   {{CtxtCache::CACHE_GPU, CtxtCache::CACHE_DISK}, 110},
    {{CtxtCache::CACHE_GPU, CtxtCache::CACHE_GPU}, 20},
};

CacheHub::~CacheHub()
{
  // removeCache is not used here because it would erase from the set this loop walks. A cache that
  // was later registered in another hub keeps its pointer to that one.
  for (CtxtCache* cache : caches) {
    cache->hubs.erase(this);
    if (cache->cacheHub == this)
      cache->setCacheHub(nullptr);
  }
}

void CacheHub::registerCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw std::invalid_argument("Given cache is nullptr.");
  // The slot checks come before any change, so a refused cache leaves both sides as they were.
  // Registering the same memory or disk cache twice is refused too. A GPU cache has no slot, so
  // several may be registered.
  const CtxtCache::CacheType type = cache->getCacheType();
  if (type == CtxtCache::CACHE_RAM) {
    if (memCache != nullptr)
      throw std::runtime_error("Cache of type CtxtCacheMem already set.");
    memCache = cache;
  } else if (type == CtxtCache::CACHE_DISK) {
    if (diskCache != nullptr)
      throw std::runtime_error("Cache of type CtxtCacheDisk already set.");
    diskCache = cache;
  }
  caches.insert(cache);
  cache->hubs.insert(this);
  cache->setCacheHub(this);
}

void CacheHub::removeCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw std::invalid_argument("Given cache is nullptr.");
  if (caches.erase(cache) == 0)
    return;
  cache->hubs.erase(this);
  // The slots are matched by address, which needs no call into the cache: ~CtxtCache also comes
  // here, when the derived part of the object is already destroyed.
  if (memCache == cache)
    memCache = nullptr;
  if (diskCache == cache)
    diskCache = nullptr;
  if (cache->cacheHub == this)
    cache->setCacheHub(nullptr);
}

std::set<CtxtCache*> CacheHub::getCachesById(const uint64_t& id) const
{
  // The answer is a snapshot: another thread may evict or store the id right after a cache was
  // asked.
  std::set<CtxtCache*> res;
  for (CtxtCache* cache : caches)
    if (cache->hasIdReady(id))
      res.insert(cache);
  return res;
}

int CacheHub::getCost(const uint64_t& id, CtxtCache::CacheType target, CtxtCache** holder) const
{
  int best = NO_HOLDER_COST;
  for (CtxtCache* cache : getCachesById(id)) {
    const int cost = costsMap.at({cache->getCacheType(), target});
    // For a RAM target with the id on disk (100) and on a GPU (10), the GPU holder wins whichever
    // comes first. Since RAM and disk have one slot each and no column of the table repeats a
    // cost, ties arise only between GPU caches.
    if (cost < best) {
      best = cost;
      if (holder != nullptr)
        *holder = cache;
    }
  }
  return best;
}

bool CacheHub::bringIdToCache(const uint64_t& id, CtxtCache* target) const
{
  if (target == nullptr)
    throw std::invalid_argument("Given cache is nullptr.");
  const CtxtCache::CacheType targetType = target->getCacheType();
  CtxtCache* sourceCache = nullptr;
  // The cache that delivered the tile (the next cost lookup may name another holder).
  CtxtCache* supplier = nullptr;
  std::shared_ptr<Tile> tile;
  bool res = false;
  // Each pass prices the holders afresh, so a read that yields no tile leads to another lookup,
  // and the loop ends with a tile or with no holder left.
  while (true) {
    const int cost = getCost(id, targetType, &sourceCache);
    if (tile || cost == NO_HOLDER_COST)
      break;
    always_assert(sourceCache != nullptr);
    if (sourceCache->getCacheType() == CtxtCache::CACHE_DISK) {
      const auto& disk = dynamic_cast<const CtxtCacheDisk&>(*sourceCache);
      if (disk.isReadingId(id)) {
        // Another caller reads the file: wait for it rather than read it a second time.
        while (disk.isReadingId(id))
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The holders may have changed during the wait, so the choice is made again. For a GPU
        // target, a tile that has meanwhile reached the memory cache costs 10 instead of 110 from
        // disk.
        continue;
      }
    }
    res = sourceCache->getById(tile, id);
    supplier = sourceCache;
  }
  if (!tile)
    throw std::runtime_error("The given ID was not found in the cache hub. ID: " + std::to_string(id));
  if (supplier->getCacheType() == CtxtCache::CACHE_DISK)
    target->setByIdMove(id, std::move(*tile));
  else
    target->setByIdCopy(id, *tile);
  return res;
}

void CacheHub::cacheNode(uint64_t id, CtxtCache* cache) const
{
  if (cache == nullptr)
    throw std::invalid_argument("Given cache is nullptr.");
  // This test precedes the disk check, so a hub without a disk cache is an error only when there
  // is a tile to evict.
  if (!cache->hasIdReady(id))
    return;
  if (diskCache == nullptr)
    throw std::runtime_error("Disk cache is not set.");
  auto* mem = dynamic_cast<CtxtCacheMem*>(cache);
  auto* disk = dynamic_cast<CtxtCacheDisk*>(diskCache);
  if (mem != nullptr && disk != nullptr) {
    // The memory cache keeps the tile until the disk cache confirms the write, so a failed
    // write loses nothing.
    std::shared_ptr<Tile> tile = mem->startEviction(id);
    if (!tile)
      return;
    const Tile* written = tile.get();
    try {
      // The callback may run after this function has returned and holds mem as a raw pointer, so
      // the memory cache must outlive the pending write. The address in written tells
      // finishEviction which tile the write was for.
      disk->setByIdShare(id, tile,
                         [mem, id, written](std::exception_ptr error) { mem->finishEviction(id, written, error); });
    } catch (...) {
      // Undoes startEviction; a tile still marked as being written would make later evictions of
      // this id return early.
      mem->cancelEviction(id);
      throw;
    }
    return;
  }
  // Without the memory and disk pair there is no confirmation step, so the tile leaves the cache
  // first and is put back only if the disk cache throws at once.
  std::shared_ptr<Tile> tile = cache->getAndDeleteById(id);
  if (!tile)
    return;
  try {
    diskCache->setByIdShare(id, tile);
  } catch (...) {
    // The disk cache refused it (every slot busy, for instance): the tile must not be lost.
    cache->setByIdShare(id, tile);
    throw;
  }
}

void CacheHub::cacheNode(const std::shared_ptr<Node>& /*node*/, CtxtCache* /*cache*/) const
{
  throw std::runtime_error("handle this...");
}

void CacheHub::retireInputs(const std::shared_ptr<Node>& /*node*/) const {}

void CacheHub::verifyAllCachesReady() const
{
  // Raw values get into this map through CtxtCache::setById or by loading a saved cache.
  for (const CtxtCache* cache : caches)
    if (!cache->plaintextCacheById.empty())
      throw std::runtime_error("All caches with unlabeled inputs should be "
                               "encrypted before circuit run.");
}

} // namespace orvane::circuit
