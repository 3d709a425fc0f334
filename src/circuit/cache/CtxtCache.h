#pragma once

#include "circuit/values/LeveledRawValues.h"
#include "hebase/utils/Saveable.h"

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace orvane {
class HeContext;
class Tile;
class CTile;
class PTile;
class CTileTensor;
} // namespace orvane

namespace orvane::circuit {

class CacheHub;

/// CtxtCache holds the tiles that a recorded circuit reads and produces, by node id or by label,
/// and the raw values of parameters still to be encrypted. It is the interface of every cache
/// and the state they share; CtxtCacheMem keeps its tiles in memory, the disk cache as files.
/// A cache that lacks an id asks its CacheHub for it.
///
/// Every operation may be called from many threads; cacheMutex guards the maps and the memory
/// account. setCacheHub and merge take no lock.
///
/// Saved form (this class's part): the raw values, a count and then (id, saved LeveledRawValues)
/// records in ascending id order. Parameters are saved in clear: a saved cache holding raw values
/// discloses them.
class CtxtCache : public Saveable
{
public:
  /// The kinds of cache.
  enum CacheType : int32_t
  {
    /// Host memory (CtxtCacheMem).
    CACHE_RAM = 0,
    /// Files.
    CACHE_DISK = 1,
    /// Accelerator memory: no cache of this kind exists; the hub's costs provide for it.
    CACHE_GPU = 2,
  };

  /// CacheInfo names a cache kind, with the accelerator index of a CACHE_GPU cache.
  struct CacheInfo
  {
    CacheType type = CACHE_RAM;
    int32_t deviceId = 0;

    /// Returns "RAM", "Disk", or "GPU<deviceId>-Memory".
    /// @throws std::runtime_error "Invalid cache type." for another type.
    std::string toString() const;
  };

  /// An empty cache of tiles of the context, which must outlive it.
  explicit CtxtCache(const HeContext& he);
  CtxtCache(const CtxtCache&) = delete;
  CtxtCache& operator=(const CtxtCache&) = delete;
  /// Leaves every hub that it is registered in.
  ~CtxtCache() override;

  // ---- Saveable ----

  /// Returns the id of the cache's context: a saved cache loads only into that context.
  int getContextId() const override;
  /// Writes the raw values: a count, then (id, saved LeveledRawValues) in ascending id order.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the raw values saved by saveImpl into the entries of their ids.
  /// @throws the readers' and the raw values' loading errors.
  void loadImpl(std::istream& stream) override;
  bool allowsStorage() const override { return false; }

  // ---- Tiles by id ----

  /// Removes the tile of that id and returns it.
  /// @throws std::runtime_error "Taking a tile out by id is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual std::shared_ptr<Tile> getAndDeleteById(const uint64_t& id);
  /// Encrypts every raw value into a ciphertext held under its id.
  /// @throws std::runtime_error "Encrypting the cached plaintexts is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual void encrypt();
  /// Returns whether the tile of that id can be delivered at once.
  virtual bool hasIdReady(const uint64_t& id) const = 0;
  /// Shares the tile of that id into out; returns true when it had to come from a disk cache.
  /// @throws std::runtime_error "Reading a tile by id is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual bool getById(std::shared_ptr<Tile>& out, const uint64_t& id);
  /// @throws std::runtime_error "Reading a tile by id is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) const;
  /// Moves into this cache every entry of other whose key this cache lacks.
  /// @throws std::runtime_error "Merging another cache into this one is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual void merge(CtxtCache& other);
  /// Stores a copy of the tile under the id.
  /// @throws std::runtime_error "Storing a copy of a tile by id is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual void setByIdCopy(const uint64_t& id, const Tile& tile);
  /// Stores the shared tile itself under the id.
  virtual void setByIdShare(const uint64_t& id, const std::shared_ptr<Tile>& tile) = 0;
  /// Stores the tile, moved from, under the id.
  /// @throws std::runtime_error "Moving a tile in by id is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual void setByIdMove(const uint64_t& id, Tile&& tile);
  /// Stores the plaintext, moved from, under the id.
  /// @throws std::runtime_error "Storing a plaintext by id is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual void setPtxtById(const uint64_t& id, PTile&& tile);
  /// Removes the tile of that id.
  /// @throws std::runtime_error "Removing a tile by id is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual void removeById(const uint64_t& id);

  // ---- Tiles by label ----

