#pragma once

#include "circuit/cache/CtxtCache.h"
#include "hebase/utils/CheckedFile.h"
#include "hebase/utils/Printable.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::circuit {

/// CtxtCacheDisk keeps its tiles as files in a directory, one file per tile ("tile" and a decimal
/// number). Every tile handed to it is written in the background by the cache's small pool of
/// writer threads (started on the first write, at most WRITER_THREADS), so the caller never waits
/// for the disk; while the write is in flight (queued or being written) the tile is served from
/// memory (as a copy), and afterwards a fresh tile is read from its file on each request (the file
/// stays). At most MAX_DISK_ACCESSES writes and reads are in flight at once.
///
/// Tile files are created exclusively: a name that already exists in the directory (another
/// cache's file, for instance) is skipped by taking the next number. A write that fails (the file
/// cannot be created, written or closed) frees its slot and keeps its error; the error is reported
/// once, by the next getById of that id, by waitAllWritesFinish or by save, whichever comes first.
///
/// Each tile file is a CheckedFile carrying the cache's owner id (drawn at construction) and the
/// check value of the tile; the cache keeps that identity per file, and a read refuses any file
/// that is not the one written (another cache's file in a reused directory, a file written again
/// or damaged) as well as anything but a regular file (a FIFO, a link), with the path and the
/// reason.
///
/// Saved form (after the header "CtxtCacheDisk"): the raw values of CtxtCache, an 8-byte count
/// and (8-byte id, file name, file identity) per id on disk, an 8-byte count and (label, file name,
/// file identity) per label on disk, and the next tile number (8 bytes); a file identity is the
/// 8-byte owner id and the 16-byte check value. The directory is not saved: a loaded cache reads
/// its tiles only when it was constructed with a directory before it was loaded.
class CtxtCacheDisk : public CtxtCache
{
public:
  /// Number of disk accesses (writes and reads) that may be in flight at once.
  static constexpr int MAX_DISK_ACCESSES = 1024;
  /// Number of writer threads of a cache: enough to keep a disk busy, few enough not to take the
  /// cores from the callers.
  static constexpr int WRITER_THREADS = 4;
  /// Largest length of a label or a file name that loading accepts.
  static constexpr int64_t MAX_LOADED_STRING_LENGTH = 10240;
  /// Largest number of ids or labels that loading accepts.
  static constexpr std::size_t MAX_LOADED_COUNT = 0x7fffffff;

  /// ThreadInfo is one slot of a disk access in flight; an empty identifier means a free slot.
  class ThreadInfo : public Printable
  {
  public:
    /// The decimal id (a write by id or a read), or the label (a write by label).
    std::string identifier;
    /// "tile" followed by a decimal number.
    std::string filename;
    /// The tile being written; empty otherwise.
    std::shared_ptr<Tile> tile;
    /// True when the identifier is a decimal id, false when it is a label.
    bool writeToCacheById = false;
    /// True while the slot performs a write, false while it performs a read.
    bool isWriting = false;
    /// Called with the outcome of the write (see WriteDone).
    std::vector<std::function<void(std::exception_ptr)>> done;

    /// Writes "Identifier= <id>, filename= <name>, writeToCacheById= <0|1>" (no line end);
    /// ignores title and verbosity.
    void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                    std::ostream& out = std::cout) const override;

