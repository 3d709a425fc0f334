/*
 * Keeps circuit tiles as files in one directory and hands them back by id. A store call puts the
 * tile in a free access slot and queues that slot; a pool of writer threads writes the file, then
 * lists its name and identity in the maps and frees the slot. A read takes a slot too, but loads
 * the file on the calling thread; a tile still being written is copied from its slot instead. The
 * maps, slots, queue and tile counter are shared under cacheMutex, which is released during file
 * access. A failed write surfaces later, through its callback, a read of that id, or a wait for
 * all writes.
 */
#include "circuit/cache/CtxtCacheDisk.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "hebase/utils/SaveableHeader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ext/stdio_filebuf.h>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace orvane::circuit {

namespace {

// Registers the loader of saved disk caches (with context) while the library loads.
const bool ctxtCacheDiskLoaderRegistered = Saveable::internalRegisterSaveable(
    "CtxtCacheDisk", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      // The header has been read already to select this loader, so only the body is left for
      // loadImpl. The cache starts without a directory, and reads and writes of tiles assert that
      // one is set.
      auto res = std::make_shared<CtxtCacheDisk>(he);
      res->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(res);
    });

// Longest single sleep of waitAllSlotsFree, which rechecks its slot after each one whether it was
// notified or not.
constexpr auto diskCachePollStep = std::chrono::milliseconds(10);

// Returns "tile" followed by the decimal number.
std::string diskCacheTileName(uint64_t number) { return "tile" + std::to_string(number); }

// Tells whether a loaded file name is "tile" followed by decimal digits, so that it names a file
// inside the cache's directory and nothing else.
bool isDiskCacheTileName(const std::string& name)
{
  // A bare "tile" is refused here, since at least one digit must follow. "tile12" passes, while
  // "tile1/x" fails in the loop at the slash, so an accepted name holds no path separator.
  if (name.size() <= 4 || name.compare(0, 4, "tile") != 0)
    return false;
  for (std::size_t i = 4; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9')
      return false;
  return true;
}

// Reads a tile file name of a saved cache and refuses any other name.
std::string readDiskCacheTileName(std::istream& stream)
{
  std::string name = BinIoUtils::readString(stream, CtxtCacheDisk::MAX_LOADED_STRING_LENGTH);
  if (!isDiskCacheTileName(name))
    throw std::runtime_error("Invalid tile file name \"" + name + "\": expected \"tile\" followed by digits");
  return name;
}

// Loads the tile saved in the file on the context, refusing a file that is not the one written.
std::shared_ptr<Tile> loadDiskCacheTile(const HeContext& he, const std::string& path, const FileIdentity& identity)
{
  std::shared_ptr<Saveable> obj;
  // The identity check comes with the read, so a file replaced since it was listed is refused
  // rather than returned as the tile of this id.
  CheckedFile::readFile("disk-cache tile", path, identity, [&](std::istream& in) { obj = Saveable::load(he, in); });
  std::shared_ptr<Tile> tile = std::dynamic_pointer_cast<Tile>(obj);
  if (!tile)
    throw std::runtime_error(SaveableHeader::describeUnexpectedPart("Tile", obj->getClassNameImpl()));
  return tile;
}

// Writes a file identity: the owner id, then the check value.
void writeDiskCacheIdentity(std::ostream& stream, const FileIdentity& identity)
{
  BinIoUtils::writeUint64(stream, identity.ownerId);
  // The check value is written raw without a length, so the reader depends on checkValue having
  // the same size there.
  stream.write(reinterpret_cast<const char*>(identity.checkValue.data()),
               static_cast<std::streamsize>(identity.checkValue.size()));
}

// Reads what writeDiskCacheIdentity wrote.
FileIdentity readDiskCacheIdentity(std::istream& stream)
{
  FileIdentity identity;
  identity.ownerId = BinIoUtils::readUint64(stream);
  stream.read(reinterpret_cast<char*>(identity.checkValue.data()),
              static_cast<std::streamsize>(identity.checkValue.size()));
  // A short read leaves the check value partly filled and only sets the stream's state, so it has
  // to be turned into an error here.
  if (!stream)
    throw std::runtime_error("Unexpected end of stream");
  return identity;
}

// Returns the slot values of raw values in the form the encoder takes.
std::vector<std::complex<double>> diskCacheSlotValues(const LeveledRawValues& raw)
{
  if (raw.type == LeveledRawValues::TYPE_COMPLEX)
    return raw.complexVals;
  // Real values become complex ones with a zero imaginary part, 1.5 giving (1.5, 0); the packed
  // type is unpacked to doubles first.
  const std::vector<double> real = raw.type == LeveledRawValues::TYPE_REAL_8DUP64 ? raw.unpack8dup64() : raw.doubleVals;
  return std::vector<std::complex<double>>(real.begin(), real.end());
}

} // namespace

