/*
 * Keeps tiles in maps by id and by label behind one mutex, together with an account of what each
 * stored tile added to the memory total. The set operations store and count; getById hands out
 * shared pointers and, for an absent id, has the hub bring the tile in and then looks again. An
 * eviction begins with startEviction and must end with finishEviction or cancelEviction, and the
 * tile can still be read in between. Methods whose names end in Unsafe expect cacheMutex to be
 * held already. That mutex is not recursive, so a method holding it must not call one that locks.
 */
#include "circuit/cache/CtxtCacheMem.h"

#include "circuit/cache/CacheHub.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "hebase/utils/SaveableHeader.h"

#include <chrono>
#include <complex>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace orvane::circuit {

namespace {

// Registers the loader of a saved memory cache (with context) while the library loads.
const bool ctxtCacheMemLoaderRegistered = Saveable::internalRegisterSaveable(
    "CtxtCacheMem", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      // The header was consumed to choose this loader, so only the body is left to read into the
      // new, empty cache.
      auto res = std::make_shared<CtxtCacheMem>(he);
      res->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(res);
    });

// Returns the slot values of raw values of any kind as complex numbers.
std::vector<std::complex<double>> cacheMemRawSlotValues(const LeveledRawValues& vals)
{
  if (vals.type == LeveledRawValues::TYPE_COMPLEX)
    return vals.complexVals;
  // Real values are gathered as doubles first; the range constructor below then turns each into a
  // complex number with imaginary part 0, so 1.5 becomes (1.5, 0).
  const std::vector<double> reals =
      vals.type == LeveledRawValues::TYPE_REAL_8DUP64 ? vals.unpack8dup64() : vals.doubleVals;
  return std::vector<std::complex<double>>(reals.begin(), reals.end());
}

// The blank flag decides whether a space follows the key: for id 7 the text reads "id 7 already
// exists" with it and "id 7already exists" without it. Callers pass the form that their documented
// error text has.
std::string cacheMemDuplicateText(const char* kind, const std::string& key, bool blank)
{
  return std::string("Adding a ") + kind + " to cache but id " + key + (blank ? " " : "") + "already exists in cache.";
}

} // namespace

CtxtCacheMem::CtxtCacheMem(const HeContext& he) : CtxtCache(he) {}

CtxtCacheMem::~CtxtCacheMem()
{
  // A disk cache may still tell the end of a write of one of this cache's tiles.
  std::unique_lock<std::mutex> lock(cacheMutex);
  // Without this wait finishEviction could run on a destroyed cache. Every startEviction that
  // returned a tile therefore needs its finishEviction or cancelEviction, or the destructor blocks
  // forever.
  evictionEnded.wait(lock, [this] { return evicting.empty(); });
}

std::shared_ptr<Tile> CtxtCacheMem::startEviction(const uint64_t& id)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // A second eviction of an id already being written gets an empty pointer, so at most one write
  // per id is under way for this cache.
  const auto it = cacheById.find(id);
  if (it == cacheById.end() || evicting.count(id) != 0)
    return nullptr;
  // The raw pointer owns nothing. The shared pointer returned below keeps the tile alive for the
  // writer even if the entry is removed during the write.
  evicting[id] = it->second.get();
  // A new attempt supersedes the failure of an earlier one.
  failedEvictions.erase(id);
  return it->second;
}

void CtxtCacheMem::finishEviction(const uint64_t& id, const Tile* tile, std::exception_ptr error) noexcept
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // The mark goes whatever the outcome, since the destructor waits for this map to become empty.
  evicting.erase(id);
  const auto it = cacheById.find(id);
  // A tile replaced or removed meanwhile is not this eviction's.
  if (it != cacheById.end() && it->second.get() == tile) {
    if (!error) {
      cacheById.erase(it);
      uncountUnsafe(id);
    } else {
      try {
        failedEvictions[id] = error;
      } catch (...) {
        // Out of memory while keeping the error: the tile stays all the same.
      }
    }
  }
  // Notifying with the lock still held keeps a waiting destructor from going on and destroying the
  // condition variable during this call.
  evictionEnded.notify_all();
}

void CtxtCacheMem::cancelEviction(const uint64_t& id) noexcept
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  evicting.erase(id);
  evictionEnded.notify_all();
}

void CtxtCacheMem::storeCountedUnsafe(const uint64_t& id, const std::shared_ptr<Tile>& tile)
{
  // The account first: its assertion leaves the cache unchanged.
  countedById[id] = updateMemoryUsedUnsafe(tile, true);
  cacheById[id] = tile;
}