    /// Empties the slot.
    void clear();
  };

  /// AccessHook is called on the accessing thread, outside the lock, just before a write creates
  /// its file (isWrite true) or a read opens it (isWrite false), with the slot's identifier.
  using AccessHook = std::function<void(bool isWrite, const std::string& identifier)>;

  /// WriteDone learns how a write ended: an empty error once the tile is in its file, the write's
  /// error otherwise. It must not throw.
  using WriteDone = std::function<void(std::exception_ptr error)>;

  /// A cache without a directory (as the loader makes it): it can list tiles but not read them.
  explicit CtxtCacheDisk(const HeContext& he);

  /// A cache of tile files in dir, which is created (one level; an existing directory is kept).
  /// @throws the file-system library's error when the directory cannot be created.
  CtxtCacheDisk(const HeContext& he, const std::string& dir);

  /// Waits until every disk access has finished, then stops the writer threads; never throws.
  /// The files stay on disk.
  ~CtxtCacheDisk() override;

  CtxtCacheDisk(const CtxtCacheDisk&) = delete;
  CtxtCacheDisk& operator=(const CtxtCacheDisk&) = delete;

  // ---- Saveable ----

  /// Waits for every write, then saves the cache (header and body).
  /// @throws the error of a failed write not yet reported (nothing is written then).
  std::streamoff save(std::ostream& stream) const override;
  /// Waits for every write, then writes the raw values, the ids and labels with their file
  /// names, and the next tile number.
  /// @throws the error of a failed write not yet reported.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the form saveImpl writes; entries replace those of the same key.
  /// @throws std::runtime_error for a count or string beyond its bound, a truncated stream, or
  ///         a file name other than "tile" followed by digits (nothing is stored then).
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "CtxtCacheDisk"; }

  /// Prints the counts (and, by verbosity, the ids, labels and raw values) under the lock.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// debugPrint without the lock; the caller holds cacheMutex. Ignores the title.
  void unsafeDebugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const;

  // ---- CtxtCache ----

  /// Encrypts every raw value and starts its write; the raw values are dropped once every write
  /// started. The writes continue after the call returns.
  /// @throws the first error of the parallel loop (encryption, or "Cannot start another disk
  ///         access."); the raw values are kept then, and a second call starts the missing writes.
  void encrypt() override;
  /// Returns true when the id is on disk, or a write or read of it is in flight.
  bool hasIdReady(const uint64_t& id) const override;
  /// Delivers the tile of the id: a copy of the tile whose write is in flight, otherwise a fresh
  /// tile read from its file. Returns true.
  /// @throws std::runtime_error "Tile <id> of the disk cache is being read already: wait for that
  ///         read to finish before reading it again" while another getById reads that id; the kept error of a failed
  ///         write of that id; "Cannot start another disk access." when every slot is busy;
  ///         assert_error "cacheById.find(id) != cacheById.end()" for an id never written and
  ///         "!(dir.empty())" without a directory; std::runtime_error "Failed to open file <path>: <reason>" for a
  ///         missing file, a link or not a regular file; std::runtime_error "disk-cache tile file
  ///         <path> refused: <reason>" for a file that is not the one written or is damaged; the
  ///         loading errors of the tile.
  bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) override;
  using CtxtCache::getById;
  /// Starts the background write of the tile itself (no copy) unless the id is on disk or its
  /// write is in flight. The caller must not change the tile while it is written.
  /// @throws std::invalid_argument for an empty tile pointer; std::runtime_error "Cannot start
  ///         another disk access." when every slot is busy.
  void setByIdShare(const uint64_t& id, const std::shared_ptr<Tile>& tile) override;
  /// setByIdShare, then done learns the outcome: at once, on the calling thread, when the id is
  /// already on disk; otherwise on the writer's thread, outside the lock, before the write's slot
  /// is freed (so waitAllWritesFinish also waits for it). A failure handed to done is reported to
  /// it alone.
  /// @throws as setByIdShare; done is not called then.
  void setByIdShare(const uint64_t& id, const std::shared_ptr<Tile>& tile, WriteDone done);
  /// Does nothing: the id stays listed and its file stays.
  void removeById(const uint64_t& id) override;
  /// Returns whether a tile of the label is on disk.
  bool hasByLabel(const std::string& label) const override;
  /// Starts the background write of a copy of the tile unless the label is on disk or its write
  /// is in flight.
  /// @throws std::runtime_error "Cannot start another disk access." when every slot is busy.
  void setByLabelCopy(const std::string& label, const CTile& tile) override;
  using CtxtCache::setByLabelCopy;
  /// Lists the file of every label on disk that the map names under its id (unless the id is
  /// listed), then forgets every label; writes by label still in flight add their label later.
  void translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId) override;
  /// Returns an empty vector: this cache holds no tile in memory.
  std::vector<uint64_t> getCtxtIdsInMemory() const override;
  CacheType getCacheType() override { return CACHE_DISK; }

  // ---- Disk cache ----

  /// Returns true while a getById reads the id.
  bool isReadingId(const uint64_t& id) const;
  /// Waits until every slot is free, checking at least every 10 ms.
  /// @throws the error of a failed write not yet reported.
  void waitAllWritesFinish() const;
  /// Returns the lowest slot busy with the identifier and the flag (for an empty identifier the
  /// lowest free slot), or -1. The caller holds cacheMutex.
  int32_t findCachingThread(const std::string& identifier, bool byId) const;
  /// Returns the directory of the tile files (empty for a cache made by the loader).
  const std::string& getDir() const { return dir; }
  /// Returns the ids on disk with their file names.
  std::map<uint64_t, std::string> getFilesById() const;
  /// Returns the labels on disk with their file names.
  std::map<std::string, std::string> getFilesByLabel() const;
  /// Returns the identity of each tile file listed, by file name.
  std::map<std::string, FileIdentity> getFileIdentities() const;

  /// Installs a function that every disk access calls before it touches its file (tests use it
  /// to hold accesses in flight or to make one fail); an empty function removes it.
  void setAccessHookForTesting(AccessHook hook);

