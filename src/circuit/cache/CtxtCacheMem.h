#pragma once

#include "circuit/cache/CtxtCache.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::circuit {

/// CtxtCacheMem keeps its tiles in host memory: the model's cache of encrypted parameters, and
/// the memory side of a hub with a disk cache behind it. Tiles are stored on the CPU and shared,
/// not copied, on every read. An id that the cache lacks is fetched through the hub, one fetch
/// per id at a time (a per-id mutex taken only by try-lock; others poll every 100 ms), without
/// holding cacheMutex during the transfer.
///
/// The memory account counts the tiles stored through the set operations: a removal subtracts
/// what was added for that entry, so tiles that encrypt, merge or loading stored count nothing.
///
/// A tile that the hub evicts to a disk cache stays here, served and counted, until the disk
/// cache confirms that it is in its file; then it goes. When the write fails the tile stays and
/// the write's error is reported once, by the next getById of the id.
///
/// Saved form ("CtxtCacheMem", the context's id): the raw values (CtxtCache), then a count and
/// (id, saved tile) records by ascending id, then a count and (label, saved CTile) records by
/// ascending label.
class CtxtCacheMem : public CtxtCache
{
public:
  /// Longest stored label (characters plus one) that loading accepts.
  static constexpr int64_t MAX_LOADED_LABEL_LENGTH = 10240;
  /// Wait between two looks of a caller whose id another caller is fetching.
  static constexpr int FETCH_POLL_MS = 100;

  /// An empty cache of tiles of the context, which must outlive it.
  explicit CtxtCacheMem(const HeContext& he);
  /// Waits until every eviction of its tiles has ended.
  ~CtxtCacheMem() override;

  // ---- Saveable ----

  /// Takes the lock and writes the counts as unsafeDebugPrint does.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Writes the raw values, the tiles by id and the tiles by label.
  void saveImpl(std::ostream& stream) const override;
  /// Reads a saved body into temporaries, then stores every entry under its key, replacing;
  /// the account does not change.
  /// @throws std::runtime_error "<Buffer|File> holds <the saved kind> where <the Tile kind> belongs inside a saved
  /// object: ..." (SaveableHeader::describeUnexpectedPart) (or CTile for a label); the readers' and loaders' errors.
  /// Nothing changes
  ///         when it throws.
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "CtxtCacheMem"; }

  // ---- Tiles by id ----

  /// Removes the tile of that id and returns it; an empty pointer when the id is not held.
  std::shared_ptr<Tile> getAndDeleteById(const uint64_t& id) override;
  /// Replaces the tiles held by id by the encryptions of the raw values (at their chain
  /// indexes), in one parallel loop, and empties the raw values. The account does not change.
  /// @throws the encoder's errors; the cache is unchanged then.
  void encrypt() override;
  bool hasIdReady(const uint64_t& id) const override;
  /// Shares the tile of that id into out, fetching it through the hub when absent. Returns
  /// false for a tile that was present or that another caller's fetch supplied; otherwise what
  /// the hub's transfer returned (true when the tile came from a disk cache).
  /// @throws the error of a failed eviction of the id, once (the tile stays); assert_error
  ///         "cacheHub != nullptr" for an absent id without hub; the hub's errors.
  bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) override;
  bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) const override;
  /// Moves into this cache every tile, labelled tile and raw values of other whose key this
  /// cache lacks; other is left empty. Takes no lock; the accounts do not change.
  /// @throws std::runtime_error "Trying to add a cache that is not CtxtCacheMem into
  ///         CtxtCacheMem." for another kind of cache.
  void merge(CtxtCache& other) override;
  /// Stores a copy (same kind of tile), moved to the CPU.
  /// @throws std::runtime_error "Adding a Ctxt to cache but id <id>already exists in cache.".
  void setByIdCopy(const uint64_t& id, const Tile& tile) override;
  /// Stores the shared tile itself.
  /// @throws assert_error "c->getCurrentDevice().first == DEVICE_CPU"; std::runtime_error
  ///         "Adding a Ctxt to cache but id <id> already exists in cache.".
  void setByIdShare(const uint64_t& id, const std::shared_ptr<Tile>& c) override;
  /// Moves a CTile or PTile into a new shared tile, stores it and moves it to the CPU.
  /// @throws std::runtime_error "Unknown tile type."; "Adding a Ctxt to cache but
  ///         id <id> already exists in cache." (the argument was moved from all the same).
  void setByIdMove(const uint64_t& id, Tile&& tile) override;
  /// Moves the plaintext into a new shared tile, stores it and moves it to the CPU.
  /// @throws std::runtime_error "Adding a Ptxt to cache but id <id> already exists in cache.".
  void setPtxtById(const uint64_t& id, PTile&& tile) override;
  /// @throws std::out_of_range "map::at:  key not found" for an id not held.
  void removeById(const uint64_t& id) override;

  // ---- Tiles by label ----

  bool hasByLabel(const std::string& label) const override;
  bool isReadyByLabel(const std::string& label) override;
  /// Moves the tile itself to the CPU (every holder sees it), then stores it.
  /// @throws std::runtime_error "Adding a Ctxt to cache but id <label>already exists in cache.".
  void setByLabelShare(const std::string& label, const std::shared_ptr<CTile>& tile) override;
  /// Moves every labelled tile, in label order, to the id the map gives its label, unless that id
  /// is held; then drops every label.
  void translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId) override;

  // ---- Contents ----

  std::vector<uint64_t> getCtxtIdsInMemory() const override;
  CacheType getCacheType() override { return CACHE_RAM; }

  /// debugPrint without the lock (the caller holds it); the title is ignored. Three count lines;
  /// from VERBOSITY_LOW the ids and labels; from VERBOSITY_DETAILED one "SET" line per raw values.
  void unsafeDebugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const;

private:
  std::map<uint64_t, std::mutex> fetchMutexes;
  /// The ids whose tile a disk cache is writing, with that tile.
  std::map<uint64_t, const Tile*> evicting;
  /// The errors of evictions that failed, until getById reports them.
  std::map<uint64_t, std::exception_ptr> failedEvictions;
  /// Signalled when an eviction ends.
  std::condition_variable evictionEnded;
  /// What the account holds for each entry (absent: nothing).
  std::map<uint64_t, int64_t> countedById;
  std::map<std::string, int64_t> countedByLabel;

  /// Stores a new tile under an id and counts it; the caller holds cacheMutex and checked the id.
  void storeCountedUnsafe(const uint64_t& id, const std::shared_ptr<Tile>& tile);
  /// Subtracts what the account holds for the id and forgets it; the caller holds cacheMutex.
  void uncountUnsafe(const uint64_t& id);
  /// Marks the id's tile as being written by a disk cache and returns it (shared); an empty
  /// pointer when the id is not held or already being written.
  std::shared_ptr<Tile> startEviction(const uint64_t& id);
  /// Ends the eviction of the id: without error the tile goes (when the entry still holds it),
  /// with one the tile stays and getById reports the error. Never throws.
  void finishEviction(const uint64_t& id, const Tile* tile, std::exception_ptr error) noexcept;
  /// Ends the eviction of the id that never started writing; the tile stays.
  void cancelEviction(const uint64_t& id) noexcept;

  friend class CacheHub;
};

} // namespace orvane::circuit
