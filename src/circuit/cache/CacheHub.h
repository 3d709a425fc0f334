#pragma once

#include "circuit/cache/CtxtCache.h"

#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace orvane::circuit {

/// CacheHub links ciphertext caches: a memory cache asked for an id that it lacks obtains the
/// tile through the hub, from the registered cache that delivers it at the lowest cost. The hub
/// owns nothing; whoever sets caches up keeps it alive while they use it.
///
/// registerCache and removeCache must not run concurrently with any other hub operation; the
/// other operations only read the hub and may run on many threads at once.
class CacheHub
{
public:
  /// Cost of a transfer, by (type of the holder, type of the cache that needs the tile).
  static const std::map<std::pair<CtxtCache::CacheType, CtxtCache::CacheType>, int32_t> costsMap;
  /// Cost when no cache holds the id.
  static constexpr int32_t NO_HOLDER_COST = 2147483647;

  CacheHub() = default;
  CacheHub(const CacheHub&) = delete;
  CacheHub& operator=(const CacheHub&) = delete;

  /// Registers a cache (at most one memory cache and one disk cache) and sets its hub to this.
  /// @throws std::invalid_argument "CacheHub::registerCache - given cache is nullptr.";
  ///         std::runtime_error "CacheHub::registerCache - cache of type CtxtCacheMem already
  ///         set." (or CtxtCacheDisk). Nothing changes then.
  void registerCache(CtxtCache* cache);
  /// Forgets a registered cache; a cache that is not registered is ignored.
  /// @throws std::invalid_argument "CacheHub::removeCache - given cache is nullptr.".
  void removeCache(CtxtCache* cache);
  /// Returns the registered caches that hold the id ready, by address.
  std::set<CtxtCache*> getCachesById(const uint64_t& id) const;
  /// Returns the lowest cost of delivering the id to a cache of the target type (NO_HOLDER_COST
  /// when no cache holds it) and, when holder is given, writes the cheapest holder to it (the
  /// first by address among equal costs; untouched when none).
  int getCost(const uint64_t& id, CtxtCache::CacheType target, CtxtCache** holder = nullptr) const;
  /// Obtains the id's tile from the cheapest holder and stores it into target (moved from a disk
  /// cache, copied from any other); the holder keeps the id. Returns the holder's getById result.
  /// @throws std::runtime_error "CacheHub::bringIdToCache - the given ID was not found in the
  ///         cache hub. ID: <id>"; the holder's and the target's errors.
  bool bringIdToCache(const uint64_t& id, CtxtCache* target) const;

private:
  std::set<CtxtCache*> caches;
  CtxtCache* diskCache = nullptr;
  CtxtCache* memCache = nullptr;
};

} // namespace orvane::circuit