private:
  std::string dir;
  uint64_t nextTileNumber = 0;
  std::map<uint64_t, std::string> cacheById;
  std::map<std::string, std::string> cacheByLabel;
  // The id of this cache in the files it writes.
  uint64_t ownerId;
  // The identity of every listed file (written or loaded), by file name.
  std::map<std::string, FileIdentity> fileIdentities;
  std::array<ThreadInfo, MAX_DISK_ACCESSES> threadInfos;

  // FailedWrite is the kept error of a write that failed, until it is reported.
  struct FailedWrite
  {
    std::string identifier;
    bool byId = false;
    std::exception_ptr error;
  };
  mutable std::vector<FailedWrite> failedWrites;
  AccessHook accessHook;

  // The writer pool: slots waiting for a writer, in the order their writes started, and the
  // threads that serve them. Guarded by cacheMutex.
  std::deque<int32_t> writeQueue;
  std::vector<std::thread> writers;
  bool stopWriters = false;
  std::condition_variable writeQueued;
  // Signalled whenever a slot becomes free.
  mutable std::condition_variable slotFreed;

  // Starts the background write of the tile into a new slot; the caller holds cacheMutex.
  // A write of the identifier already in flight takes done among its callbacks.
  void performWriteToDisk(const std::string& identifier, const std::shared_ptr<Tile>& tile, bool byId,
                          WriteDone done = {});
  // The loop of a writer thread: serves queued slots until the cache stops its writers.
  void writerLoop();
  // One write: writes the slot's tile, then records the outcome and frees the slot. Never throws.
  static void writeTileToDisk(CtxtCacheDisk* that, std::string identifier, int32_t slot);
  // Creates the slot's file exclusively and saves the tile into it; returns the bytes written and
  // sets filename and identity to the name finally used and the file's identity.
  int64_t writeSlotFile(const std::string& identifier, int32_t slot, std::string& filename, FileIdentity& identity);
  // Records the outcome of a writer, tells the slot's callbacks and frees the slot. Never throws.
  void finishWrite(int32_t slot, const std::string& filename, const FileIdentity& identity, int64_t bytes,
                   std::exception_ptr error) noexcept;
  // Records the outcome of a writer: the file listed with its identity and counted, or (with
  // keepError) the error kept for a later report; error becomes the listing's failure if that
  // fails. The caller holds cacheMutex.
  void recordWriteUnsafe(int32_t slot, const std::string& filename, const FileIdentity& identity, int64_t bytes,
                         std::exception_ptr& error, bool keepError) noexcept;
  // Forgets the kept error of the identifier, if any; the caller holds cacheMutex.
  void dropFailedWriteUnsafe(const std::string& identifier, bool byId);
  // Waits until every slot is free, checking at least every 10 ms.
  void waitAllSlotsFree() const;
  // Frees a slot and wakes the waiters; the caller holds cacheMutex.
  void freeSlotUnsafe(int32_t slot);
  // Throws (and forgets) the first kept write error; the caller holds cacheMutex.
  void rethrowFailedWriteUnsafe() const;
};

} // namespace orvane::circuit