// ---------------------------------------------------------------- slots

void CtxtCacheDisk::ThreadInfo::debugPrint(const std::string& /*title*/, Verbosity /*verbosity*/,
                                           std::ostream& out) const
{
  out << "Identifier= " << identifier << ", filename= " << filename
      << ", writeToCacheById= " << (writeToCacheById ? 1 : 0);
}

// An empty identifier is what marks a slot as free. Resetting the tile also drops the slot's share
// of it, so the memory can be released once the write is over.
void CtxtCacheDisk::ThreadInfo::clear()
{
  identifier.clear();
  filename.clear();
  tile.reset();
  writeToCacheById = false;
  isWriting = false;
  done.clear();
}

// ---------------------------------------------------------------- construction

CtxtCacheDisk::CtxtCacheDisk(const HeContext& he) : CtxtCache(he), ownerId(CheckedFile::newOwnerId()) {}

// Creates the directory before any write can start, because writeSlotFile only creates files
// inside it.
CtxtCacheDisk::CtxtCacheDisk(const HeContext& he, const std::string& dir)
    : CtxtCache(he), dir(dir), ownerId(CheckedFile::newOwnerId())
{
  FileUtils::createDir(dir);
}

CtxtCacheDisk::~CtxtCacheDisk()
{
  // Writers always free their slots, also when they fail, so this wait ends.
  waitAllSlotsFree();
  {
    // The flag is set under the lock so that a writer cannot test its wait condition, miss the
    // change and then sleep through the notification. The lock must be released before the joins,
    // as the writers need it to leave their loop.
    std::lock_guard<std::mutex> lock(cacheMutex);
    stopWriters = true;
  }
  writeQueued.notify_all();
  for (std::thread& writer : writers)
    writer.join();
}

// The hook is copied under the lock and run outside it before each file access. If it throws, that
// access fails in the same way as a file error.
void CtxtCacheDisk::setAccessHookForTesting(AccessHook hook)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  accessHook = std::move(hook);
}

// ---------------------------------------------------------------- queries

int32_t CtxtCacheDisk::findCachingThread(const std::string& identifier, bool byId) const
{
  // An empty identifier asks for a free slot, and byId is then ignored. Otherwise both must match,
  // which keeps the label "5" apart from the id 5. Returns -1 when no slot fits; the caller holds
  // cacheMutex.
  for (int32_t i = 0; i < MAX_DISK_ACCESSES; ++i) {
    const ThreadInfo& info = threadInfos[i];
    if (identifier.empty() ? info.identifier.empty() : info.identifier == identifier && info.writeToCacheById == byId)
      return i;
  }
  return -1;
}

// An id whose write is still under way counts as ready, since getById can copy the tile from the
// slot.
bool CtxtCacheDisk::hasIdReady(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheById.count(id) != 0 || findCachingThread(std::to_string(id), true) >= 0;
}

// Reads and writes by id both occupy a slot with writeToCacheById set; isWriting alone tells them
// apart.
bool CtxtCacheDisk::isReadingId(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  const int32_t slot = findCachingThread(std::to_string(id), true);
  return slot >= 0 && !threadInfos[slot].isWriting;
}

