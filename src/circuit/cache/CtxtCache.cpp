/*
 * Provides what the kinds of ciphertext cache share: raw values by id that await encryption, a
 * running count of memory used, and membership in hubs. Most tile operations throw here until a
 * kind of cache supplies them, and helpers are layered on top: the typed getters go through
 * getById, the label copies and moves through setByLabelShare. cacheMutex guards the raw values
 * and the memory count; methods whose names end in Unsafe leave the locking to their caller.
 */
#include "circuit/cache/CtxtCache.h"

#include "circuit/cache/CacheHub.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/CTileTensor.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane::circuit {

namespace {

// The refusal of an operation this kind of cache does not provide; the memory cache provides all.
std::string notImplemented(const std::string& operation)
{
  // Gives, for example, "Removing a tile by id is not implemented by this cache: a memory cache
  // provides it".
  return operation + " is not implemented by this cache: a memory cache provides it";
}

} // namespace

std::string CtxtCache::CacheInfo::toString() const
{
  // Only the GPU text carries the device number: device 2 gives "GPU2-Memory". The throw below the
  // switch is reached for a value outside the three listed types.
  switch (type) {
  case CACHE_RAM: return "RAM";
  case CACHE_DISK: return "Disk";
  case CACHE_GPU: return "GPU" + std::to_string(deviceId) + "-Memory";
  }
  throw std::runtime_error("Invalid cache type.");
}

CtxtCache::CtxtCache(const HeContext& he) : he(he) {}

CtxtCache::~CtxtCache()
{
  // A cache leaves its hubs, so that no hub reaches a destroyed cache.
  while (!hubs.empty()) {
    CacheHub* hub = *hubs.begin();
    // The hub is taken out before the call because removeCache erases from this same set.
    // Restarting from begin() each time keeps no iterator across that change.
    hubs.erase(hubs.begin());
    hub->removeCache(this);
  }
}

int CtxtCache::getContextId() const { return he.getContextId(); }

void CtxtCache::saveImpl(std::ostream& stream) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  saveRawValuesUnsafe(stream);
}

void CtxtCache::loadImpl(std::istream& stream)
{
  // The whole stream is read before the lock is taken, so slow input does not block other threads
  // and a failed read leaves the cache unchanged.
  std::map<uint64_t, LeveledRawValues> loaded = readRawValues(stream);
  std::lock_guard<std::mutex> lock(cacheMutex);
  commitRawValuesUnsafe(std::move(loaded));
}

void CtxtCache::saveRawValuesUnsafe(std::ostream& stream) const
{
  // The layout is the count, then each id followed by its values, in ascending id order. Ids 3 and
  // 9 give 2, 3, values, 9, values; readRawValues must follow the same order.
  BinIoUtils::writeUint64(stream, plaintextCacheById.size());
  for (const auto& [id, vals] : plaintextCacheById) {
    BinIoUtils::writeUint64(stream, id);
    vals.save(stream);
  }
}

std::map<uint64_t, LeveledRawValues> CtxtCache::readRawValues(std::istream& stream)
{
  // Records are read one at a time: a huge count ends at the end of the stream without
  // allocating ahead.
  std::map<uint64_t, LeveledRawValues> loaded;
  const uint64_t count = BinIoUtils::readUint64(stream);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t id = BinIoUtils::readUint64(stream);
    // An id that occurs twice in the stream loads into the same entry, so the result can hold
    // fewer entries than the count.
    loaded[id].load(stream);
  }
  return loaded;
}

void CtxtCache::commitRawValuesUnsafe(std::map<uint64_t, LeveledRawValues>&& loaded)
{
  // Loading merges instead of replacing: with ids 1 and 2 present and 2 and 3 loaded, the cache
  // ends with 1, 2 and 3, where 2 has the loaded values.
  for (auto& [id, vals] : loaded)
    plaintextCacheById[id] = std::move(vals);
}

std::shared_ptr<Tile> CtxtCache::getAndDeleteById(const uint64_t& /*id*/)
{
  throw std::runtime_error(notImplemented("Taking a tile out by id"));
}

void CtxtCache::encrypt() { throw std::runtime_error(notImplemented("Encrypting the cached plaintexts")); }

bool CtxtCache::getById(std::shared_ptr<Tile>& /*out*/, const uint64_t& /*id*/)
{
  // Calls through a non-const cache, such as getCtxtById and the hub's fetch, land on this
  // overload and not on the const one below.
  throw std::runtime_error(notImplemented("Reading a tile by id"));
}

bool CtxtCache::getById(std::shared_ptr<Tile>& /*out*/, const uint64_t& /*id*/) const
{
  throw std::runtime_error(notImplemented("Reading a tile by id"));
}

