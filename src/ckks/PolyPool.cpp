#include "ckks/PolyPool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvane::ckks {

namespace {

constexpr std::align_val_t POLY_POOL_ALIGNMENT{64};

// Under AddressSanitizer every block goes back to the allocator, so use after free stays visible.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool POLY_POOL_ENABLED = false;
#else
constexpr bool POLY_POOL_ENABLED = true;
#endif
constexpr std::size_t POLY_POOL_GRANULE = std::size_t(4) << 10;

// Pooled blocks of this size and more are mappings of their own whatever the limits: the C
// library's default threshold for giving a request a mapping of its own. Were they the C library's,
// a block freed beyond the pool's cap would raise that threshold to its size (the C library does so
// on freeing a mapped chunk), and from then on every block of that size would come from the heap of
// the thread that asks, where the freed ones stay resident: up to 630 MiB beyond what the pool kept
// on 8 threads. Unmapped, a block freed beyond the cap leaves the resident memory at once.
constexpr std::size_t POLY_POOL_MAP_BYTES = std::size_t(128) << 10;

// Sizes are rounded up to whole pages, so vectors of nearby lengths share blocks.
std::size_t poolBlockBytes(std::size_t bytes)
{
  return (bytes + POLY_POOL_GRANULE - 1) / POLY_POOL_GRANULE * POLY_POOL_GRANULE;
}

// Under an address-space or data limit every new pooled block is a mapping of its own
// (page-aligned, so 64-byte aligned), not a piece of the allocator's heaps: a heap keeps what is
// freed in it mapped for the thread that owns it, so the blocks freed on one thread would stay out
// of reach of the others, and giving the kept blocks back would return no room. With neither limit
// the blocks of POLY_POOL_MAP_BYTES and more are mappings of their own too, and the smaller ones
// come from the allocator.
bool mappingLimited() noexcept
{
  rlimit as{};
  rlimit data{};
  return (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ||
         (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY);
}

// The room a new mapping of the pool leaves under the limits for the rest of the process (the
// encoder's vectors, the caller's arrays): while less would be left, a request of a size none is
// kept for resizes a kept block of another size instead, whose room is already taken.
constexpr std::size_t POLY_POOL_LIMIT_RESERVE = std::size_t(64) << 20;

// limitRoom returns the bytes the process may still map under its address-space and data limits
// (the smaller of the two; 0 when its figures cannot be read). Reads /proc/self/statm with no
// allocation, so that it works where no room is left.
std::size_t limitRoom() noexcept
{
  std::size_t pages[6] = {};
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  char text[256];
  const ssize_t got = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (got <= 0)
    return 0;
  text[got] = '\0';
  // Fields: size, resident, shared, text, lib, data (data and stack), in pages.
  const char* at = text;
  for (std::size_t& field : pages) {
    char* end = nullptr;
    field = std::strtoull(at, &end, 10);
    if (end == at)
      return 0;
    at = end;
  }
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t room = static_cast<std::size_t>(-1);
  const auto bound = [&room](int resource, std::size_t used) {
    rlimit lim{};
    if (getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      room = std::min<std::size_t>(room, lim.rlim_cur > used ? lim.rlim_cur - used : 0);
  };
  bound(RLIMIT_AS, pages[0] * page);
  bound(RLIMIT_DATA, pages[5] * page);
  return room;
}

// Small blocks come from the allocator, aligned here rather than by an aligned allocation: the C
// library serves an aligned request from a larger chunk than it returns, so a block freed between
// blocks that stay (a leaf's counters kept among its temporaries) leaves a hole too small for the
// next request of its own size, and such holes add up to as much again as what is kept. Asking
// for bytes + alignment makes every request of a size ask for the same chunk, which a freed one
// of that size serves. The byte before the block holds its distance from the chunk's start.
constexpr std::size_t POLY_POOL_ALIGN_BYTES = static_cast<std::size_t>(POLY_POOL_ALIGNMENT);

void* allocateSmallBlock(std::size_t bytes)
{
  if (bytes > static_cast<std::size_t>(-1) - POLY_POOL_ALIGN_BYTES)
    throw std::bad_alloc();
  while (true) {
    if (void* raw = std::malloc(bytes + POLY_POOL_ALIGN_BYTES)) {
      const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
      const std::uintptr_t aligned = (start + POLY_POOL_ALIGN_BYTES) & ~(POLY_POOL_ALIGN_BYTES - 1);
      reinterpret_cast<unsigned char*>(aligned)[-1] = static_cast<unsigned char>(aligned - start);
      return reinterpret_cast<void*>(aligned);
    }
    // As operator new does: the new-handler may make room, else the allocation fails.
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr)
      throw std::bad_alloc();
    handler();
  }
}

void freeSmallBlock(void* p) noexcept
{
  auto* block = static_cast<unsigned char*>(p);
  std::free(block - block[-1]);
}

void* mapBlock(std::size_t block)
{
  void* p = mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

struct PolyPoolState
{
  std::mutex mutex;
  std::unordered_map<std::size_t, std::vector<void*>> freeBlocks;
  std::size_t retained = 0;
  /// The blocks handed out or kept that are mappings of their own (the rest come from the allocator).
  std::unordered_set<void*> mapped;
  /// Whether a block was given back because the pool held its cap, since the kept mappings last
  /// ran out (see newUnlimitedBlock).
  bool freedBeyondCap = false;
};

// PoolLock holds the pool's mutex and marks this thread as holding it, so that an allocation that
// fails under it does not ask the pool to give its blocks back (see releaseKeptOnFailedNew).
thread_local bool polyPoolLockHeld = false;

class PoolLock
{
public:
  explicit PoolLock(PolyPoolState& pool) : lock(pool.mutex) { polyPoolLockHeld = true; }
  ~PoolLock() { polyPoolLockHeld = false; }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;

private:
  std::lock_guard<std::mutex> lock;
};

// Never destroyed: buffers of static objects may be freed after every other static is gone.
PolyPoolState& polyPoolState()
{
  static PolyPoolState* state = new PolyPoolState;
  return *state;
}

// giveBack returns a block to the system: a mapping of its own is unmapped, the rest go back to
// the allocator.
void giveBack(PolyPoolState& pool, void* p, std::size_t block) noexcept
{
  bool wasMapped = false;
  {
    const PoolLock lock(pool);
    wasMapped = pool.mapped.erase(p) != 0;
  }
  if (wasMapped)
    munmap(p, block);
  else
    ::operator delete(p, POLY_POOL_ALIGNMENT);
}

// recordMapping records the mapping p of block bytes as the pool's and returns it; with no room to
// record it, unmaps it and returns nullptr.
void* recordMapping(PolyPoolState& pool, void* p, std::size_t block)
{
  try {
    const PoolLock lock(pool);
    pool.mapped.insert(p);
    return p;
  } catch (...) {
    munmap(p, block);
    return nullptr;
  }
}

// mapRecordedBlock maps a new block and records it as a mapping; nullptr when there is no room.
void* mapRecordedBlock(PolyPoolState& pool, std::size_t block)
{
  void* p = mapBlock(block);
  return p == nullptr ? nullptr : recordMapping(pool, p, block);
}

// resizeKeptBlock takes the kept mapping nearest in size to block (the smallest larger one, else
// the largest) and resizes it, so that a request for which no new mapping has room is served from
// the room a kept block of another size holds, its pages already touched. Returns nullptr when no
// mapping is kept or the resize fails (the block taken is then given back). Kept blocks under
// smallest bytes are left alone.
void* resizeKeptBlock(PolyPoolState& pool, std::size_t block, std::size_t smallest = 0)
{
  void* p = nullptr;
  std::size_t from = 0;
  {
    const PoolLock lock(pool);
    const auto lastMapped = [&pool](const std::vector<void*>& list) {
      for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (pool.mapped.count(*it) != 0)
          return std::next(it).base();
      return list.end();
    };
    auto best = pool.freeBlocks.end();
    for (auto it = pool.freeBlocks.begin(); it != pool.freeBlocks.end(); ++it) {
      if (it->first < smallest || lastMapped(it->second) == it->second.end())
        continue;
      if (best == pool.freeBlocks.end())
        best = it;
      else if (it->first >= block ? best->first < block || it->first < best->first
                                  : best->first < block && it->first > best->first)
        best = it;
    }
    if (best == pool.freeBlocks.end())
      return nullptr;
    const auto at = lastMapped(best->second);
    p = *at;
    best->second.erase(at);
    from = best->first;
    pool.retained -= from;
    pool.mapped.erase(p);
  }
  void* q = mremap(p, from, block, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) {
    munmap(p, from);
    return nullptr;
  }
  return recordMapping(pool, q, block);
}

// newMappedBlock returns a new mapping of block bytes, nullptr when the system has no room. Once
// blocks have been freed beyond the cap, a new mapping would only go back to the system when it is
// freed: a kept block of another size (of smallest bytes or more) is resized instead, its pages
// already touched (a new mapping takes a page fault on every page, which costs more than the work
// done in it), so that the blocks kept follow the sizes the run asks for, as the allocator's heaps
// did when they served these blocks. With no kept mapping left to resize, new blocks are mappings
// again until blocks are freed beyond the cap once more. Under a limit as with none: a run whose
// blocks outgrow the cap (the CNN's batch of 8192 images, 4.5 GiB at its peak) mapped and unmapped
// fresh pages for most of its blocks under a 6 GiB limit, and took more than four times as long.
void* newMappedBlock(PolyPoolState& pool, std::size_t block, std::size_t smallest)
{
  bool beyondCap = false;
  {
    const PoolLock lock(pool);
    beyondCap = pool.freedBeyondCap;
  }
  if (beyondCap) {
    if (void* p = resizeKeptBlock(pool, block, smallest))
      return p;
    const PoolLock lock(pool);
    pool.freedBeyondCap = false;
  }
  return mapRecordedBlock(pool, block);
}

// newUnlimitedBlock returns a new block with neither limit set: a mapping of its own from
// POLY_POOL_MAP_BYTES on (newMappedBlock), else the allocator's; nullptr when the system has no
// room.
void* newUnlimitedBlock(PolyPoolState& pool, std::size_t block)
{
  if (block < POLY_POOL_MAP_BYTES)
    return ::operator new(block, POLY_POOL_ALIGNMENT, std::nothrow);
  return newMappedBlock(pool, block, POLY_POOL_MAP_BYTES);
}

std::new_handler polyPoolPreviousNewHandler = nullptr;

// releaseKeptOnFailedNew is the new-handler while the pool maps its blocks: an allocation of the
// rest of the process that finds no room under the limit gets the room of the kept blocks (the
// allocation is then tried again), as the pool's own mappings do.
void releaseKeptOnFailedNew()
{
  if (!polyPoolLockHeld && polyPoolRetainedBytes() != 0) {
    polyPoolRelease();
    return;
  }
  if (polyPoolPreviousNewHandler != nullptr)
    polyPoolPreviousNewHandler();
  else
    throw std::bad_alloc();
}

void installPoolNewHandler()
{
  static std::once_flag installed;
  std::call_once(installed, [] { polyPoolPreviousNewHandler = std::set_new_handler(releaseKeptOnFailedNew); });
}

} // namespace

void* polyAllocate(std::size_t bytes)
{
  if (!POLY_POOL_ENABLED)
    return ::operator new(bytes, POLY_POOL_ALIGNMENT);
  if (bytes < POLY_POOL_MIN_BYTES)
    return allocateSmallBlock(bytes);
  const std::size_t block = poolBlockBytes(bytes);
  PolyPoolState& pool = polyPoolState();
  {
    const PoolLock lock(pool);
    auto it = pool.freeBlocks.find(block);
    if (it != pool.freeBlocks.end() && !it->second.empty()) {
      void* p = it->second.back();
      it->second.pop_back();
      pool.retained -= block;
      return p;
    }
  }
  if (!mappingLimited()) {
    // Where the system has no room, the kept blocks of other sizes may hold the room this one needs.
    if (void* p = newUnlimitedBlock(pool, block))
      return p;
    if (polyPoolRetainedBytes() == 0)
      throw std::bad_alloc();
    polyPoolRelease();
    if (void* p = newUnlimitedBlock(pool, block))
      return p;
    throw std::bad_alloc();
  }
  installPoolNewHandler();
  // A new block while a mapping leaves the reserve (newMappedBlock): until blocks are freed beyond
  // the cap, the kept blocks stay kept for their own sizes, so that a run working down the levels
  // finds each level's blocks again on its next call, with no resizing and no fresh pages. Closer to
  // the limit, a kept block of another size is resized (or,
  // with none kept, a block mapped), then every kept block is given back and the mapping tried once
  // more.
  if (limitRoom() >= block + POLY_POOL_LIMIT_RESERVE)
    if (void* p = newMappedBlock(pool, block, 0))
      return p;
  if (void* p = resizeKeptBlock(pool, block))
    return p;
  if (void* p = mapRecordedBlock(pool, block))
    return p;
  if (polyPoolRetainedBytes() != 0) {
    polyPoolRelease();
    if (void* p = mapRecordedBlock(pool, block))
      return p;
  }
  throw std::bad_alloc();
}

void polyDeallocate(void* p, std::size_t bytes) noexcept
{
  if (p == nullptr)
    return;
  if (!POLY_POOL_ENABLED) {
    ::operator delete(p, POLY_POOL_ALIGNMENT);
    return;
  }
  if (bytes < POLY_POOL_MIN_BYTES) {
    freeSmallBlock(p);
    return;
  }
  const std::size_t block = poolBlockBytes(bytes);
  PolyPoolState& pool = polyPoolState();
  try {
    const PoolLock lock(pool);
    if (pool.retained + block <= POLY_POOL_MAX_RETAINED_BYTES) {
      pool.freeBlocks[block].push_back(p);
      pool.retained += block;
      return;
    }
    pool.freedBeyondCap = true;
  } catch (...) {
    // No room to record the block: give it back instead.
  }
  giveBack(pool, p, block);
}

std::size_t polyPoolRetainedBytes() noexcept
{
  PolyPoolState& pool = polyPoolState();
  const PoolLock lock(pool);
  return pool.retained;
}

void polyPoolRelease() noexcept
{
  PolyPoolState& pool = polyPoolState();
  std::unordered_map<std::size_t, std::vector<void*>> blocks;
  {
    const PoolLock lock(pool);
    blocks.swap(pool.freeBlocks);
    pool.retained = 0;
    pool.freedBeyondCap = false;
  }
  for (auto& [size, list] : blocks)
    for (void* p : list)
      giveBack(pool, p, size);
}

} // namespace orvane::ckks