// Sees finished writes only: a label enters the map once its file is complete.
bool CtxtCacheDisk::hasByLabel(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheByLabel.count(label) != 0;
}

// Tiles waiting in slots for their write are not reported, so the list is empty at all times.
std::vector<uint64_t> CtxtCacheDisk::getCtxtIdsInMemory() const { return {}; }

std::map<uint64_t, std::string> CtxtCacheDisk::getFilesById() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheById;
}

std::map<std::string, std::string> CtxtCacheDisk::getFilesByLabel() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheByLabel;
}

std::map<std::string, FileIdentity> CtxtCacheDisk::getFileIdentities() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return fileIdentities;
}

// ---------------------------------------------------------------- storing

void CtxtCacheDisk::setByIdShare(const uint64_t& id, const std::shared_ptr<Tile>& tile)
{
  setByIdShare(id, tile, WriteDone());
}

// The first tile stored under an id wins; a later one is ignored. The tile is shared with the
// writer, which reads it without a lock, so it must not be modified until the write ends. Throws
// when no slot is free.
void CtxtCacheDisk::setByIdShare(const uint64_t& id, const std::shared_ptr<Tile>& tile, WriteDone done)
{
  if (!tile)
    throw std::invalid_argument("The given tile is null");
  // Holds the callback when the id is already on disk, so that it runs after the lock is released
  // and may itself call the cache.
  WriteDone onDisk;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (cacheById.count(id) == 0)
      performWriteToDisk(std::to_string(id), tile, true, std::move(done));
    else
      onDisk = std::move(done);
  }
  if (onDisk)
    onDisk(nullptr);
}

void CtxtCacheDisk::setByLabelCopy(const std::string& label, const CTile& tile)
{
  // The writer works after this call returns, so it needs a copy that does not depend on the
  // caller's tile. Copying before locking keeps the lock short.
  auto copy = std::make_shared<CTile>(tile);
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (cacheByLabel.count(label) == 0)
    performWriteToDisk(label, copy, false);
}

void CtxtCacheDisk::removeById(const uint64_t& /*id*/) {}

// Only the map entries move; the files keep their names. If "x" is held in tile3 and the map gives
// x the id 17, then id 17 refers to tile3. An id that already has a file keeps it.
void CtxtCacheDisk::translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  for (const auto& [label, filename] : cacheByLabel) {
    auto it = labelToId.find(label);
    if (it != labelToId.end())
      cacheById.emplace(it->second, filename);
  }
  cacheByLabel.clear();
}

void CtxtCacheDisk::encrypt()
{
  // The entries are taken under the lock; their addresses stay valid while setById adds others.
  std::vector<std::pair<uint64_t, const LeveledRawValues*>> entries;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    entries.reserve(plaintextCacheById.size());
    for (const auto& [id, raw] : plaintextCacheById)
      entries.emplace_back(id, &raw);
  }
  // Each raw value is encoded at its own chain index, encrypted and queued as an ordinary write by
  // id. No callback is given, so a failed write is reported by getById or waitAllWritesFinish.
  Encoder encoder(he);
  const int n = static_cast<int>(entries.size());
  MemoryUtils::requireRunThreads();
  parallelFor(n, [&](int i) {
    auto tile = std::make_shared<CTile>(he);
    encoder.encodeEncrypt(*tile, diskCacheSlotValues(*entries[i].second), entries[i].second->ci);
    setByIdShare(entries[i].first, tile);
  });
  // Every write started: the raw values are no longer needed.
  std::lock_guard<std::mutex> lock(cacheMutex);
  // Erases just the ids collected above; raw values added meanwhile stay for the next call.
  for (const auto& entry : entries)
    plaintextCacheById.erase(entry.first);
}

// ---------------------------------------------------------------- writing