void CtxtCacheMem::uncountUnsafe(const uint64_t& id)
{
  auto it = countedById.find(id);
  if (it == countedById.end())
    return;
  // The recorded amount is subtracted instead of measuring the tile again, so a tile whose size
  // changed since it was stored still leaves the total balanced.
  memoryUsed -= it->second;
  countedById.erase(it);
}

std::shared_ptr<Tile> CtxtCacheMem::getAndDeleteById(const uint64_t& id)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto it = cacheById.find(id);
  if (it == cacheById.end())
    return nullptr;
  // The pointer is moved out before the erase destroys the entry. If an eviction of the id is
  // running, finishEviction will find no matching entry and change nothing more than its mark.
  std::shared_ptr<Tile> res = std::move(it->second);
  cacheById.erase(it);
  uncountUnsafe(id);
  return res;
}

bool CtxtCacheMem::hasIdReady(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheById.count(id) != 0;
}

bool CtxtCacheMem::getById(std::shared_ptr<Tile>& out, const uint64_t& id)
{
  std::unique_lock<std::mutex> lock(cacheMutex);
  if (const auto failed = failedEvictions.find(id); failed != failedEvictions.end()) {
    // The error is copied first because the erase destroys the stored one. Erasing it makes the
    // report happen once: the next call goes on to the tile, which stayed in the cache.
    const std::exception_ptr error = failed->second;
    failedEvictions.erase(failed);
    std::rethrow_exception(error);
  }
  auto found = cacheById.find(id);
  if (found != cacheById.end()) {
    out = found->second;
    return false;
  }
  bool res = false;
  while (true) {
    // Map references stay valid when other ids are inserted, and no entry of this map is erased,
    // so the mutex can be used after cacheMutex is released.
    std::mutex& fetchMutex = fetchMutexes[id];
    lock.unlock();
    std::unique_lock<std::mutex> fetchLock(fetchMutex, std::try_to_lock);
    if (fetchLock.owns_lock()) {
      // Looks again because another caller may have completed the fetch between the release of
      // cacheMutex and the try-lock. If the transfer throws, fetchLock releases the id's mutex and
      // a polling caller can take over the fetch.
      if (!hasIdReady(id))
        res = getCacheHub()->bringIdToCache(id, this);
      fetchLock.unlock();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(FETCH_POLL_MS));
    }
    lock.lock();
    // The tile may have been removed again before the lock was regained, in which case the loop
    // starts over. With two callers for id 7, one fetches while the other sleeps 100 ms, finds the
    // tile here and returns false.
    found = cacheById.find(id);
    if (found != cacheById.end()) {
      out = found->second;
      return res;
    }
  }
}

bool CtxtCacheMem::getById(std::shared_ptr<Tile>& out, const uint64_t& id) const
{
  // A read through a const reference can still fetch a tile and so change the maps; the cache
  // object itself must therefore not be defined const.
  return const_cast<CtxtCacheMem*>(this)->getById(out, id);
}

void CtxtCacheMem::encrypt()
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  const Encoder encoder(he);
  // The parallel loop needs access by index, which a map lacks. The pointers stay valid because
  // cacheMutex is held until the loop is over and the raw values are cleared only afterwards.
  const std::vector<std::pair<const uint64_t, LeveledRawValues>*> entries = [this] {
    std::vector<std::pair<const uint64_t, LeveledRawValues>*> res;
    res.reserve(plaintextCacheById.size());
    for (auto& entry : plaintextCacheById)
      res.push_back(&entry);
    return res;
  }();
  const int n = static_cast<int>(entries.size());
  // Results gather here so that an error in the loop leaves cacheById and the raw values as they
  // were. On success this map replaces cacheById whole, so tiles under ids without raw values go
  // too.
  std::map<uint64_t, std::shared_ptr<Tile>> encrypted;
  std::mutex encryptedMutex;
  MemoryUtils::requireRunThreads();
  parallelFor(n, [&](int i) {
    const auto& [id, vals] = *entries[i];
    auto tile = std::make_shared<CTile>(he);
    encoder.encodeEncrypt(*tile, cacheMemRawSlotValues(vals), vals.ci);
    // Only the insertion is serialised; the costly encryption above runs in parallel. The workers
    // need a mutex of their own since the calling thread holds cacheMutex throughout.
    std::lock_guard<std::mutex> insertLock(encryptedMutex);
    encrypted.emplace(id, std::move(tile));
  });
  // Every entry encrypted: commit. The new tiles count nothing, the released ones keep their
  // share of the account as it was.
  cacheById = std::move(encrypted);
  countedById.clear();
  plaintextCacheById.clear();
}