  /// Returns whether a tile is held under the label.
  /// @throws std::runtime_error "Looking a label up is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual bool hasByLabel(const std::string& label) const;
  /// Returns whether the tile of the label can be delivered.
  /// @throws std::runtime_error "Asking whether a label is ready is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual bool isReadyByLabel(const std::string& label);
  /// Stores a copy of the tile under the label (through setByLabelShare).
  virtual void setByLabelCopy(const std::string& label, const CTile& tile);
  /// Stores a copy of every tile of the tensor, the k-th in flat order (from 1) under label,
  /// "-tensor-" and k.
  virtual void setByLabelCopy(const std::string& label, const CTileTensor& tensor);
  /// Stores the tile, moved from, under the label (through setByLabelShare).
  virtual void setByLabelMove(const std::string& label, CTile&& tile);
  /// Stores the shared tile itself under the label.
  /// @throws std::runtime_error "Sharing a tile by label is not implemented by this cache: a memory cache
  ///         provides it" unless overridden.
  virtual void setByLabelShare(const std::string& label, const std::shared_ptr<CTile>& tile);
  /// Moves every labelled tile whose label the map names to its id; drops the others.
  virtual void translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId) = 0;

  // ---- Account and contents ----

  /// Returns the memory account (bytes of the tiles stored through the set operations).
  virtual int64_t getMemoryUsed() const;
  /// Returns the ids of the tiles held in memory, ascending.
  virtual std::vector<uint64_t> getCtxtIdsInMemory() const = 0;
  /// Returns the kind of the cache.
  virtual CacheType getCacheType() = 0;

  // ---- Non-virtual ----

  /// Stores the hub that supplies missing ids (not owned; no lock).
  void setCacheHub(CacheHub* hub) { cacheHub = hub; }
  /// Returns the hub.
  /// @throws assert_error "cacheHub != nullptr" when none is set.
  CacheHub* getCacheHub() const;
  /// getById of a ciphertext tile.
  /// @throws std::runtime_error "Expecting CTile but found something else" for a plaintext or no
  ///         tile; getById's errors.
  bool getCtxtById(std::shared_ptr<CTile>& out, const uint64_t& id);
  /// getById of a plaintext tile.
  /// @throws std::runtime_error "Expecting PTile but found something else" for a ciphertext or no
  ///         tile; getById's errors.
  bool getPtxtById(std::shared_ptr<PTile>& out, const uint64_t& id);
  /// Stores raw values (complex slot values and a chain index) under the id, to be encrypted by
  /// encrypt; an id that already has raw values keeps them. The account is not touched.
  void setById(const uint64_t& id, const std::vector<std::complex<double>>& vals, int chainIndex);
  /// Adds the tile's estimated bytes to the account, or subtracts them, and returns the estimate;
  /// the caller holds cacheMutex.
  /// @throws assert_error "tileMem > 0 || he.getTraits().getIsMockup()" for a tile that estimates
  ///         no memory on a context that is not a simulation (the account is unchanged).
  int64_t updateMemoryUsedUnsafe(const std::shared_ptr<Tile>& tile, bool add);

protected:
  const HeContext& he;
  mutable std::mutex cacheMutex;
  std::map<uint64_t, LeveledRawValues> plaintextCacheById;
  std::map<uint64_t, std::shared_ptr<Tile>> cacheById;
  std::map<std::string, std::shared_ptr<CTile>> cacheByLabel;
  int64_t memoryUsed = 0;
  CacheHub* cacheHub = nullptr;
  /// The hubs the cache is registered in (a hub's registerCache and removeCache keep it), so
  /// that a destroyed cache leaves each of them.
  std::set<CacheHub*> hubs;

  /// Writes the debug listing of a cache whose id and label maps are byId and byLabel: the entry
  /// counts, then the ids and labels (VERBOSITY_LOW and above) and the plaintext values
  /// (VERBOSITY_DETAILED and above); the caller holds cacheMutex.
  template <class ById, class ByLabel>
  void printContentsUnsafe(const ById& byId, const ByLabel& byLabel, Verbosity verbosity, std::ostream& out) const
  {
    const void* self = this;
    out << self << "->cacheById has " << byId.size() << " ctiles" << std::endl;
    out << self << "->cacheByLabel has " << byLabel.size() << " ctiles" << std::endl;
    out << self << "->plaintextCacheById has " << plaintextCacheById.size() << " raw values" << std::endl;
    if (verbosity >= VERBOSITY_LOW) {
      out << "Ids I know:" << std::endl;
      for (const auto& entry : byId)
        out << "\t" << entry.first << std::endl;
      out << "Labels I know:" << std::endl;
      for (const auto& entry : byLabel)
        out << "\t" << entry.first << std::endl;
    }
    if (verbosity >= VERBOSITY_DETAILED) {
      for (const auto& [id, vals] : plaintextCacheById) {
        out << "SET " << id;
        vals.print(out);
        out << std::endl;
      }
    }
  }

  /// Writes the raw-values part of the saved form; the caller holds cacheMutex.
  void saveRawValuesUnsafe(std::ostream& stream) const;
  /// Reads the raw-values part of the saved form into a new map (no lock, nothing changed).
  static std::map<uint64_t, LeveledRawValues> readRawValues(std::istream& stream);
  /// Stores loaded raw values under their ids, replacing; the caller holds cacheMutex.
  void commitRawValuesUnsafe(std::map<uint64_t, LeveledRawValues>&& loaded);

  friend class CacheHub;
};

} // namespace orvane::circuit