void CtxtCache::merge(CtxtCache& /*other*/)
{
  throw std::runtime_error(notImplemented("Merging another cache into this one"));
}

void CtxtCache::setByIdCopy(const uint64_t& /*id*/, const Tile& /*tile*/)
{
  throw std::runtime_error(notImplemented("Storing a copy of a tile by id"));
}

void CtxtCache::setByIdMove(const uint64_t& /*id*/, Tile&& /*tile*/)
{
  throw std::runtime_error(notImplemented("Moving a tile in by id"));
}

void CtxtCache::setPtxtById(const uint64_t& /*id*/, PTile&& /*tile*/)
{
  throw std::runtime_error(notImplemented("Storing a plaintext by id"));
}

void CtxtCache::removeById(const uint64_t& /*id*/)
{
  throw std::runtime_error(notImplemented("Removing a tile by id"));
}

bool CtxtCache::hasByLabel(const std::string& /*label*/) const
{
  throw std::runtime_error(notImplemented("Looking a label up"));
}

bool CtxtCache::isReadyByLabel(const std::string& /*label*/)
{
  throw std::runtime_error(notImplemented("Asking whether a label is ready"));
}

void CtxtCache::setByLabelCopy(const std::string& label, const CTile& tile)
{
  // The copy is made first and then shared, so a kind of cache that supplies setByLabelShare gets
  // the copying and moving forms with it.
  setByLabelShare(label, std::make_shared<CTile>(tile));
}

void CtxtCache::setByLabelCopy(const std::string& label, const CTileTensor& tensor)
{
  TensorIterator it = tensor.getExternalIterator();
  int k = 1;
  do {
    // Tiles are numbered from 1 in the iterator's order, not by flat index: label "x" gives
    // "x-tensor-1", "x-tensor-2" and so on. Whoever looks them up has to count the same way. If a
    // store throws, the tiles stored before it stay.
    setByLabelCopy(label + "-tensor-" + std::to_string(k), tensor.getTileByFlatIndex(it.getPos()));
    ++k;
  } while (it.next());
}

void CtxtCache::setByLabelMove(const std::string& label, CTile&& tile)
{
  setByLabelShare(label, std::make_shared<CTile>(std::move(tile)));
}

void CtxtCache::setByLabelShare(const std::string& /*label*/, const std::shared_ptr<CTile>& /*tile*/)
{
  throw std::runtime_error(notImplemented("Sharing a tile by label"));
}

int64_t CtxtCache::getMemoryUsed() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return memoryUsed;
}

CacheHub* CtxtCache::getCacheHub() const
{
  always_assert(cacheHub != nullptr);
  return cacheHub;
}

bool CtxtCache::getCtxtById(std::shared_ptr<CTile>& out, const uint64_t& id)
{
  std::shared_ptr<Tile> tile;
  const bool res = getById(tile, id);
  std::shared_ptr<CTile> ctile = std::dynamic_pointer_cast<CTile>(tile);
  // The cast gives null both for a tile of another type and for no tile at all, so both end in
  // this error. out is assigned only afterwards and keeps its old value on failure.
  if (!ctile)
    throw std::runtime_error("Expecting CTile but found something else");
  out = std::move(ctile);
  return res;
}

bool CtxtCache::getPtxtById(std::shared_ptr<PTile>& out, const uint64_t& id)
{
  std::shared_ptr<Tile> tile;
  const bool res = getById(tile, id);
  std::shared_ptr<PTile> ptile = std::dynamic_pointer_cast<PTile>(tile);
  if (!ptile)
    throw std::runtime_error("Expecting PTile but found something else");
  out = std::move(ptile);
  return res;
}

void CtxtCache::setById(const uint64_t& id, const std::vector<std::complex<double>>& vals, int chainIndex)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // The first values for an id win and a repeat is dropped silently, the opposite of
  // commitRawValuesUnsafe, which overwrites.
  if (plaintextCacheById.count(id) != 0)
    return;
  plaintextCacheById.emplace(id, LeveledRawValues(vals, chainIndex));
}

int64_t CtxtCache::updateMemoryUsedUnsafe(const std::shared_ptr<Tile>& tile, bool add)
{
  const int64_t tileMem = tile->getEstimatedMemoryUsageBytes();
  // A size of zero is accepted only under a mockup context. The check comes before the count
  // changes, so a failure leaves memoryUsed as it was.
  always_assert(tileMem > 0 || he.getTraits().getIsMockup());
  // The size is measured anew on each call, so a tile must have the same size when subtracted as
  // when added: added at 4096 bytes and removed at 2048, it would leave 2048 counted for good.
  memoryUsed += add ? tileMem : -tileMem;
  return tileMem;
}

} // namespace orvane::circuit
