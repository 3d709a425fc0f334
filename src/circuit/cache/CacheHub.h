#pragma once

#include "circuit/cache/CtxtCache.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace orvane::circuit {

class Node;

/// CacheHub links ciphertext caches: a cache that lacks a tile obtains it from the registered
/// cache that delivers it most cheaply (by costsMap), and cacheNode evicts a tile from a cache
/// into the registered disk cache. It holds at most one memory cache and one disk cache, owns
/// none of them, and must outlive their use of it.
///
/// registerCache and removeCache must not run concurrently with other hub operations; the others
/// only read the hub and may run on many threads at once. A removed cache, and every cache of a
/// destroyed hub, has its hub pointer cleared, so that a later fetch through it fails the
/// "cacheHub != nullptr" assertion instead of reaching a hub that is gone. A cache may be
/// registered in several hubs (it fetches through the last); a destroyed cache leaves every hub
/// it is registered in.
class CacheHub
{
public:
  /// Cost of an id that no registered cache holds.
  static constexpr int NO_HOLDER_COST = 2147483647;

  /// Cost of delivering a tile, by (type of the holder, type of the cache that needs it).
  static const std::map<std::pair<CtxtCache::CacheType, CtxtCache::CacheType>, int> costsMap;

  CacheHub() = default;
  /// Clears the hub pointer of every registered cache that still points to this hub, and leaves
  /// the caches.
  ~CacheHub();
  CacheHub(const CacheHub&) = delete;
  CacheHub& operator=(const CacheHub&) = delete;

  /// Registers the cache (a memory cache or a disk cache at most once each) and sets its hub.
  /// @throws std::invalid_argument "Given cache is nullptr.";
  ///         std::runtime_error "Cache of type CtxtCacheMem already
  ///         set." (or CtxtCacheDisk) for a second cache of that type; nothing changes then.
  void registerCache(CtxtCache* cache);

  /// Unregisters the cache and clears its hub pointer when it points to this hub; a cache that
  /// is not registered is ignored.
  /// @throws std::invalid_argument "Given cache is nullptr.".
  void removeCache(CtxtCache* cache);

  /// Returns the registered caches (by address) that have the id ready.
  std::set<CtxtCache*> getCachesById(const uint64_t& id) const;

  /// Returns the lowest cost of delivering the id into a cache of the target type, and writes
  /// the holder that achieves it (the first by address among equal costs) to holder when given.
  /// With no holder the result is NO_HOLDER_COST and holder is not written.
  int getCost(const uint64_t& id, CtxtCache::CacheType target, CtxtCache** holder = nullptr) const;

  /// Fetches the id from the cheapest holder and stores it into target: by move from a disk
  /// cache (which keeps its file), by copy otherwise. While the disk cache reads the same id it
  /// waits, polling every 100 ms. Returns the holder's getById result (true from a disk cache).
  /// @throws std::runtime_error "The given ID was not found in the
  ///         cache hub. ID: <id>" when no cache holds it; std::invalid_argument for a null target;
  ///         the holder's and the target's errors.
  bool bringIdToCache(const uint64_t& id, CtxtCache* target) const;

  /// Moves the id's tile out of the cache into the disk cache, which writes it in the background.
  /// A memory cache keeps the tile until the disk cache confirms the write (a failed write leaves
  /// it there, and its next getById of the id reports the error); another kind of cache gives
  /// the tile up at once. Nothing happens when the cache does not hold the id or its tile is
  /// being written already. When the disk cache refuses the tile, the cache keeps it.
  /// @throws std::runtime_error "Disk cache is not set." (the cache keeps
  ///         the tile); std::invalid_argument for a null cache; the caches' errors.
  void cacheNode(uint64_t id, CtxtCache* cache) const;

  /// @throws std::runtime_error "handle this..." always.
  void cacheNode(const std::shared_ptr<Node>& node, CtxtCache* cache) const;

  /// Does nothing.
  void retireInputs(const std::shared_ptr<Node>& node) const;

  /// Checks that no registered cache holds raw values awaiting encryption. Reads without the
  /// caches' locks: meant for the moment before a run.
  /// @throws std::runtime_error "All caches with unlabeled inputs
  ///         should be encrypted before circuit run." at the first cache that holds raw values.
  void verifyAllCachesReady() const;

  /// Returns the registered memory cache, or null.
  CtxtCache* getMemCache() const { return memCache; }
  /// Returns the registered disk cache, or null.
  CtxtCache* getDiskCache() const { return diskCache; }

private:
  std::set<CtxtCache*> caches;
  CtxtCache* diskCache = nullptr;
  CtxtCache* memCache = nullptr;
};

} // namespace orvane::circuit