void CtxtCacheDisk::performWriteToDisk(const std::string& identifier, const std::shared_ptr<Tile>& tile, bool byId,
                                       WriteDone done)
{
  // A write of the same identifier is already under way: its tile is kept, the new one is dropped,
  // and the callback joins those waiting for that write. The caller holds cacheMutex.
  if (const int32_t busy = findCachingThread(identifier, byId); busy >= 0) {
    if (done)
      threadInfos[busy].done.push_back(std::move(done));
    return;
  }
  const int32_t slot = findCachingThread("", byId);
  if (slot < 0)
    throw std::runtime_error("Cannot start another disk access.");
  // A writer thread more, until the pool is complete; without any writer the write cannot start.
  if (writers.size() < static_cast<std::size_t>(WRITER_THREADS)) {
    // The pool grows by at most one thread per write. Failing to start another is tolerated while
    // at least one writer exists, because it can serve the whole queue.
    try {
      writers.emplace_back(&CtxtCacheDisk::writerLoop, this);
    } catch (...) {
      if (writers.empty())
        throw;
    }
  }
  writeQueue.push_back(slot); // may throw before anything changed
  ThreadInfo& info = threadInfos[slot];
  info.identifier = identifier;
  info.filename = diskCacheTileName(nextTileNumber++);
  info.tile = tile;
  info.isWriting = true;
  info.writeToCacheById = byId;
  if (done)
    info.done.push_back(std::move(done));
  // A writer takes the slot only under cacheMutex, which the caller holds: it sees it complete.
  writeQueued.notify_one();
  // A new write of the identifier supersedes an earlier failure of it.
  dropFailedWriteUnsafe(identifier, byId);
}

// Takes slots in the order they were queued. The wait also ends on stopWriters, but the loop
// returns only with an empty queue, so queued writes are completed before a writer exits.
void CtxtCacheDisk::writerLoop()
{
  std::unique_lock<std::mutex> lock(cacheMutex);
  while (true) {
    writeQueued.wait(lock, [this] { return stopWriters || !writeQueue.empty(); });
    if (writeQueue.empty())
      return;
    const int32_t slot = writeQueue.front();
    writeQueue.pop_front();
    std::string identifier = threadInfos[slot].identifier;
    // The write locks cacheMutex itself, and the mutex is not recursive, so it must be released
    // here. This also lets several writers work on files at once.
    lock.unlock();
    writeTileToDisk(this, std::move(identifier), slot);
    lock.lock();
  }
}

void CtxtCacheDisk::writeTileToDisk(CtxtCacheDisk* that, std::string identifier, int32_t slot)
{
  std::string filename;
  FileIdentity identity;
  int64_t bytes = 0;
  std::exception_ptr error;
  // An exception leaving a thread's function would end the process, and the slot would stay
  // occupied. It is caught here and handed to finishWrite, which runs in either case.
  try {
    bytes = that->writeSlotFile(identifier, slot, filename, identity);
  } catch (...) {
    error = std::current_exception();
  }
  that->finishWrite(slot, filename, identity, bytes, error);
}