void CtxtCacheMem::merge(CtxtCache& other)
{
  auto* mem = dynamic_cast<CtxtCacheMem*>(&other);
  if (mem == nullptr)
    throw std::runtime_error("Trying to add a cache that is not CtxtCacheMem into CtxtCacheMem.");
  // Merging a cache into itself must stop here, as the clears below would empty it.
  if (mem == this)
    return;
  // Map merge moves only entries whose key is missing here and leaves the rest in the source.
  // Merging ids 2 and 3 into ids 1 and 2 gives 1, 2 and 3, with this cache's own tile 2 kept; the
  // other tile 2 is dropped by the clear.
  cacheById.merge(mem->cacheById);
  cacheByLabel.merge(mem->cacheByLabel);
  plaintextCacheById.merge(mem->plaintextCacheById);
  mem->cacheById.clear();
  mem->cacheByLabel.clear();
  mem->plaintextCacheById.clear();
  mem->countedById.clear();
  mem->countedByLabel.clear();
}

void CtxtCacheMem::setByIdCopy(const uint64_t& id, const Tile& tile)
{
  // Cloning and the device transfer run before the lock is taken, so other callers are not held up
  // by them; a duplicate id is noticed only after that work.
  std::shared_ptr<Tile> copy(tile.cloneRaw());
  copy->toDevice(DEVICE_CPU, 0);
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (cacheById.count(id) != 0)
    throw std::runtime_error(cacheMemDuplicateText("Ctxt", std::to_string(id), false));
  storeCountedUnsafe(id, copy);
}

void CtxtCacheMem::setByIdShare(const uint64_t& id, const std::shared_ptr<Tile>& c)
{
  // A tile on another device is refused, not moved as setByLabelShare does. The pointer is
  // dereferenced here, so it must not be null.
  always_assert(c->getCurrentDevice().first == DEVICE_CPU);
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (cacheById.count(id) != 0)
    throw std::runtime_error(cacheMemDuplicateText("Ctxt", std::to_string(id), true));
  storeCountedUnsafe(id, c);
}

void CtxtCacheMem::setByIdMove(const uint64_t& id, Tile&& tile)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::shared_ptr<Tile> moved;
  if (auto* ctile = dynamic_cast<CTile*>(&tile))
    moved = std::make_shared<CTile>(std::move(*ctile));
  else if (auto* ptile = dynamic_cast<PTile*>(&tile))
    moved = std::make_shared<PTile>(std::move(*ptile));
  else
    throw std::runtime_error("Unknown tile type.");
  if (cacheById.count(id) != 0)
    throw std::runtime_error(cacheMemDuplicateText("Ctxt", std::to_string(id), true));
  storeCountedUnsafe(id, moved);
  // The lock is still held during the transfer, so getById cannot hand out the tile before it is
  // on the CPU.
  moved->toDevice(DEVICE_CPU, 0);
}

void CtxtCacheMem::setPtxtById(const uint64_t& id, PTile&& tile)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto moved = std::make_shared<PTile>(std::move(tile));
  // Plaintext tiles live in the same map as ciphertexts, so an id held by either kind counts as a
  // duplicate.
  if (cacheById.count(id) != 0)
    throw std::runtime_error(cacheMemDuplicateText("Ptxt", std::to_string(id), true));
  storeCountedUnsafe(id, moved);
  moved->toDevice(DEVICE_CPU, 0);
}

void CtxtCacheMem::removeById(const uint64_t& id)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto it = cacheById.find(id);
  // An absent id is an error here, whereas getAndDeleteById answers it with an empty pointer.
  if (it == cacheById.end())
    throw std::out_of_range("map::at:  key not found");
  cacheById.erase(it);
  uncountUnsafe(id);
}

bool CtxtCacheMem::hasByLabel(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheByLabel.count(label) != 0;
}

bool CtxtCacheMem::isReadyByLabel(const std::string& label) { return hasByLabel(label); }

void CtxtCacheMem::setByLabelShare(const std::string& label, const std::shared_ptr<CTile>& tile)
{
  // The transfer comes before the duplicate check, so a tile that is then refused has been moved
  // to the CPU all the same.
  tile->toDevice(DEVICE_CPU, 0);
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (cacheByLabel.count(label) != 0)
    throw std::runtime_error(cacheMemDuplicateText("Ctxt", label, false));
  countedByLabel[label] = updateMemoryUsedUnsafe(tile, true);
  cacheByLabel[label] = tile;
}

