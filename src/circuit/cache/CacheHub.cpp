#include "circuit/cache/CacheHub.h"

#include "hebase/Tile.h"
#include "hebase/utils/AssertError.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane::circuit {

const std::map<std::pair<CtxtCache::CacheType, CtxtCache::CacheType>, int32_t> CacheHub::costsMap = {
    {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_RAM}, 1},    {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_DISK}, 100},
    {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_GPU}, 10},   {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_RAM}, 100},
    {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_DISK}, 50}, {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_GPU}, 110},
    {{CtxtCache::CACHE_GPU, CtxtCache::CACHE_RAM}, 10},   {{CtxtCache::CACHE_GPU, CtxtCache::CACHE_DISK}, 110},
    {{CtxtCache::CACHE_GPU, CtxtCache::CACHE_GPU}, 20},
};

void CacheHub::registerCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw std::invalid_argument("CacheHub::registerCache - given cache is nullptr.");
  const CtxtCache::CacheType type = cache->getCacheType();
  if (type == CtxtCache::CACHE_RAM) {
    if (memCache != nullptr)
      throw std::runtime_error("CacheHub::registerCache - cache of type CtxtCacheMem already set.");
    memCache = cache;
  } else if (type == CtxtCache::CACHE_DISK) {
    if (diskCache != nullptr)
      throw std::runtime_error("CacheHub::registerCache - cache of type CtxtCacheDisk already set.");
    diskCache = cache;
  }
  caches.insert(cache);
  cache->setCacheHub(this);
}

void CacheHub::removeCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw std::invalid_argument("CacheHub::removeCache - given cache is nullptr.");
  if (caches.erase(cache) == 0)
    return;
  if (memCache == cache)
    memCache = nullptr;
  if (diskCache == cache)
    diskCache = nullptr;
}

std::set<CtxtCache*> CacheHub::getCachesById(const uint64_t& id) const
{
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
  const CtxtCache::CacheType targetType = target->getCacheType();
  CtxtCache* sourceCache = nullptr;
  std::shared_ptr<Tile> tile;
  bool res = false;
  while (!tile) {
    if (getCost(id, targetType, &sourceCache) == NO_HOLDER_COST)
      break;
    always_assert(sourceCache != nullptr);
    res = sourceCache->getById(tile, id);
  }
  if (!tile)
    throw std::runtime_error("CacheHub::bringIdToCache - the given ID was not found in the cache hub. ID: " +
                             std::to_string(id));
  if (sourceCache->getCacheType() == CtxtCache::CACHE_DISK)
    target->setByIdMove(id, std::move(*tile));
  else
    target->setByIdCopy(id, *tile);
  return res;
}

} // namespace orvane::circuit