// Writes the slot's tile to a new file and returns the file's size in bytes, framing included.
// filename and identity are outputs: the name may differ from the one first given to the slot.
int64_t CtxtCacheDisk::writeSlotFile(const std::string& identifier, int32_t slot, std::string& filename,
                                     FileIdentity& identity)
{
  std::shared_ptr<Tile> tileShare;
  AccessHook hook;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    const ThreadInfo& info = threadInfos[slot];
    if (info.identifier != identifier || !info.isWriting || !info.tile)
      throw std::runtime_error("Trying to cache tile " + identifier +
                               " that is not in memory. Thread info: " + info.toString(VERBOSITY_REGULAR));
    filename = info.filename;
    // Sharing the tile and copying the hook lets the slow part below run without the lock.
    tileShare = info.tile;
    hook = accessHook;
  }
  const CtxtCacheDisk* that = this;
  always_assert(!(that->dir.empty()));
  always_assert(tileShare != nullptr);
  if (hook)
    hook(true, identifier);

  // Create the file exclusively; a name already taken in the directory is skipped.
  std::string path = dir + "/" + filename;
  int fd = -1;
  // O_EXCL makes the open fail with EEXIST instead of overwriting a file. If tile7 is taken and
  // the counter stands at 8, the next attempt is tile8 and the counter becomes 9. The counter
  // advances under the lock, so concurrent writers get different names.
  while ((fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)) < 0) {
    if (errno != EEXIST)
      throw std::runtime_error("Failed to open file " + path);
    std::lock_guard<std::mutex> lock(cacheMutex);
    filename = diskCacheTileName(nextTileNumber++);
    threadInfos[slot].filename = filename;
    path = dir + "/" + filename;
  }

  // Write and close; a failed write removes the partial file.
  try {
    // The buffer takes over the descriptor and closes it when destroyed. Being local to the try
    // block, it is closed before the handler removes the file.
    __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::out | std::ios::binary);
    std::ostream out(&buf);
    // Without these exceptions a full disk would only set a stream flag and the write would look
    // successful.
    out.exceptions(std::ios::badbit | std::ios::failbit);
    int64_t bytes = 0;
    identity = CheckedFile::write(out, ownerId, [&](std::ostream& body) { bytes = tileShare->save(body); });
    // Buffered data may reach the file only on closing, so the result must be checked before the
    // write counts as done.
    if (buf.close() == nullptr)
      throw std::runtime_error("Failed to close file " + path);
    return bytes + static_cast<int64_t>(CheckedFile::HEADER_BYTES + CheckedFile::TRAILER_BYTES);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

// Records the outcome, runs the callbacks and frees the slot, in that order. Callbacks must not
// throw, because the function is noexcept, and must not wait for all slots, because this one is
// still occupied while they run.
void CtxtCacheDisk::finishWrite(int32_t slot, const std::string& filename, const FileIdentity& identity, int64_t bytes,
                                std::exception_ptr error) noexcept
{
  std::vector<WriteDone> done;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    done.swap(threadInfos[slot].done);
    // A failure that the callers learn of is not kept for a later report.
    recordWriteUnsafe(slot, filename, identity, bytes, error, done.empty());
    if (done.empty()) {
      freeSlotUnsafe(slot);
      return;
    }
  }
  // The callers learn the outcome before the slot is freed, outside the lock.
  for (const WriteDone& call : done)
    call(error);
  std::lock_guard<std::mutex> lock(cacheMutex);
  freeSlotUnsafe(slot);
}