void CtxtCacheMem::translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  for (auto& [label, tile] : cacheByLabel) {
    auto mapped = labelToId.find(label);
    // When two labels map to one id, the first in label order wins: with "a" and "b" both mapped
    // to 5, "a" takes id 5, and "b" finds it held and is dropped by the clear below.
    if (mapped == labelToId.end() || cacheById.count(mapped->second) != 0)
      continue;
    cacheById[mapped->second] = std::move(tile);
    // The entry keeps its share of the account under its new key.
    auto counted = countedByLabel.find(label);
    if (counted != countedByLabel.end())
      countedById[mapped->second] = counted->second;
  }
  cacheByLabel.clear();
  countedByLabel.clear();
}

std::vector<uint64_t> CtxtCacheMem::getCtxtIdsInMemory() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::vector<uint64_t> res;
  res.reserve(cacheById.size());
  // The ids come out in ascending order and include plaintext tiles and tiles whose eviction has
  // not ended.
  for (const auto& entry : cacheById)
    res.push_back(entry.first);
  return res;
}

void CtxtCacheMem::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  unsafeDebugPrint(title, verbosity, out);
}

void CtxtCacheMem::unsafeDebugPrint(const std::string& /*title*/, Verbosity verbosity, std::ostream& out) const
{
  printContentsUnsafe(cacheById, cacheByLabel, verbosity, out);
}

void CtxtCacheMem::saveImpl(std::ostream& stream) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // loadImpl reads these parts in the same order, so a change to one method needs the matching
  // change in the other. The lock is held for the whole save, which keeps each count in step with
  // its records.
  saveRawValuesUnsafe(stream);
  BinIoUtils::writeUint64(stream, cacheById.size());
  for (const auto& [id, tile] : cacheById) {
    BinIoUtils::writeUint64(stream, id);
    tile->save(stream);
  }
  BinIoUtils::writeUint64(stream, cacheByLabel.size());
  for (const auto& [label, tile] : cacheByLabel) {
    BinIoUtils::writeString(stream, label);
    tile->save(stream);
  }
}

void CtxtCacheMem::loadImpl(std::istream& stream)
{
  // Reading takes no lock, so the cache stays usable during a long load, and a failure leaves it
  // untouched.
  std::map<uint64_t, LeveledRawValues> raw = readRawValues(stream);
  std::map<uint64_t, std::shared_ptr<Tile>> tiles;
  const uint64_t numTiles = BinIoUtils::readUint64(stream);
  for (uint64_t i = 0; i < numTiles; ++i) {
    const uint64_t id = BinIoUtils::readUint64(stream);
    std::shared_ptr<Saveable> obj = Saveable::load(he, stream);
    std::shared_ptr<Tile> tile = std::dynamic_pointer_cast<Tile>(obj);
    if (!tile)
      throw std::runtime_error(SaveableHeader::describeUnexpectedPart("Tile", obj->getClassNameImpl()));
    // An id that occurs twice in the stream keeps its last tile.
    tiles[id] = std::move(tile);
  }
  std::map<std::string, std::shared_ptr<CTile>> labelled;
  const uint64_t numLabels = BinIoUtils::readUint64(stream);
  for (uint64_t i = 0; i < numLabels; ++i) {
    std::string label = BinIoUtils::readString(stream, MAX_LOADED_LABEL_LENGTH);
    std::shared_ptr<Saveable> obj = Saveable::load(he, stream);
    std::shared_ptr<CTile> tile = std::dynamic_pointer_cast<CTile>(obj);
    if (!tile)
      throw std::runtime_error(SaveableHeader::describeUnexpectedPart("CTile", obj->getClassNameImpl()));
    labelled[std::move(label)] = std::move(tile);
  }
  // Everything read: store, replacing. Loaded entries count nothing in the account.
  std::lock_guard<std::mutex> lock(cacheMutex);
  commitRawValuesUnsafe(std::move(raw));
  for (auto& [id, tile] : tiles) {
    cacheById[id] = std::move(tile);
    // Forgetting the old entry's amount makes a later removal of the loaded tile subtract nothing.
    countedById.erase(id);
  }
  for (auto& [label, tile] : labelled) {
    cacheByLabel[label] = std::move(tile);
    countedByLabel.erase(label);
  }
}

} // namespace orvane::circuit