// error is passed by reference so that a failure to list the file is also reported to the
// callbacks. The account grows by the file's size, not by the tile's estimated memory.
void CtxtCacheDisk::recordWriteUnsafe(int32_t slot, const std::string& filename, const FileIdentity& identity,
                                      int64_t bytes, std::exception_ptr& error, bool keepError) noexcept
{
  ThreadInfo& info = threadInfos[slot];
  // The slot was queued for this write: it is freed whatever happened, so no wait hangs on it.
  if (!error) {
    memoryUsed += bytes;
    try {
      // The identity is stored before the name is listed, so that every file found through the
      // maps has one; saveImpl relies on this.
      fileIdentities[filename] = identity;
      if (info.writeToCacheById)
        cacheById.emplace(std::stoull(info.identifier), filename);
      else
        cacheByLabel.emplace(info.identifier, filename);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error && keepError) {
    try {
      failedWrites.push_back({info.identifier, info.writeToCacheById, error});
    } catch (...) {
      // Out of memory while keeping the error: the failure shows as a missing id.
    }
  }
}

void CtxtCacheDisk::freeSlotUnsafe(int32_t slot)
{
  threadInfos[slot].clear();
  slotFreed.notify_all();
}

void CtxtCacheDisk::dropFailedWriteUnsafe(const std::string& identifier, bool byId)
{
  std::erase_if(failedWrites, [&](const FailedWrite& f) { return f.identifier == identifier && f.byId == byId; });
}

// Reports the oldest failure and discards the others. The list is emptied before throwing, so the
// next wait does not report the same failure again.
void CtxtCacheDisk::rethrowFailedWriteUnsafe() const
{
  if (failedWrites.empty())
    return;
  std::exception_ptr first = failedWrites.front().error;
  failedWrites.clear();
  std::rethrow_exception(first);
}

// Waits for reads as well as writes. Slots are checked one after another, so the cache is idle on
// return only if no other thread starts an access meanwhile. Throws no write error, which lets the
// destructor use it.
void CtxtCacheDisk::waitAllSlotsFree() const
{
  std::unique_lock<std::mutex> lock(cacheMutex);
  for (int32_t i = 0; i < MAX_DISK_ACCESSES; ++i)
    while (!threadInfos[i].identifier.empty())
      slotFreed.wait_for(lock, diskCachePollStep);
}

void CtxtCacheDisk::waitAllWritesFinish() const
{
  waitAllSlotsFree();
  // The lock is taken only now because waitAllSlotsFree locks the same mutex itself.
  std::lock_guard<std::mutex> lock(cacheMutex);
  rethrowFailedWriteUnsafe();
}

// ---------------------------------------------------------------- reading

bool CtxtCacheDisk::getById(std::shared_ptr<Tile>& out, const uint64_t& id)
{
  const std::string key = std::to_string(id);
  std::shared_ptr<Tile> inFlight;
  std::string filename;
  // Every listed file has an identity; the default one (owner 0) matches no file.
  FileIdentity identity;
  int32_t slot = -1;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    const int32_t busy = findCachingThread(key, true);
    if (busy >= 0) {
      // Only one read per id may run at a time, so a second concurrent one is refused, not queued.
      if (!threadInfos[busy].isWriting)
        throw std::runtime_error("Tile " + key +
                                 " of the disk cache is being read already: wait for that read to finish before "
                                 "reading it again");
      // Sharing the tile keeps it alive even if its writer finishes and clears the slot before the
      // copy is made.
      inFlight = threadInfos[busy].tile;
    }
    if (!inFlight) {
      // A write of this id that failed is reported here, once.
      for (auto it = failedWrites.begin(); it != failedWrites.end(); ++it) {
        if (it->byId && it->identifier == key) {
          std::exception_ptr error = it->error;
          failedWrites.erase(it);
          std::rethrow_exception(error);
        }
      }
      slot = findCachingThread("", true);
      if (slot < 0)
        throw std::runtime_error("Cannot start another disk access.");
      // Checked before the slot is filled in, so an unknown id throws without leaving a slot
      // occupied.
      always_assert_msg(cacheById.find(id) != cacheById.end(), key);
      filename = cacheById.at(id);
      const auto known = fileIdentities.find(filename);
      if (known != fileIdentities.end())
        identity = known->second;
      ThreadInfo& info = threadInfos[slot];
      // From here the slot belongs to this read, and each way out below has to free it.
      info.identifier = key;
      info.writeToCacheById = true;
      info.isWriting = false;
    }
  }
  if (inFlight) {
    // The tile being written is only read by its writer, so it can be copied outside the lock.
    out.reset(inFlight->cloneRaw());
    return true;
  }

  std::shared_ptr<Tile> tile;
  try {
    always_assert(!(dir.empty()));
    AccessHook hook;
    {
      std::lock_guard<std::mutex> lock(cacheMutex);
      hook = accessHook;
    }
    if (hook)
      hook(false, key);
    tile = loadDiskCacheTile(he, dir + "/" + filename, identity);
  } catch (...) {
    // Frees the slot before passing the error on; otherwise the id would look as if it were being
    // read forever and waitAllSlotsFree would not end.
    std::lock_guard<std::mutex> lock(cacheMutex);
    freeSlotUnsafe(slot);
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    freeSlotUnsafe(slot);
  }
  // out is assigned only after a complete load, so a failed read leaves the caller's pointer
  // unchanged.
  out = std::move(tile);
  return true;
}

// ---------------------------------------------------------------- saved form

std::streamoff CtxtCacheDisk::save(std::ostream& stream) const
{
  // Waiting first keeps a failed write from leaving a header without a body.
  waitAllWritesFinish();
  return Saveable::save(stream);
}

// The stream receives file names and identities, not the tiles themselves, so a loaded cache needs
// the same files in its directory. Each identity carries its own owner id, since a loaded cache
// gets a new one for the files it writes.
void CtxtCacheDisk::saveImpl(std::ostream& stream) const
{
  waitAllWritesFinish();
  std::lock_guard<std::mutex> lock(cacheMutex);
  saveRawValuesUnsafe(stream);
  BinIoUtils::writeUint64(stream, cacheById.size());
  for (const auto& [id, filename] : cacheById) {
    BinIoUtils::writeUint64(stream, id);
    BinIoUtils::writeString(stream, filename);
    writeDiskCacheIdentity(stream, fileIdentities.at(filename));
  }
  BinIoUtils::writeUint64(stream, cacheByLabel.size());
  for (const auto& [label, filename] : cacheByLabel) {
    BinIoUtils::writeString(stream, label);
    BinIoUtils::writeString(stream, filename);
    writeDiskCacheIdentity(stream, fileIdentities.at(filename));
  }
  BinIoUtils::writeUint64(stream, nextTileNumber);
}

void CtxtCacheDisk::loadImpl(std::istream& stream)
{
  // Everything is read and checked before anything is stored.
  std::map<uint64_t, LeveledRawValues> rawValues = readRawValues(stream);
  std::map<uint64_t, std::string> byId;
  std::map<std::string, FileIdentity> identities;
  const std::size_t numIds = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_COUNT);
  for (std::size_t i = 0; i < numIds; ++i) {
    const uint64_t id = BinIoUtils::readUint64(stream);
    std::string filename = readDiskCacheTileName(stream);
    // The name serves as key here before the next line moves it away. If an id or file name is
    // repeated in the stream, the last record wins.
    identities[filename] = readDiskCacheIdentity(stream);
    byId[id] = std::move(filename);
  }
  std::map<std::string, std::string> byLabel;
  const std::size_t numLabels = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_COUNT);
  for (std::size_t i = 0; i < numLabels; ++i) {
    std::string label = BinIoUtils::readString(stream, MAX_LOADED_STRING_LENGTH);
    std::string filename = readDiskCacheTileName(stream);
    identities[filename] = readDiskCacheIdentity(stream);
    byLabel[std::move(label)] = std::move(filename);
  }
  const uint64_t next = BinIoUtils::readUint64(stream);
  if (!stream)
    throw std::runtime_error("Unexpected end of stream");

  std::lock_guard<std::mutex> lock(cacheMutex);
  commitRawValuesUnsafe(std::move(rawValues));
  // Loaded entries replace those held under the same id or label; other entries stay.
  for (auto& [id, filename] : byId)
    cacheById[id] = std::move(filename);
  for (auto& [label, filename] : byLabel)
    cacheByLabel[label] = std::move(filename);
  for (auto& [filename, identity] : identities)
    fileIdentities[filename] = identity;
  // Numbering continues where the saved cache stopped. Should a name be taken all the same,
  // writeSlotFile skips it.
  nextTileNumber = next;
}

// ---------------------------------------------------------------- printing

void CtxtCacheDisk::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  unsafeDebugPrint(title, verbosity, out);
}

// Takes no lock: the caller must hold cacheMutex, as debugPrint does.
void CtxtCacheDisk::unsafeDebugPrint(const std::string& /*title*/, Verbosity verbosity, std::ostream& out) const
{
  printContentsUnsafe(cacheById, cacheByLabel, verbosity, out);
}

} // namespace orvane::circuit
